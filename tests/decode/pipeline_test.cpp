// The decoder from open to the last line: setup outcomes, geometry, the stripe sequence,
// truncation, restarts, lines past the end, seeking and the resolution query.
#include <gtest/gtest.h>

#include <vector>

#include "codec/decode/decoder_steps.h"
#include "platform/platform.h"
#include "support/cpu_levels.h"
#include "support/decode_support.h"
#include "support/jpeg_builder.h"
#include "support/test_io.h"

namespace linejpeg::test {
namespace {

// The value of block (by, bx): every block of Y different, so that misplaced rows show.
int BlockValue(int by, int bx) {
    return 40 + (by * 37 + bx * 11) % 180;
}

// DC-only luma blocks of BlockValue (quantisation 1: DC 8 x (value - 128) decodes to
// value exactly), chroma flat at 128, which converts to R = Y + 1, G = Y - 1, B = Y + 1.
void LumaBlocks(int comp, int by, int bx, int16_t zz[64]) {
    if (comp == 0) zz[0] = static_cast<int16_t>(8 * (BlockValue(by, bx) - 128));
}

JpegLayout Layout(int width, int height, std::vector<BuildComponent> comps) {
    JpegLayout s;
    s.width = width;
    s.height = height;
    s.components = std::move(comps);
    s.block = LumaBlocks;
    return s;
}

JpegLayout Layout420(int width, int height) {
    return Layout(width, height, {{1, 2, 2, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}});
}

// The expected line y of an image of LumaBlocks whose Y is sampled h x v of the maxima
// (Y pixels are Y samples when Y has the largest factors).
std::vector<uint8_t> ExpectedLine(int width, int y, int channels) {
    std::vector<uint8_t> line;
    for (int x = 0; x < width; ++x) {
        const int v = BlockValue(y / 8, x / 8);
        if (channels == 1) {
            line.push_back(static_cast<uint8_t>(v));
        } else {
            line.insert(line.end(), {static_cast<uint8_t>(v + 1), static_cast<uint8_t>(v - 1),
                                     static_cast<uint8_t>(v + 1)});
        }
    }
    return line;
}

// Image noise in every coefficient so that MCU rows take many bytes.
void NoisyBlocks(int comp, int by, int bx, int16_t zz[64]) {
    uint32_t seed = static_cast<uint32_t>(comp * 7919 + by * 131 + bx * 17 + 1);
    for (int k = 0; k < 64; ++k) {
        seed = seed * 1103515245u + 12345u;
        zz[k] = static_cast<int16_t>(static_cast<int>((seed >> 16) % 21) - 10);
    }
}

TEST(DecoderSetup, OpenOutcomes) {
    struct Case {
        const char* name;
        JpegLayout layout;
        int32_t open;
    };
    auto grey = [](BuildComponent c) { return Layout(16, 16, {c}); };
    auto color = [](BuildComponent y, BuildComponent cb, BuildComponent cr) {
        return Layout(32, 32, {y, cb, cr});
    };
    JpegLayout precision12 = grey({1});
    precision12.precision = 12;
    JpegLayout width0 = grey({1});
    width0.width = 0;
    JpegLayout height0 = grey({1});
    height0.height = 0;
    JpegLayout none = grey({1});
    none.components.clear();
    JpegLayout firstScanY = Layout420(32, 32);
    firstScanY.scans = {{0}, {1, 2}};
    JpegLayout cmyk = Layout(16, 16, {{1}, {2}, {3}, {4}});
    JpegLayout yiq = Layout(16, 16, {{1}, {4}, {5}});
    yiq.jfif = false;
    const Case cases[] = {
        {"grey 1x1", grey({1}), 0},
        {"grey 4x4", grey({1, 4, 4}), 0},
        {"sampling factor 0", grey({1, 0, 1}), -IffErrBadData},
        {"sampling factor 5", grey({1, 1, 5}), -IffErrBadData},
        {"Y 4x2, 10 blocks per MCU", color({1, 4, 2}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}), 0},
        {"Y 3x3, 11 blocks per MCU", color({1, 3, 3}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}),
         -IffErrInvalid},
        {"ratio 4:3 has no upsampler", color({1, 4, 1}, {2, 3, 1, 1, 1}, {3, 1, 1, 1, 1}),
         -IffErrBadData},
        {"Y 1x3 over chroma 1x1", color({1, 1, 3}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}), 0},
        {"precision 12", precision12, -IffErrBadData},
        {"width 0", width0, -IffErrBadData},
        {"height 0", height0, -IffErrBadData},
        {"no components", none, -IffErrBadData},
        {"quantisation selector 4", grey({1, 1, 1, 4}), -IffErrBadData},
        {"quantisation table never defined", grey({1, 1, 1, 2}), -IffErrBadData},
        {"Huffman table never defined", grey({1, 1, 1, 0, 2}), -IffErrInvalid},
        {"two components", Layout(16, 16, {{1}, {2}}), -IffErrInvalid},
        {"CMYK", cmyk, -IffErrBadData},
        {"YIQ", yiq, -IffErrBadData},
        {"first scan lacks components", firstScanY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file(BuildJpeg(c.layout).bytes);
        int32_t info[IffInfoWords] = {};
        const int32_t h = file.Open(IffModeRead, info);
        EXPECT_EQ(h < 0 ? h : 0, c.open);
        if (h >= 0) {
            EXPECT_EQ(IFFClose(h), IffOk);
        }
    }
    JpegLayout sof9 = grey({1});
    sof9.sof = 0xC9;
    DecoderHarness h(BuildJpeg(sof9).bytes);
    EXPECT_EQ(h.Open(), IffErrNotImplemented);
    EXPECT_EQ(h.state().imageWidth, 16);  // the headers were read
}

TEST(DecoderPipeline, Geometry420AndStripeSequence) {
    DecoderHarness h(BuildJpeg(Layout420(100, 75)).bytes);
    ASSERT_EQ(h.Open(), IffOk);
    const DecompressState& s = h.state();
    const ComponentInfo* c = s.components;
    EXPECT_EQ(s.maxHSampling, 2);
    EXPECT_EQ(s.maxVSampling, 2);
    EXPECT_EQ(c[0].compWidth, 100);
    EXPECT_EQ(c[0].compHeight, 75);
    EXPECT_EQ(c[1].compWidth, 50);
    EXPECT_EQ(c[2].compHeight, 38);
    EXPECT_EQ(s.mcusPerRow, 7);
    EXPECT_EQ(s.mcuRows, 5);
    EXPECT_EQ(c[0].paddedWidth, 112);
    EXPECT_EQ(c[0].paddedHeight, 80);
    EXPECT_EQ(c[1].paddedWidth, 56);
    EXPECT_EQ(c[2].paddedHeight, 40);
    EXPECT_EQ(s.blocksInMcu, 6);
    const int16_t membership[6] = {0, 0, 0, 0, 1, 2};
    for (int b = 0; b < 6; ++b) EXPECT_EQ(s.mcuMembership[b], membership[b]);
    EXPECT_EQ(h.work().fullWidth, 112);
    EXPECT_EQ(h.work().stripeRows, 16);
    EXPECT_EQ(h.work().mcuRowsPerStripe, 1);
    EXPECT_EQ(s.outColorSpace, ColorRgb);

    std::vector<int> stripes;
    std::vector<uint8_t> line(300);
    for (int y = 0; y < 75; ++y) {
        ASSERT_EQ(h.Line(line.data()), IffOk);
        if (h.work().nextLine == 1) stripes.push_back(h.work().linesReady);
        if (y == 0) {
            EXPECT_EQ(h.work().mcuRowsDecoded, 1);  // MCU rows 0 and 1 decoded
        }
        ASSERT_EQ(line, ExpectedLine(100, y, 3)) << "line " << y;
    }
    EXPECT_EQ(stripes, (std::vector<int>{16, 16, 16, 16, 11}));
    EXPECT_EQ(h.ctx->lastResult, IffOk);
}

TEST(DecoderPipeline, GreyImageSampledTwoByTwo) {
    // 50 x 20, one component 2 x 2: three block rows, two per stripe; the second stripe
    // decodes block row 2, replicates its last row below, and hands out lines 16..19.
    DecoderHarness h(BuildJpeg(Layout(50, 20, {{1, 2, 2}})).bytes);
    ASSERT_EQ(h.Open(), IffOk);
    EXPECT_EQ(h.state().outColorSpace, ColorGray);
    EXPECT_EQ(h.state().mcuRows, 3);
    EXPECT_EQ(h.work().stripeRows, 16);
    EXPECT_EQ(h.work().mcuRowsPerStripe, 2);
    EXPECT_EQ(h.state().components[0].paddedWidth, 56);
    EXPECT_EQ(h.work().fullWidth, 64);
    std::vector<int> stripes;
    std::vector<uint8_t> line(50);
    for (int y = 0; y < 20; ++y) {
        ASSERT_EQ(h.Line(line.data()), IffOk);
        if (h.work().nextLine == 1) stripes.push_back(h.work().linesReady);
        ASSERT_EQ(line, ExpectedLine(50, y, 1)) << "line " << y;
    }
    EXPECT_EQ(stripes, (std::vector<int>{16, 4}));
}

TEST(DecoderPipeline, GreyOneByOneTenByTen) {
    DecoderHarness h(BuildJpeg(Layout(10, 10, {{1}})).bytes);
    ASSERT_EQ(h.Open(), IffOk);
    const ComponentInfo& c = h.state().components[0];
    EXPECT_EQ(c.paddedWidth, 16);
    EXPECT_EQ(c.paddedHeight, 16);
    EXPECT_EQ(h.state().mcusPerRow, 2);
    EXPECT_EQ(h.state().mcuRows, 2);
    EXPECT_EQ(h.work().stripeRows, 8);
}

TEST(DecoderPipeline, OneMcuRowAndLinesPastTheEnd) {
    // 16 x 20 grey: stripes of 8, 8 and 4 lines. Requests past line 19 hand out the last
    // stripe again from its first line (16, 17, 18, 19, 16, ...).
    MemoryFile file(BuildJpeg(Layout(16, 20, {{1}})).bytes);
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> lines(16 * 27);
    ASSERT_EQ(IFFGetLine(h, 27, lines.data()), IffOk);
    for (int y = 0; y < 27; ++y) {
        const int source = y < 20 ? y : 16 + (y - 20) % 4;
        EXPECT_EQ(std::vector<uint8_t>(lines.begin() + 16 * y, lines.begin() + 16 * (y + 1)),
                  ExpectedLine(16, source, 1))
            << "line " << y;
    }
    EXPECT_EQ(IFFClose(h), IffOk);

    // An image of one MCU row: the first request completes it with its bottom row repeated.
    DecoderHarness one(BuildJpeg(Layout420(40, 12)).bytes);
    ASSERT_EQ(one.Open(), IffOk);
    std::vector<uint8_t> line(120);
    ASSERT_EQ(one.Line(line.data()), IffOk);
    EXPECT_EQ(one.work().linesReady, 12);
    EXPECT_EQ(line, ExpectedLine(40, 0, 3));
}

TEST(DecoderPipeline, ScanComponentsInAnotherOrderGoToTheirOwnPlanes) {
    JpegLayout frameOrder = Layout420(48, 40);
    frameOrder.block = NoisyBlocks;
    JpegLayout reversed = frameOrder;
    reversed.scanOrder = {2, 1, 0};
    Image a, b;
    ASSERT_EQ(DecodeFromMemory(BuildJpeg(frameOrder).bytes, &a), IffOk);
    ASSERT_EQ(DecodeFromMemory(BuildJpeg(reversed).bytes, &b), IffOk);
    EXPECT_EQ(a.pixels, b.pixels);
}

struct Truncation {
    const char* name;
    int cutRow;  // the cut lies inside this MCU row
    int32_t lastResult;
};

TEST(DecoderPipeline, TruncatedFileDeliversEveryLine) {
    // 4:4:4, 32 x 80: an interleaved scan of ten MCU rows.
    JpegLayout layout = Layout(32, 80, {{1}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}});
    layout.block = NoisyBlocks;
    const Built full = BuildJpeg(layout);
    ASSERT_EQ(full.mcuRowStart.size(), 10u);
    Image whole;
    ASSERT_EQ(DecodeFromMemory(full.bytes, &whole), IffOk);
    const Truncation cases[] = {
        {"inside the third of ten rows", 2, IffErrDataEnded},
        {"inside the last row", 9, IffOk},
    };
    for (const Truncation& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t cut = full.mcuRowStart[c.cutRow] + 5;
        ASSERT_LT(cut, c.cutRow + 1 < 10 ? full.mcuRowStart[c.cutRow + 1] : full.bytes.size());
        MemoryFile file(
            Bytes(full.bytes.begin(), full.bytes.begin() + static_cast<ptrdiff_t>(cut)));
        int32_t info[IffInfoWords] = {};
        const int32_t h = file.Open(IffModeRead, info);
        ASSERT_GE(h, 0);
        std::vector<uint8_t> lines(96 * 80);
        EXPECT_EQ(IFFGetLine(h, 80, lines.data()), IffOk);
        int32_t last = -1;
        EXPECT_EQ(IFFControl(h, IffCtlGetError, 0, 0, &last), IffOk);
        EXPECT_EQ(last, c.lastResult);
        // The rows before the cut are the image's own.
        const size_t intact = static_cast<size_t>(96 * 8 * c.cutRow);
        EXPECT_TRUE(std::equal(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(intact),
                               whole.pixels.begin()));
        // The recorded end survives a seek and is IFFClose's result.
        EXPECT_EQ(IFFSeek(h, 3), IffOk);
        EXPECT_EQ(IFFControl(h, IffCtlGetError, 0, 0, &last), IffOk);
        EXPECT_EQ(last, c.lastResult);
        EXPECT_EQ(IFFClose(h), c.lastResult);
    }
}

TEST(DecoderPipeline, RestartIntervals) {
    // 16 x 32 grey, two MCUs per row, a restart marker between every two MCUs.
    JpegLayout layout = Layout(16, 32, {{1}});
    layout.restartInterval = 1;
    Image image;
    ASSERT_EQ(DecodeFromMemory(BuildJpeg(layout).bytes, &image), IffOk);
    for (int y = 0; y < 32; ++y) {
        ASSERT_EQ(std::vector<uint8_t>(image.pixels.begin() + 16 * y,
                                       image.pixels.begin() + 16 * (y + 1)),
                  ExpectedLine(16, y, 1))
            << "line " << y;
    }

    // The fourth marker (before MCU 4, in block row 2) carries a wrong number: the first
    // stripe (lines 0..7) is delivered, then the failure, and every later request repeats
    // it without reading on.
    layout.corruptRestart = 3;
    DecoderHarness h(BuildJpeg(layout).bytes);
    ASSERT_EQ(h.Open(), IffOk);
    std::vector<uint8_t> line(16);
    for (int y = 0; y < 8; ++y) {
        ASSERT_EQ(h.Line(line.data()), IffOk);
        EXPECT_EQ(line, ExpectedLine(16, y, 1));
    }
    EXPECT_EQ(h.Line(line.data()), IffErrDataEnded);
    const uint8_t* position = h.ctx->stream.position;
    EXPECT_EQ(h.Line(line.data()), IffErrDataEnded);
    EXPECT_EQ(h.Line(nullptr), IffErrDataEnded);
    EXPECT_EQ(h.ctx->stream.position, position);
}

TEST(DecoderPipeline, SeekForwardAndBackward) {
    const Bytes jpeg = BuildJpeg(Layout420(100, 75)).bytes;
    MemoryFile file(jpeg);
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> line(300);
    const int targets[] = {10, 40, 41, 5, 74, 0, 33};
    for (int t : targets) {
        SCOPED_TRACE(t);
        ASSERT_EQ(IFFSeek(h, t), IffOk);
        ASSERT_EQ(IFFGetLine(h, 1, line.data()), IffOk);
        EXPECT_EQ(line, ExpectedLine(100, t, 3));
    }
    EXPECT_EQ(IFFSeek(h, 34), IffOk);  // the current line: nothing to do
    EXPECT_EQ(IFFSeek(h, -1), IffErrInvalid);
    EXPECT_EQ(IFFPutLine(h, 1, line.data()), IffErrInvalid);
    EXPECT_EQ(IFFControl(h, IffCtlJpegQuality, 50, 0, nullptr), IffErrInvalid);
    EXPECT_EQ(IFFClose(h), IffOk);

    // Without a seek callback a backward seek fails and the handle stays at its line.
    MemoryFile noSeek(jpeg);
    noSeek.noSeek = true;
    const int32_t n = noSeek.Open(IffModeRead, info);
    ASSERT_GE(n, 0);
    ASSERT_EQ(IFFSeek(n, 20), IffOk);
    EXPECT_NE(IFFSeek(n, 2), IffOk);
    ASSERT_EQ(IFFGetLine(n, 1, line.data()), IffOk);
    EXPECT_EQ(line, ExpectedLine(100, 20, 3));
    EXPECT_EQ(IFFClose(n), IffOk);

    // A mode-3 handle reads alike and refuses seeking.
    MemoryFile once(jpeg);
    const int32_t m = once.Open(IffModeReadNoSeek, info);
    ASSERT_GE(m, 0);
    EXPECT_EQ(IFFSeek(m, 3), IffErrInvalid);
    ASSERT_EQ(IFFGetLine(m, 1, line.data()), IffOk);
    EXPECT_EQ(line, ExpectedLine(100, 0, 3));
    EXPECT_EQ(IFFClose(m), IffOk);
}

// Coefficients of every kind: flat blocks and noisy ones, DC values far enough from the
// middle that samples clamp.
void MixedBlocks(int comp, int by, int bx, int16_t zz[64]) {
    uint32_t seed = static_cast<uint32_t>(comp * 7919 + by * 131 + bx * 17 + 1);
    const auto next = [&seed](int range) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % (2 * range + 1)) - range;
    };
    zz[0] = static_cast<int16_t>(next(1000));  // differences within the DC table's 11 bits
    if ((by + bx + comp) % 3 == 0) return;
    for (int k = 1; k < 64; ++k) zz[k] = static_cast<int16_t>(next(k < 10 ? 60 : 8));
}

// Each line of `order` through IFFSeek and IFFGetLine on a fresh handle, with the result
// codes: one record of everything a host sees.
std::vector<std::vector<uint8_t>> ReadInOrder(const Bytes& jpeg, const std::vector<int>& order) {
    MemoryFile file(jpeg);
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    std::vector<std::vector<uint8_t>> seen{{static_cast<uint8_t>(h < 0 ? -h : 0)}};
    if (h < 0) return seen;
    const int channels = info[IffInfoColorType] == IffColorRgb ? 3 : 1;
    std::vector<uint8_t> line(static_cast<size_t>(channels * info[IffInfoWidth]));
    for (int y : order) {
        const int32_t seek = IFFSeek(h, y);
        const int32_t got = IFFGetLine(h, 1, line.data());
        seen.push_back({static_cast<uint8_t>(seek), static_cast<uint8_t>(got)});
        seen.push_back(line);
    }
    seen.push_back({static_cast<uint8_t>(IFFClose(h))});
    return seen;
}

// The layouts whose stripes go out from the transformed rows as they stand (every
// component at the full height, one MCU row per stripe) and two that keep a row of
// context (4:2:0, 4:4:0), at odd sizes: every line, read in order, past the end and
// through seeks back and forth, is the same at every CPU level as from the same blocks in
// one scan per component (the multi-scan path, which upsamples row group by row group),
// and grey 1 x 1 as the same blocks sampled 2 x 2 (two block rows per stripe, so other
// lines past the end: OneMcuRowAndLinesPastTheEnd has those).
TEST(DecoderPipeline, EveryLayoutMatchesItsReferenceAtEveryLevel) {
    struct Case {
        const char* name;
        std::vector<BuildComponent> components;
        std::vector<BuildComponent> reference;  // empty: one scan per component
    };
    const Case cases[] = {
        {"grey", {{1}}, {{1, 2, 2}}},
        {"4:4:4", {{1}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, {}},
        {"4:2:2", {{1, 2, 1}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, {}},
        {"4:2:2 two rows high", {{1, 2, 2}, {2, 1, 2, 1, 1}, {3, 1, 2, 1, 1}}, {}},
        {"4:1:1", {{1, 4, 1}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, {}},
        {"4:2:0", {{1, 2, 2}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, {}},
        {"4:4:0", {{1, 1, 2}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, {}},
    };
    const std::pair<int, int> sizes[] = {{1, 1}, {7, 9}, {17, 13}, {33, 31}, {61, 47}};
    for (const Case& c : cases) {
        for (const auto& [width, height] : sizes) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " x " +
                         std::to_string(height));
            JpegLayout layout = Layout(width, height, c.components);
            layout.block = MixedBlocks;
            JpegLayout reference = layout;
            if (c.reference.empty()) {
                reference.scans = {{0}, {1}, {2}};
            } else {
                reference.components = c.reference;
            }
            const int end = c.reference.empty() ? height + 3 : height;
            std::vector<int> order;
            for (int y = 0; y < end; ++y) order.push_back(y);
            for (int y : {height / 2, 1, height - 1, 0, height / 2 + 1, end - 1})
                order.push_back(y);
            std::vector<std::vector<uint8_t>> expected;
            {
                const CpuLevelScope scope(0);
                expected = ReadInOrder(BuildJpeg(reference).bytes, order);
            }
            ASSERT_EQ(expected.front()[0], 0);
            const Bytes jpeg = BuildJpeg(layout).bytes;
            for (const platform::CpuLevel& level : OfferedCpuLevels()) {
                const CpuLevelScope scope(level.mask);
                const auto actual = ReadInOrder(jpeg, order);
                ASSERT_EQ(actual.size(), expected.size());
                for (size_t i = 0; i < actual.size(); ++i) {
                    ASSERT_EQ(actual[i], expected[i]) << level.name << ", record " << i << " (line "
                                                      << (i < 1 ? -1 : order[(i - 1) / 2]) << ")";
                }
            }
        }
    }
}

TEST(DecoderPipeline, ResolutionByDensityUnit) {
    struct Case {
        int unit, x, y;
        int32_t value;
        int32_t result;
        int32_t out0, out1;
    };
    const Case cases[] = {
        {0, 1, 2, 3, IffOk, 300, 600},
        {0, 0, 5, 3, IffOk, 300, 300},
        {1, 72, 72, 3, IffOk, 72, 72},
        {2, 100, 100, 3, IffOk, 254, 254},
        {1, 72, 96, 2, IffOk, 96, -1},
        {1, 72, 96, 1, IffOk, 72, -1},
        {3, 72, 72, 3, IffErrNotImplemented, -1, -1},
    };
    for (const Case& c : cases) {
        for (int32_t mode : {IffModeRead, IffModeReadNoSeek}) {
            SCOPED_TRACE(testing::Message()
                         << "unit " << c.unit << " value " << c.value << " mode " << mode);
            JpegLayout layout = Layout(8, 8, {{1}});
            layout.densityUnit = c.unit;
            layout.xDensity = c.x;
            layout.yDensity = c.y;
            MemoryFile file(BuildJpeg(layout).bytes);
            int32_t info[IffInfoWords] = {};
            const int32_t h = file.Open(mode, info);
            ASSERT_GE(h, 0);
            int32_t out[2] = {-1, -1};
            EXPECT_EQ(IFFControl(h, IffCtlResolution, c.value, 0, out), c.result);
            EXPECT_EQ(out[0], c.out0);
            EXPECT_EQ(out[1], c.out1);
            EXPECT_EQ(IFFClose(h), IffOk);  // a refused query is not the handle's failure
        }
    }
}

TEST(DecoderPipeline, LargestGeometry) {
    // 65,535 x 65,535, patched into small files: the data runs out at once and the lines
    // decode from zero bits.
    struct Case {
        const char* name;
        std::vector<BuildComponent> comps;
        int32_t fullWidth, stripeRows;
    };
    const Case cases[] = {
        {"grey 4x4", {{1, 4, 4}}, 65536, 32},
        {"Y 4x2, chroma 1x1", {{1, 4, 2}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, 65536, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = BuildJpeg(Layout(8, 8, c.comps)).bytes;
        for (size_t i = 2; i + 8 < bytes.size(); ++i) {
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
                for (size_t k = 5; k < 9; ++k) bytes[i + k] = 0xFF;
                break;
            }
        }
        bytes.resize(bytes.size() - 2);  // no end marker: the file ends early
        DecoderHarness h(bytes);
        ASSERT_EQ(h.Open(), IffOk);
        EXPECT_EQ(h.work().fullWidth, c.fullWidth);
        EXPECT_EQ(h.work().stripeRows, c.stripeRows);
        std::vector<uint8_t> line(3 * 65535);
        ASSERT_EQ(h.Line(line.data()), IffOk);
        EXPECT_EQ(h.ctx->lastResult, IffErrDataEnded);
    }
}

TEST(DecoderPipeline, MemoryDoesNotGrowWithHeightOrLines) {
    auto measure = [](int height, int64_t* atOpen, int64_t* afterLines, int64_t* liveDelta) {
        DecoderHarness h(BuildJpeg(Layout420(64, height)).bytes);
        ASSERT_EQ(h.Open(), IffOk);
        std::vector<uint8_t> line(192);
        ASSERT_EQ(h.Line(line.data()), IffOk);
        *atOpen = h.ctx->memoryMethods.bytesAllocated;
        const int64_t live = platform::GetHeapStats().liveBlocks;
        for (int y = 1; y < height; ++y) ASSERT_EQ(h.Line(line.data()), IffOk);
        *afterLines = h.ctx->memoryMethods.bytesAllocated;
        *liveDelta = platform::GetHeapStats().liveBlocks - live;
    };
    int64_t smallOpen, smallLines, smallDelta, tallOpen, tallLines, tallDelta;
    measure(16, &smallOpen, &smallLines, &smallDelta);
    measure(4000, &tallOpen, &tallLines, &tallDelta);
    EXPECT_EQ(smallOpen, tallOpen);
    EXPECT_EQ(tallLines, tallOpen);
    EXPECT_EQ(smallDelta, 0);
    EXPECT_EQ(tallDelta, 0);
}

}  // namespace
}  // namespace linejpeg::test
