// Helpers shared by the fuzz targets: a deterministic option source derived from the
// input, in-memory I/O callbacks with reads of varying size, and invariant checks that
// abort (so that libFuzzer and the replay program both report the input).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linejpeg/linejpeg.h"
#include "platform/cpu_features.h"
#include "platform/platform.h"

namespace linejpeg::fuzz {

[[noreturn]] inline void Fail(const char* what, long a, long b, int line) {
    fprintf(stderr, "invariant broken at line %d: %s (%ld, %ld)\n", line, what, a, b);
    abort();
}

#define FUZZ_CHECK(cond, a, b)                                                                   \
    do {                                                                                         \
        if (!(cond))                                                                             \
            ::linejpeg::fuzz::Fail(#cond, static_cast<long>(a), static_cast<long>(b), __LINE__); \
    } while (0)

// A small deterministic generator: the same input always takes the same path.
struct Options {
    uint64_t state;
    explicit Options(uint64_t seed) : state(seed ^ 0x9E3779B97F4A7C15ull) {}
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
};

// Limits the kernels to one of the CPU levels (platform::kCpuLevels), picked by opt, so that
// the plain kernels and every variant the CPU offers all meet the inputs.
inline void PickCpuLevel(Options& opt) {
    constexpr auto levels =
        static_cast<uint32_t>(sizeof platform::kCpuLevels / sizeof platform::kCpuLevels[0]);
    platform::SetCpuFeatureLimit(platform::kCpuLevels[opt.Below(levels)].mask);
}

// The largest frame any SOF-like marker declares (0 when none is found), and whether every
// such marker is a sequential one (SOF0, SOF1) and at most one SOS marker occurs.
struct Declared {
    uint64_t largest = 0;
    bool singleSequentialScan = true;
};

inline Declared ScanMarkers(const uint8_t* data, size_t size) {
    Declared d;
    int scans = 0;
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] != 0xFF) continue;
        const uint8_t m = data[i + 1];
        if (m == 0xDA) ++scans;
        if (m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC) continue;
        if (m != 0xC0 && m != 0xC1) d.singleSequentialScan = false;
        if (i + 8 >= size) continue;
        const uint64_t h = static_cast<uint64_t>(data[i + 5]) << 8 | data[i + 6];
        const uint64_t w = static_cast<uint64_t>(data[i + 7]) << 8 | data[i + 8];
        if (w * h > d.largest) d.largest = w * h;
    }
    if (scans > 1) d.singleSequentialScan = false;
    return d;
}

inline uint64_t HashBytes(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

// True for every result code the library defines.
inline bool KnownCode(int32_t r) {
    switch (r) {
        case IffOk:
        case IffErrNoHandle:
        case IffErrInvalid:
        case IffErrUnsupported:
        case IffErrNotImplemented:
        case IffErrNoMemory:
        case IffErrBadData:
        case IffErrOpenFailed:
        case IffErrCloseFailed:
        case IffErrDataEnded:
        case IffErrWriteFailed:
            return true;
        default:
            return false;
    }
}

// One in-memory file for the callbacks. The fuzz targets open one handle at a time, so a
// single slot suffices; the file handle passed back is always 7.
struct FuzzFile {
    IoCallbacks callbacks;  // first: IFFOpen's source points here
    const uint8_t* input = nullptr;
    size_t inputSize = 0;
    size_t position = 0;
    std::vector<uint8_t> output;
    Options* options = nullptr;  // null: whole reads
    int32_t readLimit = 0;       // > 0: reads return at most this many bytes
    int64_t failFromByte = -1;   // >= 0: a read that starts at or past this offset returns -1,
                                 // one that would cross it stops there

    int32_t failWriteAt = -1;  // the write with this index writes nothing
    int32_t reads = 0, writes = 0;
    bool open = false;
    bool trace = false;  // print every read and seek
};

inline FuzzFile*& CurrentFile() {
    static FuzzFile* file = nullptr;
    return file;
}

inline int32_t LINEJPEG_CALL FuzzOpen(const void* source, int32_t flags, int32_t) {
    auto* f = const_cast<FuzzFile*>(static_cast<const FuzzFile*>(source));
    FUZZ_CHECK(!f->open, 0, 0);
    f->open = true;
    f->position = 0;
    if ((flags & 0x100) != 0) f->output.clear();
    CurrentFile() = f;
    return 7;
}

inline int32_t LINEJPEG_CALL FuzzClose(int32_t file) {
    FUZZ_CHECK(file == 7 && CurrentFile() != nullptr && CurrentFile()->open, file, 0);
    CurrentFile()->open = false;
    CurrentFile() = nullptr;
    return 0;
}

inline int32_t LINEJPEG_CALL FuzzRead(int32_t file, void* buffer, int32_t count) {
    FuzzFile* f = CurrentFile();
    FUZZ_CHECK(file == 7 && f != nullptr && count > 0, file, count);
    const int32_t index = f->reads++;
    size_t end = f->inputSize;
    if (f->failFromByte >= 0) {
        if (static_cast<int64_t>(f->position) >= f->failFromByte) {
            if (f->trace) fprintf(stderr, "read %d fails at %zu\n", index, f->position);
            return -1;
        }
        if (static_cast<uint64_t>(f->failFromByte) < end)
            end = static_cast<size_t>(f->failFromByte);
    }
    size_t n = end - f->position;
    if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
    if (f->options != nullptr && n > 1) n = 1 + f->options->Below(static_cast<uint32_t>(n));
    if (f->readLimit > 0 && n > static_cast<size_t>(f->readLimit))
        n = static_cast<size_t>(f->readLimit);
    if (n > 0) memcpy(buffer, f->input + f->position, n);
    if (f->trace) fprintf(stderr, "read %d at %zu: %zu bytes\n", index, f->position, n);
    f->position += n;
    return static_cast<int32_t>(n);
}

inline int32_t LINEJPEG_CALL FuzzWrite(int32_t file, const void* buffer, int32_t count) {
    FuzzFile* f = CurrentFile();
    FUZZ_CHECK(file == 7 && f != nullptr && count >= 0, file, count);
    const int32_t index = f->writes++;
    if (index == f->failWriteAt) return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    f->output.insert(f->output.end(), p, p + count);
    return count;
}

inline int32_t LINEJPEG_CALL FuzzSeek(int32_t file, int32_t offset, int32_t origin) {
    FuzzFile* f = CurrentFile();
    FUZZ_CHECK(file == 7 && f != nullptr, file, 0);
    int64_t base = origin == 1   ? static_cast<int64_t>(f->position)
                   : origin == 2 ? static_cast<int64_t>(f->inputSize)
                                 : 0;
    const int64_t pos = base + offset;
    if (f->trace) fprintf(stderr, "seek to %lld\n", static_cast<long long>(pos));
    if (pos < 0 || pos > static_cast<int64_t>(f->inputSize)) return -1;
    f->position = static_cast<size_t>(pos);
    return static_cast<int32_t>(pos);
}

inline void InitFile(FuzzFile* f) {
    f->callbacks = IoCallbacks{FuzzOpen, FuzzClose, FuzzRead, FuzzWrite, FuzzSeek};
}

inline int64_t LiveBlocks() {
    return platform::GetHeapStats().liveBlocks;
}

}  // namespace linejpeg::fuzz
