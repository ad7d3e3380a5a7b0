// IFFSeek on read handles whose file changes under them, and seeks far past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "linejpeg/linejpeg.h"
#include "support/jpeg_builder.h"
#include "support/test_io.h"

namespace linejpeg {
namespace {

using test::Bytes;
using test::Image;
using test::MemoryFile;
using test::TempPath;

constexpr uint8_t kUntouched = 0xA5;

Bytes Encoded(int32_t width, int32_t height, int32_t channels) {
    Bytes jpeg;
    EXPECT_EQ(test::EncodeToMemory(test::MakeTestImage(width, height, channels), -1, &jpeg), IffOk);
    return jpeg;
}

// The 16 x 16 grey file a host opens, and the 256 x 16 RGB file it finds at the restart:
// its lines are 48 times as long as the host's.
const Bytes& SmallGrey() {
    static const Bytes jpeg = Encoded(16, 16, 1);
    return jpeg;
}
const Bytes& WideRgb() {
    static const Bytes jpeg = Encoded(256, 16, 3);
    return jpeg;
}

// After a restart found another frame: the seek's failure is the handle's for good, and
// no request writes into the host's 16-byte line (exactly that long, so that the address
// sanitizer sees any write past it).
void ExpectRefusedForGood(int32_t h) {
    std::vector<uint8_t> line(16, kUntouched);
    EXPECT_EQ(IFFGetLine(h, 1, line.data()), IffErrBadData);
    EXPECT_EQ(IFFGetLine(h, 3, line.data()), IffErrBadData);
    EXPECT_EQ(IFFSeek(h, 5), IffErrBadData);
    EXPECT_EQ(IFFSeek(h, 0), IffErrBadData);
    EXPECT_EQ(line, std::vector<uint8_t>(16, kUntouched));
    int32_t last = IffOk;
    EXPECT_EQ(IFFControl(h, IffCtlGetError, 0, 0, &last), IffOk);
    EXPECT_EQ(last, IffErrBadData);
    EXPECT_EQ(IFFClose(h), IffErrBadData);
}

// Opens path for reading and reads four of its 16 lines.
int32_t OpenAndReadAhead(const std::string& path) {
    int32_t info[IffInfoWords] = {};
    const int32_t h = IFFOpen(path.c_str(), IffModeRead, info);
    EXPECT_GE(h, 0);
    EXPECT_EQ(info[IffInfoWidth], 16);
    EXPECT_EQ(info[IffInfoColorType], IffColorGray);
    std::vector<uint8_t> lines(4 * 16);
    EXPECT_EQ(IFFGetLine(h, 4, lines.data()), IffOk);
    return h;
}

TEST(SeekRestart, FileRewrittenInPlaceIsRefused) {
    const TempPath path("rewritten.jpg");
    ASSERT_TRUE(test::WriteFile(path.path, SmallGrey()));
    const int32_t h = OpenAndReadAhead(path.path);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(test::WriteFile(path.path, WideRgb()));
    EXPECT_EQ(IFFSeek(h, 0), IffErrBadData);
    ExpectRefusedForGood(h);
}

TEST(SeekRestart, FileRewrittenThroughAnotherHandleIsRefused) {
    const TempPath path("x.jpg");
    ASSERT_TRUE(test::WriteFile(path.path, SmallGrey()));
    const int32_t reader = OpenAndReadAhead(path.path);
    ASSERT_GE(reader, 0);
    const Image wide = test::MakeTestImage(256, 16, 3);
    int32_t info[IffInfoWords] = {0, wide.width, wide.height, IffColorRgb, 8, 1, 0};
    const int32_t writer = IFFOpen(path.path.c_str(), IffModeWrite, info);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(IFFPutLine(writer, 16, wide.pixels.data()), IffOk);
    ASSERT_EQ(IFFClose(writer), IffOk);
    EXPECT_EQ(IFFSeek(reader, 2), IffErrBadData);
    ExpectRefusedForGood(reader);
}

// The file the seek callback lands on stands in for every other way of finding different
// bytes at offset 0 (a callback that positions elsewhere, one file number given to two
// handles). Each case changes one thing the host was told, or the decoding path.
TEST(SeekRestart, SeekCallbackLandingOnAnotherFrameIsRefused) {
    using test::BuildComponent;
    using test::JpegLayout;
    auto layout = [](int width, int height, std::vector<BuildComponent> components) {
        JpegLayout l;
        l.width = width;
        l.height = height;
        l.components = std::move(components);
        return l;
    };
    const JpegLayout colour = layout(16, 16, {{1, 2, 2}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}});
    const JpegLayout grey = layout(16, 16, {{1}});
    JpegLayout multiScan = colour;
    multiScan.scans = {{0}, {1}, {2}};
    struct Case {
        const char* label;
        JpegLayout opened, found;
    };
    const Case cases[] = {
        {"wider", colour, layout(24, 16, colour.components)},
        {"narrower", colour, layout(8, 16, colour.components)},
        {"taller", colour, layout(16, 24, colour.components)},
        {"grey where there was colour", colour, grey},
        {"colour where there was grey", grey, colour},
        {"other identifiers", colour,
         layout(16, 16, {{2, 2, 2}, {3, 1, 1, 1, 1}, {4, 1, 1, 1, 1}})},
        {"other sampling", colour, layout(16, 16, {{1, 1, 1}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}})},
        {"one scan per component", colour, multiScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryFile file(test::BuildJpeg(c.opened).bytes);
        int32_t info[IffInfoWords] = {};
        const int32_t h = file.Open(IffModeRead, info);
        ASSERT_GE(h, 0);
        std::vector<uint8_t> lines(3 * 16 * 4);
        ASSERT_EQ(IFFGetLine(h, 4, lines.data()), IffOk);
        file.data = test::BuildJpeg(c.found).bytes;
        EXPECT_EQ(IFFSeek(h, 1), IffErrBadData);
        std::vector<uint8_t> line(static_cast<size_t>(info[IffInfoWidth]) *
                                      (info[IffInfoColorType] == IffColorRgb ? 3 : 1),
                                  kUntouched);
        EXPECT_EQ(IFFGetLine(h, 1, line.data()), IffErrBadData);
        EXPECT_EQ(line, std::vector<uint8_t>(line.size(), kUntouched));
        EXPECT_EQ(IFFClose(h), IffErrBadData);
    }
}

// The frame is what must hold: the same frame with other samples is read again, and its
// lines are the new file's.
TEST(SeekRestart, SameFrameWithOtherContentIsReadAgain) {
    MemoryFile file(SmallGrey());
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> line(16);
    ASSERT_EQ(IFFSeek(h, 9), IffOk);
    Image other = test::MakeTestImage(16, 16, 1, 7);
    ASSERT_EQ(test::EncodeToMemory(other, -1, &file.data), IffOk);
    Image expected;
    ASSERT_EQ(test::DecodeFromMemory(file.data, &expected), IffOk);
    ASSERT_EQ(IFFSeek(h, 3), IffOk);
    ASSERT_EQ(IFFGetLine(h, 1, line.data()), IffOk);
    EXPECT_EQ(line, Bytes(expected.pixels.begin() + 3 * 16, expected.pixels.begin() + 4 * 16));
    EXPECT_EQ(IFFClose(h), IffOk);
}

// Noise in the first zig-zag positions, so that every line of a block differs.
void NoisyBlocks(int comp, int by, int bx, int16_t zz[64]) {
    uint32_t seed = static_cast<uint32_t>(comp * 7919 + by * 131 + bx * 17 + 1);
    for (int k = 0; k < 10; ++k) {
        seed = seed * 1103515245u + 12345u;
        zz[k] = static_cast<int16_t>(static_cast<int>((seed >> 16) % 161) - 80);
    }
}

// 20 lines in stripes of 8: the last stripe holds lines 16..19, and the requests past the
// end go round them. Any line, however far, is reached without skipping every line before
// it, and the line counter stops at INT32_MAX instead of wrapping.
TEST(SeekPastEnd, GoesRoundTheLastStripe) {
    using test::JpegLayout;
    JpegLayout single;
    single.width = 16;
    single.height = 20;
    single.components = {{1}};
    single.block = NoisyBlocks;
    JpegLayout multi = single;
    multi.components = {{1}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}};
    multi.scans = {{0}, {1, 2}};
    constexpr int32_t kLastStripe = 16, kCycle = 4;
    for (const JpegLayout& layout : {single, multi}) {
        SCOPED_TRACE(layout.scans.empty() ? "one scan" : "two scans");
        MemoryFile file(test::BuildJpeg(layout).bytes);
        int32_t info[IffInfoWords] = {};
        const int32_t h = file.Open(IffModeRead, info);
        ASSERT_GE(h, 0);
        const size_t lineBytes = 16u * (info[IffInfoColorType] == IffColorRgb ? 3 : 1);
        std::vector<uint8_t> read((20 + 2 * kCycle) * lineBytes);
        ASSERT_EQ(IFFGetLine(h, 20 + 2 * kCycle, read.data()), IffOk);
        auto lineOf = [&](int32_t y) {
            const int32_t at = y < kLastStripe ? y : kLastStripe + (y - kLastStripe) % kCycle;
            return Bytes(read.begin() + static_cast<ptrdiff_t>(at * lineBytes),
                         read.begin() + static_cast<ptrdiff_t>((at + 1) * lineBytes));
        };
        for (int32_t y = 20; y < 20 + 2 * kCycle; ++y) {
            EXPECT_EQ(Bytes(read.begin() + static_cast<ptrdiff_t>(y * lineBytes),
                            read.begin() + static_cast<ptrdiff_t>((y + 1) * lineBytes)),
                      lineOf(y))
                << "line " << y;
        }
        std::vector<uint8_t> line(lineBytes);
        for (int32_t t : {INT32_MAX, 23, 1000003, 20, INT32_MAX - 2, 5, INT32_MAX}) {
            SCOPED_TRACE(t);
            ASSERT_EQ(IFFSeek(h, t), IffOk);
            ASSERT_EQ(IFFGetLine(h, 1, line.data()), IffOk);
            EXPECT_EQ(line, lineOf(t));
        }
        // Requests beyond INT32_MAX keep going round; a seek back still starts afresh.
        std::vector<uint8_t> more(3 * lineBytes);
        ASSERT_EQ(IFFGetLine(h, 3, more.data()), IffOk);
        ASSERT_EQ(IFFSeek(h, 0), IffOk);
        ASSERT_EQ(IFFGetLine(h, 1, line.data()), IffOk);
        EXPECT_EQ(line, lineOf(0));
        EXPECT_EQ(IFFClose(h), IffOk);
    }
}

// Skipping line by line to INT32_MAX takes many seconds even for one pixel; a hundred
// round trips would run far past the suite's time limit.
TEST(SeekPastEnd, FarLinesOfAOnePixelImageAreReachedAtOnce) {
    MemoryFile file(Encoded(1, 1, 1));
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    ASSERT_GE(h, 0);
    uint8_t first = 0, line = 0;
    ASSERT_EQ(IFFGetLine(h, 1, &first), IffOk);
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(IFFSeek(h, INT32_MAX), IffOk);
        ASSERT_EQ(IFFGetLine(h, 1, &line), IffOk);
        ASSERT_EQ(IFFGetLine(h, 1, &line), IffOk);
        EXPECT_EQ(line, first);
        ASSERT_EQ(IFFSeek(h, 0), IffOk);
        ASSERT_EQ(IFFGetLine(h, 1, &line), IffOk);
        EXPECT_EQ(line, first);
    }
    EXPECT_EQ(IFFClose(h), IffOk);
}

}  // namespace
}  // namespace linejpeg
