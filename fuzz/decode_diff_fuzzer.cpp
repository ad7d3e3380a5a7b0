// Differential decoder fuzz target. Each input is decoded twice through the entry points,
// over in-memory callbacks: once with the plain kernels and once at a CPU level above plain
// that the machine offers (wide, sse2, avx2, avx2+bmi2, avx512), picked by a hash of the
// input. Everything else is the same in both passes and also picked by the hash: the open mode,
// whether the seek callback exists, the read sizes (whole, a fixed limit of 1..N bytes or
// random short reads), a read error at a fixed byte, the batches of lines, and a backward
// seek to a line followed by the lines after it. Each pass writes a log of events: IFFOpen's
// result and info words, each IFFGetLine's result and the hash of every line it delivered,
// each read callback call (offset, size asked, bytes given) and seek callback call, IFFSeek's
// result, the handle's last error and IFFClose's result. The two logs must be identical;
// the first difference is printed with both events and the process aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace linejpeg::fuzz {
namespace {

// Work bound per input (both passes together decode at most twice this): images that
// declare more pixels are skipped unless their only frame is sequential with a single
// scan, where lines are decoded as they are asked for; at most kMaxOutputBytes of lines
// are decoded per pass.
constexpr uint64_t kMaxDeclaredPixels = 1u << 20;
constexpr uint64_t kMaxSequentialPixels = 1u << 23;
constexpr uint64_t kMaxOutputBytes = 1u << 21;

enum EventKind : uint32_t {
    kOpen,       // a: handle or negated code, b: mode
    kInfo,       // a: word index, b: value
    kGetLine,    // a: result, b: first line | count << 32
    kLine,       // a: line, b: hash of its bytes
    kRead,       // a: offset, b: size asked | bytes given << 32 (-1: failed)
    kSeekFile,   // a: offset, b: origin | result << 32
    kSeek,       // a: target line, b: result
    kLastError,  // a: IFFControl's result, b: the last error
    kClose,      // a: result
};

const char* KindName(uint32_t kind) {
    static const char* const names[] = {"IFFOpen",       "info",    "IFFGetLine", "line",    "read",
                                        "seek callback", "IFFSeek", "last error", "IFFClose"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

struct Event {
    uint32_t kind;
    int64_t a;
    int64_t b;
    bool operator==(const Event&) const = default;
};

// The log the wrapped callbacks write to (one pass at a time).
std::vector<Event>*& CurrentLog() {
    static std::vector<Event>* log = nullptr;
    return log;
}

uint64_t Pack(int64_t low, int64_t high) {
    return static_cast<uint32_t>(low) | static_cast<uint64_t>(high) << 32;
}

int32_t LINEJPEG_CALL LoggedRead(int32_t file, void* buffer, int32_t count) {
    const auto offset =
        static_cast<int64_t>(CurrentFile() != nullptr ? CurrentFile()->position : 0);
    const int32_t n = FuzzRead(file, buffer, count);
    CurrentLog()->push_back(Event{kRead, offset, static_cast<int64_t>(Pack(count, n))});
    return n;
}

int32_t LINEJPEG_CALL LoggedSeek(int32_t file, int32_t offset, int32_t origin) {
    const int32_t r = FuzzSeek(file, offset, origin);
    CurrentLog()->push_back(Event{kSeekFile, offset, static_cast<int64_t>(Pack(origin, r))});
    return r;
}

// How a pass serves and asks for data: everything but the CPU level, the same in both.
struct Plan {
    uint64_t seed;
    int32_t mode;
    bool seekCallback;
    uint32_t readStyle;  // 0 whole reads, 1 at most readLimit bytes, 2 random short reads
    int32_t readLimit;
    int64_t failFromByte;
};

Plan MakePlan(Options& opt, size_t size) {
    Plan p{};
    p.seed = opt.Next() | static_cast<uint64_t>(opt.Next()) << 32;
    p.mode = opt.Below(4) == 0 ? IffModeReadNoSeek : IffModeRead;
    p.seekCallback = opt.Below(6) != 0;
    p.readStyle = opt.Below(3);
    static const int32_t limits[] = {1, 2, 3, 5, 7, 16, 63, 100, 512, 4095};
    p.readLimit = limits[opt.Below(sizeof limits / sizeof limits[0])];
    p.failFromByte = -1;
    if (opt.Below(12) == 0) p.failFromByte = opt.Below(static_cast<uint32_t>(size) + 1);
    return p;
}

// The levels above plain that this machine offers.
std::vector<uint32_t> OfferedLevels() {
    std::vector<uint32_t> masks;
    const uint32_t detected = platform::CpuFeaturesDetected();
    for (const auto& level : platform::kCpuLevels) {
        if (level.mask != 0 && (detected & level.mask) == level.mask) masks.push_back(level.mask);
    }
    return masks;
}

const char* LevelName(uint32_t mask) {
    for (const auto& level : platform::kCpuLevels) {
        if (level.mask == mask) return level.name;
    }
    return "?";
}

// Asks for lines from line on, in batches drawn from opt, until end (exclusive) or an error.
// Returns the line after the last one delivered.
uint64_t ReadLines(int32_t h, uint64_t line, uint64_t end, size_t lineBytes, Options& opt,
                   std::vector<Event>& log, bool& failed) {
    std::vector<uint8_t> buffer;
    while (line < end) {
        uint64_t count = 1 + opt.Below(opt.Below(2) == 0 ? 4 : 40);
        if (count > end - line) count = end - line;
        buffer.assign(count * lineBytes, 0xA5);
        const int32_t r = IFFGetLine(h, static_cast<uint32_t>(count), buffer.data());
        log.push_back(Event{
            kGetLine, r,
            static_cast<int64_t>(Pack(static_cast<int64_t>(line), static_cast<int64_t>(count)))});
        if (r != IffOk) {
            failed = true;
            return line;
        }
        for (uint64_t i = 0; i < count; ++i) {
            log.push_back(
                Event{kLine, static_cast<int64_t>(line + i),
                      static_cast<int64_t>(HashBytes(buffer.data() + i * lineBytes, lineBytes))});
        }
        line += count;
    }
    return line;
}

std::vector<Event> RunPass(const uint8_t* data, size_t size, const Plan& plan, uint32_t level) {
    std::vector<Event> log;
    CurrentLog() = &log;
    Options opt(plan.seed);
    Options readSizes(plan.seed ^ 0x5DEECE66Dull);
    FuzzFile file;
    InitFile(&file);
    file.callbacks.read = LoggedRead;
    file.callbacks.seek = plan.seekCallback ? LoggedSeek : nullptr;
    file.input = data;
    file.inputSize = size;
    if (plan.readStyle == 1) file.readLimit = plan.readLimit;
    if (plan.readStyle == 2) file.options = &readSizes;
    file.failFromByte = plan.failFromByte;

    platform::SetCpuFeatureLimit(level);
    int32_t info[IffInfoWords] = {0, -1, -1, -1, -1, -1, 99};
    const int32_t h = IFFOpen(&file, plan.mode | IffModeCallbacks, info);
    log.push_back(Event{kOpen, h, plan.mode});
    for (int i = 0; i < IffInfoWords; ++i) log.push_back(Event{kInfo, i, info[i]});
    if (h >= 0) {
        const int32_t width = info[IffInfoWidth];
        const size_t lineBytes = static_cast<size_t>(width > 0 ? width : 1) *
                                 (info[IffInfoColorType] == IffColorRgb ? 3 : 1);
        const auto height =
            static_cast<uint64_t>(info[IffInfoHeight] > 0 ? info[IffInfoHeight] : 1);
        uint64_t maxLines = kMaxOutputBytes / lineBytes;
        if (maxLines > height) maxLines = height;
        if (maxLines == 0) maxLines = 1;
        // First pass down to a hashed line, a backward seek to a hashed line before it, then
        // the lines from there to the end of the budget.
        const uint64_t firstEnd = 1 + opt.Below(static_cast<uint32_t>(maxLines));
        bool failed = false;
        const uint64_t reached = ReadLines(h, 0, firstEnd, lineBytes, opt, log, failed);
        const auto target = static_cast<int32_t>(opt.Below(static_cast<uint32_t>(reached + 1)));
        const int32_t s = IFFSeek(h, target);
        log.push_back(Event{kSeek, target, s});
        if (s == IffOk) {
            failed = false;
            ReadLines(h, static_cast<uint64_t>(target), maxLines, lineBytes, opt, log, failed);
        }
        int32_t last = -1;
        const int32_t c = IFFControl(h, IffCtlGetError, 0, 0, &last);
        log.push_back(Event{kLastError, c, last});
        log.push_back(Event{kClose, IFFClose(h), 0});
        FUZZ_CHECK(!file.open, 0, 0);
    }
    platform::SetCpuFeatureLimit(platform::kCpuAll);
    CurrentLog() = nullptr;
    return log;
}

void PrintEvent(size_t index, const char* side, const Event* e, bool marked) {
    if (e == nullptr) {
        fprintf(stderr, "  %5zu %-5s (end of log)\n", index, side);
        return;
    }
    const auto low = static_cast<int32_t>(static_cast<uint64_t>(e->b));
    const auto high = static_cast<int32_t>(static_cast<uint64_t>(e->b) >> 32);
    char what[96];
    switch (e->kind) {
        case kGetLine:
            snprintf(what, sizeof what, "%d lines from %d -> %lld", high, low,
                     static_cast<long long>(e->a));
            break;
        case kRead:
            snprintf(what, sizeof what, "at %lld, %d asked -> %d", static_cast<long long>(e->a),
                     low, high);
            break;
        case kSeekFile:
            snprintf(what, sizeof what, "offset %lld origin %d -> %d", static_cast<long long>(e->a),
                     low, high);
            break;
        case kLine:
            snprintf(what, sizeof what, "%lld: hash %016llx", static_cast<long long>(e->a),
                     static_cast<unsigned long long>(e->b));
            break;
        default:
            snprintf(what, sizeof what, "%lld %lld", static_cast<long long>(e->a),
                     static_cast<long long>(e->b));
            break;
    }
    fprintf(stderr, "  %5zu %-5s %-13s %s%s\n", index, side, KindName(e->kind), what,
            marked ? "   <--" : "");
}

[[noreturn]] void ReportDifference(const std::vector<Event>& plain, const std::vector<Event>& fast,
                                   size_t at, uint32_t level, const Plan& plan) {
    fprintf(stderr,
            "decode differs between plain and %s (mode %d, seek callback %d, read style %u, "
            "limit %d, read error at %lld) at event %zu of %zu/%zu:\n",
            LevelName(level), plan.mode, plan.seekCallback, plan.readStyle, plan.readLimit,
            static_cast<long long>(plan.failFromByte), at, plain.size(), fast.size());
    for (size_t i = at >= 6 ? at - 6 : 0; i <= at + 2; ++i) {
        PrintEvent(i, "plain", i < plain.size() ? &plain[i] : nullptr, i == at);
        PrintEvent(i, "fast", i < fast.size() ? &fast[i] : nullptr, i == at);
    }
    abort();
}

}  // namespace
}  // namespace linejpeg::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace linejpeg::fuzz;
    const Declared declared = ScanMarkers(data, size);
    if (declared.largest > kMaxSequentialPixels ||
        (declared.largest > kMaxDeclaredPixels && !declared.singleSequentialScan)) {
        return 0;
    }
    static const std::vector<uint32_t> levels = OfferedLevels();
    if (levels.empty()) return 0;
    Options opt(HashBytes(data, size));
    const uint32_t level = levels[opt.Below(static_cast<uint32_t>(levels.size()))];
    const Plan plan = MakePlan(opt, size);
    const std::vector<Event> plain = RunPass(data, size, plan, 0);
    const std::vector<Event> fast = RunPass(data, size, plan, level);
    const size_t common = plain.size() < fast.size() ? plain.size() : fast.size();
    for (size_t i = 0; i < common; ++i) {
        if (!(plain[i] == fast[i])) ReportDifference(plain, fast, i, level, plan);
    }
    if (plain.size() != fast.size()) ReportDifference(plain, fast, common, level, plan);
    return 0;
}
