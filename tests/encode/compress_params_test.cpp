// Compression defaults, the quality rule and the colour-space check.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "encode/encoder_harness.h"
#include "platform/platform.h"

namespace linejpeg::test {
namespace {

// One row drives both tables: scale is checked by itself, then the table entries that come from
// it. largestLuminance is the maximum over all 64 entries, so it catches an error beyond the few
// entries listed.
struct QualityCase {
    int quality;
    int32_t scale;
    uint16_t largestLuminance;
    std::vector<uint16_t> luminanceFirst;    // zig-zag entries 0.. (empty: not checked)
    std::vector<uint16_t> chrominanceFirst;  // zig-zag entries 0..
};

// From 1 to 49 the scale is 5000 / quality, from 50 on it is 200 - 2 x quality; -7 and 0 act as 1,
// and 101 as 100. An entry is (base x scale + 50) / 100, raised to 1 if it comes out as 0. The
// largest luminance base is 121: at quality 23 it gives (121 x 217 + 50) / 100 = 263, which no
// longer fits a byte, while at 24 it gives 252, which does.
const QualityCase kQualityCases[] = {
    {-7, 5000, 6050, {800, 550, 600, 700, 600, 500, 800, 700}, {850, 900, 900, 1200}},
    {0, 5000, 6050, {800, 550, 600, 700, 600, 500, 800, 700}, {850, 900, 900, 1200}},
    {1, 5000, 6050, {800, 550, 600, 700, 600, 500, 800, 700}, {850, 900, 900, 1200}},
    {10, 500, 605, {80, 55, 60, 70, 60, 50, 80, 70}, {85, 90, 90, 120}},
    {23, 217, 263, {}, {}},
    {24, 208, 252, {}, {}},
    {50, 100, 121, {16, 11, 12, 14, 12, 10, 16, 14}, {17, 18, 18, 24}},
    {75, 50, 61, {8, 6, 6, 7, 6, 5, 8, 7}, {9, 9, 9, 12}},
    {100, 0, 1, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}},
    {101, 0, 1, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}},
};

TEST(CompressParams, QualityScalesBothTables) {
    for (const QualityCase& c : kQualityCases) {
        SCOPED_TRACE(c.quality);
        EXPECT_EQ(QualityScale(c.quality), c.scale);
        EncoderHarness h;
        ASSERT_EQ(h.Open(8, 8, 3), IffOk);
        // Open has already filled both tables for quality 75, so each case overwrites existing
        // values.
        ASSERT_EQ(SetQuality(h.state(), c.quality), IffOk);
        const uint16_t* lum = h.state().quantTables[0]->values;
        const uint16_t* chroma = h.state().quantTables[1]->values;
        EXPECT_EQ(*std::max_element(lum, lum + 64), c.largestLuminance);
        for (size_t i = 0; i < c.luminanceFirst.size(); ++i) EXPECT_EQ(lum[i], c.luminanceFirst[i]);
        for (size_t i = 0; i < c.chrominanceFirst.size(); ++i) {
            EXPECT_EQ(chroma[i], c.chrominanceFirst[i]);
        }
        // At scale 100 the added 50 vanishes in the integer division, so each entry has to equal
        // its base exactly.
        if (c.scale == 100) {
            EXPECT_TRUE(std::equal(lum, lum + 64, kLuminanceQuantBase));
            EXPECT_TRUE(std::equal(chroma, chroma + 64, kChrominanceQuantBase));
        }
        // Checked in both directions: scale 0 must bring every entry down to the floor of 1, and
        // no other scale in the list may. The nearest one, 50, still turns the first chrominance
        // base 17 into 9.
        const bool allOnes = std::all_of(chroma, chroma + 64, [](uint16_t v) { return v == 1; });
        EXPECT_EQ(allOnes, c.scale == 0);
    }
}

TEST(CompressParams, SetQualityRefillsTablesInPlace) {
    EncoderHarness h;
    ASSERT_EQ(h.Open(8, 8, 3), IffOk);
    QuantTable* lum = h.state().quantTables[0];
    QuantTable* chroma = h.state().quantTables[1];
    // Comes after Open, so that the zero expected below covers the two SetQuality calls and not
    // the allocation of the tables.
    platform::SetHeapFailure(0);
    ASSERT_EQ(SetQuality(h.state(), 10), IffOk);
    ASSERT_EQ(SetQuality(h.state(), 90), IffOk);
    EXPECT_EQ(platform::GetHeapStats().requests, 0);
    // The table addresses must survive, so a pointer taken before the calls reads the new values,
    // as lum does below.
    EXPECT_EQ(h.state().quantTables[0], lum);
    EXPECT_EQ(h.state().quantTables[1], chroma);
    EXPECT_EQ(lum->values[0], 3);  // (16 x 20 + 50) / 100
}

TEST(CompressParams, DefaultsDescribeAYCbCrFrameAndGreyBecomesOneComponent) {
    EncoderHarness h;
    ASSERT_EQ(h.Open(8, 8, 3), IffOk);
    const CompressState& s = h.state();
    EXPECT_EQ(s.precision, 8);
    EXPECT_EQ(s.densityUnit, 0);
    EXPECT_EQ(s.xDensity, 1);
    EXPECT_EQ(s.yDensity, 1);
    EXPECT_EQ(s.jpegColorSpace, ColorYCbCr);
    ASSERT_EQ(s.numComponents, 3);
    // Columns: id, index, horizontal and vertical sampling, quantisation table, and one Huffman
    // selector that is compared with both the DC and the AC field. Luminance at 2 x 2 against
    // chrominance at 1 x 1 makes the MCU 16 x 16 pixels.
    const int16_t expected[3][6] = {{1, 0, 2, 2, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 2, 1, 1, 1, 1}};
    for (int i = 0; i < 3; ++i) {
        const ComponentInfo& c = s.components[i];
        EXPECT_EQ(c.componentId, expected[i][0]);
        EXPECT_EQ(c.componentIndex, expected[i][1]);
        EXPECT_EQ(c.hSampling, expected[i][2]);
        EXPECT_EQ(c.vSampling, expected[i][3]);
        EXPECT_EQ(c.quantSelector, expected[i][4]);
        EXPECT_EQ(c.dcSelector, expected[i][5]);
        EXPECT_EQ(c.acSelector, expected[i][5]);
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(s.dcTables[i], nullptr);
        ASSERT_NE(s.acTables[i], nullptr);
    }
    EXPECT_EQ(s.quantTables[2], nullptr);
    EXPECT_EQ(s.dcTables[2], nullptr);

    // s refers to the same state, so the checks below see the change. Sampling must drop from 2 x
    // 2 to 1 x 1, which shrinks the MCU to 8 x 8.
    SetGrayFrame(h.state());
    EXPECT_EQ(s.jpegColorSpace, ColorGray);
    EXPECT_EQ(s.numComponents, 1);
    EXPECT_EQ(s.components[0].componentId, 1);
    EXPECT_EQ(s.components[0].hSampling, 1);
    EXPECT_EQ(s.components[0].vSampling, 1);
    EXPECT_EQ(s.components[0].quantSelector, 0);
}

TEST(CompressParams, EveryFailedAllocationOfTheDefaultsReportsNoMemory) {
    // Pass n makes the n-th request fail. The loop has no upper bound: it ends at the first n that
    // Open gets through without meeting the failure.
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        EncoderHarness h;
        platform::SetHeapFailure(n, 2);  // the memory manager's heap
        const int r = h.Open(8, 8, 3);
        platform::SetHeapFailure(0);
        if (r == IffOk) {
            EXPECT_GT(n, 7);  // components, two quantisation and four Huffman tables
            break;
        }
        EXPECT_EQ(r, IffErrNoMemory);
    }
}

TEST(CompressParams, ColourConverterAcceptsOnlyGreyAndRgb) {
    struct Case {
        ColorSpace in;
        int16_t inComponents;
        ColorSpace jpeg;
        int16_t components;
        int result;
    };
    const Case cases[] = {
        {ColorGray, 1, ColorGray, 1, IffOk},          {ColorRgb, 3, ColorYCbCr, 3, IffOk},
        {ColorGray, 1, ColorYCbCr, 3, IffErrInvalid}, {ColorRgb, 3, ColorGray, 1, IffErrInvalid},
        {ColorRgb, 1, ColorYCbCr, 3, IffErrInvalid},  {ColorCmyk, 4, ColorYCbCr, 3, IffErrInvalid},
    };
    for (const Case& c : cases) {
        EncoderHarness h;
        ASSERT_EQ(h.Open(8, 8, 3), IffOk);
        CompressState& s = h.state();
        // Set by hand after Open, because Open yields only grey or RGB input. The component count
        // has to agree as well as the colour space: RGB with one component is refused.
        s.inputColorSpace = c.in;
        s.inputComponents = c.inComponents;
        s.jpegColorSpace = c.jpeg;
        s.numComponents = c.components;
        EXPECT_EQ(SelectColorConverter(s), c.result) << c.in << "/" << c.jpeg;
        if (c.result == IffOk) {
            EXPECT_NE(s.methods->ReadInputRow, nullptr);
        }
    }
}

TEST(CompressParams, SamplingFactorsOutsideOneToFourAreBadData) {
    for (int bad : {0, 5, -1}) {
        EncoderHarness h;
        ASSERT_EQ(h.Open(8, 8, 3), IffOk);
        // Only one chroma component is spoilt, and only after Open, so the range check has to
        // happen in PrepareEncoder and cover more than the first component.
        h.state().components[1].hSampling = static_cast<int16_t>(bad);
        EXPECT_EQ(PrepareEncoder(h.ctx()), IffErrBadData) << bad;
    }
}

}  // namespace
}  // namespace linejpeg::test
