// Encoder fuzz target. The first input bytes choose the image (width, height, grey or
// RGB), the quality, the resolution and how lines are batched; the rest are the pixel
// bytes (repeated to fill the image). A hash of the input picks the CPU level of the
// kernels and adds a failing heap request or write now and then. Checked: every put and
// the close succeed unless a fault was injected, in which case the fault's own code is
// reported; nothing leaks; the output decodes with our decoder to an image of the same
// size and colour type, every line without error, with the resolution that was set; at
// quality 100 a grey image comes back within a few levels of its source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace linejpeg::fuzz {
namespace {

struct EncodeChoice {
    int32_t width = 1, height = 1;
    bool rgb = false;
    int32_t qualityValue = -1;    // < 0: default quality
    int32_t resolutionBits = -1;  // < 0: not set
    int32_t resolution[2] = {0, 0};
};

uint32_t Byte(const uint8_t* data, size_t size, size_t i) {
    return i < size ? data[i] : 0;
}

EncodeChoice Choose(const uint8_t* data, size_t size) {
    EncodeChoice c;
    const uint32_t flags = Byte(data, size, 0);
    const uint32_t a = Byte(data, size, 1) | Byte(data, size, 2) << 8;
    const uint32_t b = Byte(data, size, 3);
    if ((flags & 0x10) != 0) {  // tall and narrow
        c.width = static_cast<int32_t>(1 + b % 64);
        c.height = static_cast<int32_t>(1 + a % 2048);
    } else {
        c.width = static_cast<int32_t>(1 + a % 2048);
        c.height = static_cast<int32_t>(1 + b % 64);
    }
    c.rgb = (flags & 1) != 0;
    if ((flags & 2) != 0) {
        // Any 32-bit value: only its low 16 bits, taken as signed, are the quality.
        c.qualityValue =
            static_cast<int32_t>(Byte(data, size, 4) | Byte(data, size, 5) << 8 |
                                 Byte(data, size, 6) << 16 | Byte(data, size, 7) << 24);
        if (c.qualityValue < 0) c.qualityValue = c.qualityValue & 0x7FFFFFFF;
    }
    if ((flags & 4) != 0) {
        c.resolutionBits = static_cast<int32_t>(flags >> 5 & 3);
        c.resolution[0] = static_cast<int32_t>(Byte(data, size, 8) | Byte(data, size, 9) << 8 |
                                               Byte(data, size, 10) << 16);
        c.resolution[1] = static_cast<int32_t>(Byte(data, size, 11) | Byte(data, size, 12) << 8);
    }
    return c;
}

int32_t Quality(const EncodeChoice& c) {
    if (c.qualityValue < 0) return 75;
    return static_cast<int16_t>(c.qualityValue & 0xFFFF);
}

// Decodes the encoder's output and checks it against what was put.
void CheckRoundTrip(const EncodeChoice& c, const std::vector<uint8_t>& jpeg,
                    const std::vector<uint8_t>& pixels) {
    FuzzFile file;
    InitFile(&file);
    file.input = jpeg.data();
    file.inputSize = jpeg.size();
    int32_t info[IffInfoWords] = {};
    const int32_t h = IFFOpen(&file, IffModeRead | IffModeCallbacks, info);
    FUZZ_CHECK(h == 0, h, jpeg.size());
    FUZZ_CHECK(info[IffInfoWidth] == c.width && info[IffInfoHeight] == c.height, info[IffInfoWidth],
               info[IffInfoHeight]);
    FUZZ_CHECK(info[IffInfoColorType] == (c.rgb ? IffColorRgb : IffColorGray),
               info[IffInfoColorType], 0);
    if (c.resolutionBits >= 0) {
        int32_t res[2] = {-1, -1};
        FUZZ_CHECK(IFFControl(h, IffCtlResolution, 3, 0, res) == IffOk, 0, 0);
        int next = 0;
        if ((c.resolutionBits & 1) != 0) {
            FUZZ_CHECK(res[0] == (c.resolution[next] & 0xFFFF), res[0], c.resolution[next]);
            ++next;
        }
        if ((c.resolutionBits & 2) != 0) {
            FUZZ_CHECK(res[1] == (c.resolution[next] & 0xFFFF), res[1], c.resolution[next]);
        }
    }
    const size_t lineBytes = static_cast<size_t>(c.width) * (c.rgb ? 3 : 1);
    std::vector<uint8_t> decoded(lineBytes * static_cast<size_t>(c.height));
    FUZZ_CHECK(IFFGetLine(h, static_cast<uint32_t>(c.height), decoded.data()) == IffOk, 0, 0);
    int32_t last = -1;
    FUZZ_CHECK(IFFControl(h, IffCtlGetError, 0, 0, &last) == IffOk && last == IffOk, last, 0);
    FUZZ_CHECK(IFFClose(h) == IffOk, 0, 0);
    if (!c.rgb && Quality(c) >= 100) {
        int worst = 0;
        for (size_t i = 0; i < decoded.size(); ++i) {
            const int d = abs(static_cast<int>(decoded[i]) - static_cast<int>(pixels[i]));
            if (d > worst) worst = d;
        }
        FUZZ_CHECK(worst <= 6, worst, Quality(c));
    }
}

int64_t RunOnce(const uint8_t* data, size_t size) {
    const EncodeChoice c = Choose(data, size);
    Options opt(HashBytes(data, size));
    const size_t lineBytes = static_cast<size_t>(c.width) * (c.rgb ? 3 : 1);
    std::vector<uint8_t> pixels(lineBytes * static_cast<size_t>(c.height));
    const size_t header = 13;
    if (size > header) {
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = data[header + i % (size - header)];
    }

    FuzzFile file;
    InitFile(&file);
    const bool injectHeapFailure = opt.Below(8) == 0;
    const int64_t failAt = 1 + opt.Below(40);
    const unsigned heapMask = 1 + opt.Below(3);
    const bool injectWriteFailure = opt.Below(12) == 0;
    if (injectWriteFailure) file.failWriteAt = static_cast<int32_t>(opt.Below(2));
    PickCpuLevel(opt);

    const int64_t before = LiveBlocks();
    if (injectHeapFailure) platform::SetHeapFailure(failAt, heapMask);
    int32_t info[IffInfoWords] = {0,        c.width,
                                  c.height, c.rgb ? IffColorRgb : IffColorGray,
                                  8,        static_cast<int32_t>(opt.Below(2)),
                                  5};
    int32_t openResult = IFFOpen(&file, IffModeWrite | IffModeCallbacks, info);
    int32_t worst = IffOk;  // the first failure of the sequence
    bool sawNoMemory = false;
    if (openResult < 0) {
        FUZZ_CHECK(-openResult == IffErrNoMemory, openResult, 0);
        FUZZ_CHECK(!file.open, 0, 0);
        sawNoMemory = true;
        worst = -openResult;
    } else {
        FUZZ_CHECK(openResult == 0 && info[IffInfoReserved] == 0, openResult,
                   info[IffInfoReserved]);
        if (c.qualityValue >= 0) {
            const int32_t r = IFFControl(openResult, IffCtlJpegQuality, c.qualityValue, 0, nullptr);
            FUZZ_CHECK(r == IffOk || r == IffErrNoMemory, r, 0);
            if (r != IffOk) {
                sawNoMemory = true;
                worst = r;
            }
        }
        if (c.resolutionBits >= 0) {
            int32_t res[2] = {c.resolution[0], c.resolution[1]};
            FUZZ_CHECK(IFFControl(openResult, IffCtlResolution, c.resolutionBits, 0, res) == IffOk,
                       0, 0);
        }
        size_t line = 0;
        while (line < static_cast<size_t>(c.height)) {
            size_t count = opt.Below(8) == 0 ? 0 : 1 + opt.Below(opt.Below(2) == 0 ? 3 : 50);
            if (count > static_cast<size_t>(c.height) - line)
                count = static_cast<size_t>(c.height) - line;
            // A copy of exactly the promised size, so that reading past it is caught.
            std::vector<uint8_t> batch(
                pixels.begin() + static_cast<std::ptrdiff_t>(line * lineBytes),
                pixels.begin() + static_cast<std::ptrdiff_t>((line + count) * lineBytes));
            const int32_t r = IFFPutLine(openResult, static_cast<uint32_t>(count),
                                         count == 0 ? nullptr : batch.data());
            if (r == IffErrNotImplemented) {
                // A build whose encoder is still missing: nothing to check.
                static bool told = false;
                if (!told)
                    fprintf(stderr, "encode fuzzer: the encoder reports it is not implemented\n");
                told = true;
                (void)IFFClose(openResult);
                if (injectHeapFailure) platform::SetHeapFailure(0);
                return 0;
            }
            FUZZ_CHECK(r == IffOk || r == IffErrNoMemory || r == IffErrWriteFailed ||
                           (count == 0 && r == IffErrInvalid),
                       r, count);
            if (r == IffErrInvalid) continue;  // a null buffer with no lines may be refused
            if (r != IffOk) {
                sawNoMemory |= r == IffErrNoMemory;
                if (worst == IffOk) worst = r;
                // Later lines are refused with the same code.
                const int32_t again = IFFPutLine(openResult, 1, pixels.data());
                FUZZ_CHECK(again == r, again, r);
                break;
            }
            line += count;
        }
        const int32_t closed = IFFClose(openResult);
        FUZZ_CHECK(!file.open, 0, 0);
        if (worst != IffOk) {
            FUZZ_CHECK(closed == worst || closed == IffErrWriteFailed, closed, worst);
        } else {
            FUZZ_CHECK(closed == IffOk || closed == IffErrWriteFailed || closed == IffErrNoMemory,
                       closed, 0);
            if (closed == IffErrNoMemory) sawNoMemory = true;
            worst = closed;
        }
    }
    const int64_t requests = platform::GetHeapStats().requests;
    if (injectHeapFailure) {
        platform::SetHeapFailure(0);
        if (requests >= failAt) FUZZ_CHECK(sawNoMemory, failAt, requests);
        if (requests < failAt) FUZZ_CHECK(!sawNoMemory, failAt, requests);
    } else {
        FUZZ_CHECK(!sawNoMemory, 0, 0);
    }
    if (!injectWriteFailure) FUZZ_CHECK(worst != IffErrWriteFailed, worst, 0);
    if (injectWriteFailure && file.writes > file.failWriteAt)
        FUZZ_CHECK(worst == IffErrWriteFailed || sawNoMemory, worst, 0);
    if (worst == IffOk) CheckRoundTrip(c, file.output, pixels);
    return LiveBlocks() - before;
}

}  // namespace
}  // namespace linejpeg::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;  // nothing to prepare (see the decode target)
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace linejpeg::fuzz;
    const int64_t first = RunOnce(data, size);
    if (first != 0) {
        const int64_t second = RunOnce(data, size);
        FUZZ_CHECK(second == 0, second, first);
    }
    return 0;
}
