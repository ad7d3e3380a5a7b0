// Decoder fuzz target. The input is the file; a hash of it chooses how the file is served
// (reads of random sizes, a failing read), the open mode, the CPU level of the kernels, the
// batches of lines, a few seeks forward and backward and, now and then, a heap request
// that fails. Checked on every input: only defined result codes; a refused open or a close
// leaves no block behind; an open handle describes a sane image; every line request
// delivers whole lines into a buffer of exactly the promised size; a line decoded twice
// (after a backward seek) is the same both times.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace linejpeg::fuzz {
namespace {

// Work bound per input: images that declare more pixels are skipped outright (decoding
// them is correct but slow, and the resource tests cover them), and at most this many
// output bytes are decoded.
constexpr uint64_t kMaxDeclaredPixels = 1u << 20;
constexpr uint64_t kMaxOutputBytes = 1u << 22;

// FUZZ_TRACE=1 in the environment prints every operation (for triage of a finding).
bool Tracing() {
    static const bool on = getenv("FUZZ_TRACE") != nullptr;
    return on;
}

uint64_t LineHash(const uint8_t* line, size_t bytes) {
    return HashBytes(line, bytes) | 1;
}

struct RunResult {
    int64_t leaked;  // live blocks after close minus before open
};

RunResult RunOnce(const uint8_t* data, size_t size) {
    Options opt(HashBytes(data, size));
    FuzzFile file;
    InitFile(&file);
    file.input = data;
    file.inputSize = size;
    file.trace = Tracing();
    const uint32_t readStyle = opt.Below(4);
    if (readStyle == 1) file.options = &opt;  // random short reads
    if (readStyle == 2) file.readLimit = 1;   // one byte at a time
    // A read error ends the file for good, at the same byte on every pass.
    if (opt.Below(16) == 0) file.failFromByte = opt.Below(static_cast<uint32_t>(size) + 1);
    const int32_t mode = opt.Below(4) == 0 ? IffModeReadNoSeek : IffModeRead;
    if (opt.Below(4) == 0) file.callbacks.seek = nullptr;

    const bool injectHeapFailure = opt.Below(8) == 0;
    const int64_t failAt = 1 + opt.Below(48);
    const unsigned heapMask = 1 + opt.Below(3);
    PickCpuLevel(opt);

    const int64_t before = LiveBlocks();
    if (injectHeapFailure) platform::SetHeapFailure(failAt, heapMask);
    bool sawNoMemory = false;

    int32_t info[IffInfoWords] = {0, -1, -1, -1, -1, -1, 99};
    const int32_t h = IFFOpen(&file, mode | IffModeCallbacks, info);
    if (Tracing()) {
        fprintf(
            stderr,
            "open mode %d reads %u failRead %lld seek %d heapFail %d@%ld/%u -> %d (%d x %d, %d)\n",
            mode, readStyle, static_cast<long long>(file.failFromByte),
            file.callbacks.seek != nullptr, injectHeapFailure, static_cast<long>(failAt), heapMask,
            h, info[IffInfoWidth], info[IffInfoHeight], info[IffInfoColorType]);
    }
    if (h < 0) {
        FUZZ_CHECK(KnownCode(-h) && -h != IffOk && -h != IffErrNoHandle &&
                       -h != IffErrUnsupported && -h != IffErrOpenFailed && -h != IffErrWriteFailed,
                   h, 0);
        FUZZ_CHECK(!file.open, h, 0);
        sawNoMemory = -h == IffErrNoMemory;
    } else {
        FUZZ_CHECK(h == 0 && info[IffInfoReserved] == 0, h, info[IffInfoReserved]);
        const int32_t width = info[IffInfoWidth];
        const int32_t height = info[IffInfoHeight];
        const int32_t colorType = info[IffInfoColorType];
        FUZZ_CHECK(width >= 1 && width <= 65535 && height >= 1 && height <= 65535, width, height);
        FUZZ_CHECK(colorType == IffColorGray || colorType == IffColorRgb, colorType, 0);
        FUZZ_CHECK(info[IffInfoBitsPerSample] == 8 && info[IffInfoFormatCode] == 1,
                   info[IffInfoBitsPerSample], info[IffInfoFormatCode]);
        const size_t lineBytes = static_cast<size_t>(width) * (colorType == IffColorRgb ? 3 : 1);
        int16_t reported = 0;
        FUZZ_CHECK(IFFControl(h, IffCtlGetLineBytes, 0, 0, &reported) == IffOk, 0, 0);
        FUZZ_CHECK(static_cast<uint16_t>(reported) == static_cast<uint16_t>(lineBytes), reported,
                   lineBytes);

        int32_t resolution[2] = {-1, -1};
        const int32_t rr = IFFControl(h, IffCtlResolution, 3, 0, resolution);
        FUZZ_CHECK(rr == IffOk || rr == IffErrNotImplemented, rr, 0);
        if (rr == IffOk && mode == IffModeRead)
            FUZZ_CHECK(resolution[0] >= 0 && resolution[1] >= 0, resolution[0], resolution[1]);

        uint64_t maxLines = kMaxOutputBytes / lineBytes;
        if (maxLines > static_cast<uint64_t>(height)) maxLines = static_cast<uint64_t>(height);
        if (maxLines == 0) maxLines = 1;
        std::vector<uint64_t> seen(maxLines, 0);
        uint64_t line = 0;
        int seeksLeft = 3;
        bool failed = false;
        while (!failed) {
            if (seeksLeft > 0 && opt.Below(6) == 0) {
                --seeksLeft;
                const auto target =
                    static_cast<int32_t>(opt.Below(static_cast<uint32_t>(maxLines)));
                const int32_t r = IFFSeek(h, target);
                if (Tracing()) fprintf(stderr, "seek %d -> %d\n", target, r);
                FUZZ_CHECK(KnownCode(r), r, 0);
                if (mode == IffModeReadNoSeek) {
                    FUZZ_CHECK(r == IffErrInvalid, r, 0);
                } else if (r == IffOk) {
                    line = static_cast<uint64_t>(target);
                } else {
                    sawNoMemory |= r == IffErrNoMemory;
                    failed = true;
                }
                continue;
            }
            if (line >= maxLines) break;
            uint64_t count = 1 + opt.Below(opt.Below(2) == 0 ? 4 : 40);
            if (count > maxLines - line) count = maxLines - line;
            std::vector<uint8_t> buffer(count * lineBytes);
            const int32_t r = IFFGetLine(h, static_cast<uint32_t>(count), buffer.data());
            if (Tracing())
                fprintf(stderr, "get %lu at %lu -> %d\n", static_cast<unsigned long>(count),
                        static_cast<unsigned long>(line), r);
            FUZZ_CHECK(KnownCode(r) && r != IffErrNoHandle && r != IffErrWriteFailed, r, 0);
            if (r != IffOk) {
                sawNoMemory |= r == IffErrNoMemory;
                failed = true;
                break;
            }
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t hash = LineHash(buffer.data() + i * lineBytes, lineBytes);
                uint64_t& slot = seen[line + i];
                FUZZ_CHECK(slot == 0 || slot == hash, line + i, 0);
                slot = hash;
            }
            line += count;
        }
        int32_t last = -1;
        FUZZ_CHECK(IFFControl(h, IffCtlGetError, 0, 0, &last) == IffOk && KnownCode(last), last, 0);
        const int32_t closed = IFFClose(h);
        FUZZ_CHECK(KnownCode(closed) && closed == last, closed, last);
        FUZZ_CHECK(!file.open, 0, 0);
        sawNoMemory |= closed == IffErrNoMemory;
    }
    const int64_t requests = platform::GetHeapStats().requests;
    if (injectHeapFailure) {
        platform::SetHeapFailure(0);
        // The failed request must surface as IffErrNoMemory somewhere in the sequence.
        if (requests >= failAt) FUZZ_CHECK(sawNoMemory, failAt, requests);
    }
    return RunResult{LiveBlocks() - before};
}

}  // namespace
}  // namespace linejpeg::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing to prepare: the library keeps no process-wide state that a first input would
    // create, so every input starts from the same heap state.
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace linejpeg::fuzz;
    if (ScanMarkers(data, size).largest > kMaxDeclaredPixels) return 0;
    const RunResult first = RunOnce(data, size);
    if (first.leaked != 0) {
        // A one-time process-wide table may appear on the first run; a second run of the
        // same input must then leave the heap exactly as it found it.
        const RunResult second = RunOnce(data, size);
        FUZZ_CHECK(second.leaked == 0, second.leaked, first.leaked);
    }
    return 0;
}
