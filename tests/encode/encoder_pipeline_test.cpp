// The row pipeline: colour conversion, stripe geometry, edge extension, downsampling,
// memory use.
#include <gtest/gtest.h>

#include <vector>

#include "encode/encoder_harness.h"
#include "platform/platform.h"

namespace linejpeg::test {
namespace {

// Every sample of rows 0..rows-1, columns 0..width-1 of the plane equals value.
::testing::AssertionResult PlaneIs(SampleArray plane, int rows, int width, int value) {
    // Stops at the first mismatch and reports its row and column. The sample is cast to int
    // because a uint8_t would be printed as a character.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < width; ++c) {
            if (plane[r][c] != value) {
                return ::testing::AssertionFailure()
                       << "(" << r << "," << c << ") = " << int(plane[r][c]) << ", want " << value;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(EncoderPipeline, OnePixelRgbFillsAWholeMcuWithItsConvertedValue) {
    struct Case {
        uint8_t rgb[3];
        int ycc[3];
    };
    // Luminance is 0.299 R + 0.587 G + 0.114 B, rounded: green gives 149.685, so 150. The chroma
    // values are centred on 128 and lose their fraction: green's Cb of 43.53 becomes 43, and
    // blue's 255.5 becomes 255.
    const Case cases[] = {
        {{0, 0, 0}, {0, 128, 128}},   {{255, 255, 255}, {255, 128, 128}},
        {{255, 0, 0}, {76, 84, 255}}, {{0, 0, 255}, {29, 255, 107}},
        {{0, 255, 0}, {150, 43, 21}}, {{128, 128, 128}, {128, 128, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int(c.rgb[0]) << "," << int(c.rgb[1]) << "," << int(c.rgb[2]));
        EncoderHarness h;
        ASSERT_EQ(h.Open(1, 1, 3), IffOk);
        ASSERT_EQ(h.Start(), IffOk);
        // Luminance is sampled 2 x 2 in blocks of 8, so even one pixel takes up a 16 x 16 MCU.
        EXPECT_EQ(h.work().fullWidth, 16);
        EXPECT_EQ(h.work().stripeRows, 16);
        EXPECT_EQ(h.state().mcusPerRow, 1);
        EXPECT_EQ(h.state().mcuRows, 1);
        ASSERT_EQ(h.PutLine(c.rgb), IffOk);
        // The only line is also the last one, so the stripe is filled by repetition and coded at
        // once. Its planes can still be inspected because no later stripe overwrites them.
        EXPECT_EQ(h.work().mcuRowsDone, 1);
        for (int p = 0; p < 3; ++p) EXPECT_TRUE(PlaneIs(h.work().fullPlanes[p], 16, 16, c.ycc[p]));
        // Cb and Cr downsampled from a uniform plane keep the value.
        for (int p = 1; p < 3; ++p) EXPECT_TRUE(PlaneIs(h.work().sampledPlanes[p], 8, 8, c.ycc[p]));
    }
}

TEST(EncoderPipeline, SeventeenWideRgbRepeatsTheLastColumnAndLine) {
    EncoderHarness h;
    ASSERT_EQ(h.Open(17, 2, 3), IffOk);
    ASSERT_EQ(h.Start(), IffOk);
    const CompressState& s = h.state();
    EXPECT_EQ(h.work().fullWidth, 32);
    EXPECT_EQ(s.mcusPerRow, 2);
    EXPECT_EQ(s.components[0].compWidth, 17);
    EXPECT_EQ(s.components[0].paddedWidth, 32);
    // Chroma halves the size and rounds up: 17 columns give 9, padded to two blocks of 8, and 2
    // lines give 1.
    for (int p = 1; p < 3; ++p) {
        EXPECT_EQ(s.components[p].compWidth, 9);
        EXPECT_EQ(s.components[p].paddedWidth, 16);
        EXPECT_EQ(s.components[p].compHeight, 1);
    }
    // Grey pixels (Y = value, chroma 128): line y, column x has value 10 x x + y.
    std::vector<uint8_t> line(17 * 3);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 17; ++x) {
            for (int k = 0; k < 3; ++k) line[3 * x + k] = static_cast<uint8_t>(10 * x + y);
        }
        ASSERT_EQ(h.PutLine(line.data()), IffOk);
    }
    SampleArray yPlane = h.work().fullPlanes[0];
    for (int r = 0; r < 16; ++r) {
        const int source = r < 2 ? r : 1;
        for (int c = 0; c < 32; ++c) {
            const int expected = 10 * (c < 17 ? c : 16) + source;
            ASSERT_EQ(yPlane[r][c], expected) << r << "," << c;
        }
    }
}

TEST(EncoderPipeline, TenGreyLinesMakeTwoStripes) {
    EncoderHarness h;
    ASSERT_EQ(h.Open(8, 10, 1), IffOk);
    ASSERT_EQ(h.Start(), IffOk);
    EXPECT_EQ(h.work().stripeRows, 8);
    EXPECT_EQ(h.state().mcuRows, 2);
    EXPECT_EQ(h.state().blocksInMcu, 1);
    for (int y = 0; y < 10; ++y) {
        std::vector<uint8_t> line(8, static_cast<uint8_t>(20 * y));
        ASSERT_EQ(h.PutLine(line.data()), IffOk);
        EXPECT_EQ(h.work().mcuRowsDone, y < 7 ? 0 : y < 9 ? 1 : 2) << y;
    }
    SampleArray plane = h.work().fullPlanes[0];
    EXPECT_TRUE(PlaneIs(plane, 1, 8, 160));
    for (int r = 1; r < 8; ++r) EXPECT_TRUE(PlaneIs(plane + r, 1, 8, 180)) << r;
    // Advances by whole stripes, 2 x 8, and so ends beyond the image height of 10.
    EXPECT_EQ(h.work().stripeStartRow, 16);
}

TEST(EncoderPipeline, LinesAfterTheLastAddNothing) {
    Bytes once, twice;
    for (Bytes* out : {&once, &twice}) {
        EncoderHarness h;
        ASSERT_EQ(h.Open(8, 3, 1), IffOk);
        ASSERT_EQ(h.Start(), IffOk);
        const std::vector<uint8_t> line(8, 99);
        // The image has 3 lines; the second run offers 4 more, each of which must return IffOk
        // without being coded.
        const int lines = out == &once ? 3 : 7;
        for (int y = 0; y < lines; ++y) ASSERT_EQ(h.PutLine(line.data()), IffOk);
        EXPECT_EQ(h.work().mcuRowsDone, 1);
        ASSERT_EQ(h.Finish(), IffOk);
        *out = h.file.data;
    }
    EXPECT_EQ(once, twice);
}

TEST(EncoderPipeline, H2V2AveragesWithBiasTwo) {
    struct Case {
        uint8_t a, b, c, d, expected;
    };
    // The result is (a + b + c + d + 2) / 4, rounded down: 0, 0, 1, 1 gives 4 / 4 = 1, while 0, 0,
    // 0, 1 gives 3 / 4 = 0.
    const Case cases[] = {
        {0, 0, 0, 1, 0},           {0, 0, 1, 1, 1},       {1, 1, 1, 2, 1},      {1, 2, 2, 2, 2},
        {255, 255, 255, 254, 255}, {0, 255, 0, 255, 128}, {10, 11, 10, 11, 11}, {3, 3, 3, 4, 3}};
    for (const Case& c : cases) {
        // The output starts at 77, which no case expects, so a missing write is noticed.
        uint8_t top[2] = {c.a, c.b}, bottom[2] = {c.c, c.d}, result[1] = {77};
        SampleRow in[2] = {top, bottom};
        SampleRow out[1] = {result};
        DownsampleH2V2({in, 2, 2, out, 1, 1});
        EXPECT_EQ(result[0], c.expected)
            << int(c.a) << " " << int(c.b) << " " << int(c.c) << " " << int(c.d);
    }
}

// The live blocks after the first line do not depend on the image height, and no line
// after the first asks the heap for anything.
TEST(EncoderPipeline, MemoryHoldsOneStripeWhateverTheHeight) {
    int64_t liveAfterStart[2] = {};
    // With 16-line stripes these heights make 1 and 125 stripes, so a buffer that grew with the
    // image would show up in the block count.
    const int32_t heights[2] = {16, 2000};
    for (int k = 0; k < 2; ++k) {
        EncoderHarness h;
        ASSERT_EQ(h.Open(64, heights[k], 3), IffOk);
        // Taken after Open, so that the difference holds only what the setup in Start allocates.
        const int64_t before = platform::GetHeapStats().liveBlocks;
        ASSERT_EQ(h.Start(), IffOk);
        liveAfterStart[k] = platform::GetHeapStats().liveBlocks - before;
        std::vector<uint8_t> line(64 * 3);
        // Placed after Start, so that the zero expected below covers the lines alone.
        platform::SetHeapFailure(0);
        for (int32_t y = 0; y < heights[k]; ++y) {
            for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(i * 7 + y);
            ASSERT_EQ(h.PutLine(line.data()), IffOk);
        }
        EXPECT_EQ(platform::GetHeapStats().requests, 0) << heights[k];
        ASSERT_EQ(h.Finish(), IffOk);
    }
    EXPECT_EQ(liveAfterStart[0], liveAfterStart[1]);
}

TEST(EncoderPipeline, DispatcherIsIdleUntilTheFirstLineAndAfterRelease) {
    EncoderHarness h;
    ASSERT_EQ(h.Open(8, 8, 1), IffOk);
    // Before Start there is no pipeline to drive, so each mode, even 7, which the harness never
    // uses, returns IffOk and does nothing.
    for (int mode : {1, 2, 3, 7}) EXPECT_EQ(DriveEncoder(h.ctx(), mode), IffOk);
    EXPECT_EQ(h.file.data.size(), 0u);
    // The flush shows that Open left nothing in the stream buffer: the file stays empty even when
    // it is written out.
    EXPECT_EQ(FlushStreamBuffer(h.ctx()), IffOk);
    EXPECT_TRUE(h.file.data.empty());
    ASSERT_EQ(h.Start(), IffOk);
    // Mode 3 releases the pipeline and clears its controller pointer; the line put afterwards has
    // to be accepted without touching the released buffers.
    EXPECT_EQ(DriveEncoder(h.ctx(), 3), IffOk);
    EXPECT_EQ(h.state().methods->pipelineController, nullptr);
    const std::vector<uint8_t> line(8, 1);
    EXPECT_EQ(h.PutLine(line.data()), IffOk);  // released: nothing runs
}

}  // namespace
}  // namespace linejpeg::test
