// Output colour conversion: the converter chosen per colour space, and the YCbCr tables
// against their definition centred on 127.5 for every Y, Cb, Cr.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/decode/decode_internal.h"
#include "support/cpu_levels.h"
#include "support/kernel_support.h"

namespace linejpeg {
namespace {

using Converter = decltype(DecoderMethods{}.ConvertOutputRow);

TEST(SelectOutputConverter, ChoosesByColourSpaceAndComponentCount) {
    const test::CpuLevelScope plain(0);  // pins the plain kernels
    struct Case {
        int32_t space;
        int16_t components;
        int result;
        Converter converter;
        int16_t outComponents;
    };
    // Three outcomes are listed. A supported pair of space and count gives IffOk with its
    // converter, a matching pair with no converter gives IffErrBadData, and a count that does not
    // fit its space gives IffErrInvalid. Both errors expect nullptr and 0 outputs. The space is a
    // plain int32_t so that raw numbers such as 6 and -1 can be listed.
    const Case cases[] = {
        {ColorGray, 1, IffOk, CopyLumaRow, 1},
        {ColorYCbCr, 3, IffOk, ConvertYCbCrRow, 3},
        {ColorYiq, 3, IffErrBadData, nullptr, 0},
        {ColorCmyk, 4, IffErrBadData, nullptr, 0},
        {ColorRgb, 3, IffErrBadData, nullptr, 0},  // the header reader never reports it
        {ColorGray, 3, IffErrInvalid, nullptr, 0},
        {ColorYCbCr, 1, IffErrInvalid, nullptr, 0},
        {ColorYCbCr, 4, IffErrInvalid, nullptr, 0},
        {ColorCmyk, 3, IffErrInvalid, nullptr, 0},
        {ColorUnknown, 2, IffErrInvalid, nullptr, 0},  // a two-component frame
        {6, 3, IffErrInvalid, nullptr, 0},
        {-1, 1, IffErrInvalid, nullptr, 0},
    };
    for (const Case& c : cases) {
        // A new context per case keeps a converter or outComponents set by an earlier case from
        // showing up in one that must fail.
        test::KernelContext k;
        DecompressState& s = k.state();
        s.jpegColorSpace = static_cast<ColorSpace>(c.space);
        s.numComponents = c.components;
        EXPECT_EQ(SelectOutputConverter(s), c.result)
            << "space " << c.space << " components " << c.components;
        EXPECT_EQ(s.methods->ConvertOutputRow, c.converter) << "space " << c.space;
        EXPECT_EQ(s.outComponents, c.outComponents) << "space " << c.space;
    }
}

// The definition: crToR = (91,882 (i - 127.5) + 32,768) >> 16, cbToB likewise with 116,130,
// crToG = -46,802 (i - 127.5), cbToG = -22,554 (i - 127.5) + 32,768; with i - 127.5 taken
// as (2i - 255) / 2 the products stay whole.
uint8_t Clamp(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// For Cb = Cr = 128 both centred values are 1. Red adds (45941 + 32768) >> 16 = 1, blue adds
// (58065 + 32768) >> 16 = 1, and green adds (-11277 + 32768 - 23401) >> 16 = -1910 >> 16 = -1, so
// Y 100 becomes 101, 99, 101.
void Expected(int y, int cb, int cr, uint8_t rgb[3]) {
    const int32_t cbC = 2 * cb - 255;
    const int32_t crC = 2 * cr - 255;
    rgb[0] = Clamp(y + ((45941 * crC + 32768) >> 16));
    // Both chroma products go into one sum with a single rounding term. Shifting them separately
    // would floor twice and could come out one lower.
    rgb[1] = Clamp(y + ((-11277 * cbC + 32768 - 23401 * crC) >> 16));
    rgb[2] = Clamp(y + ((58065 * cbC + 32768) >> 16));
}

// The arrays point into rows and the rows into planes, so a copy would still refer to the original
// object; the tests use it in place.
struct ConvertFixture {
    test::KernelContext k;
    std::vector<uint8_t> planes[3];
    SampleRow rows[3][2];
    SampleArray arrays[3];

    // Two rows per component; row 1 holds the pixels, row 0 stays 0 (a wrong row index
    // shows). The state gets its clamp table and its converter.
    explicit ConvertFixture(int32_t width) {
        DecompressState& s = k.state();
        EXPECT_EQ(BuildRangeLimitTable(s), IffOk);
        s.jpegColorSpace = ColorYCbCr;
        s.numComponents = 3;
        // The tests call ConvertYCbCrRow by name, so the kernel they check does not depend on
        // which converter this CPU gets here.
        EXPECT_EQ(SelectOutputConverter(s), IffOk);
        for (int c = 0; c < 3; ++c) {
            planes[c].assign(2 * static_cast<size_t>(width), 0);
            rows[c][0] = planes[c].data();
            rows[c][1] = planes[c].data() + width;
            arrays[c] = rows[c];
        }
    }
};

TEST(ConvertYCbCrRow, MatchesTheCentredTablesForEveryYCbCr) {
    ConvertFixture f(256);
    // The four bytes beyond the 256 pixels are a guard against writing past the line.
    std::vector<uint8_t> line(3 * 256 + 4);
    uint8_t want[3];
    for (int cb = 0; cb < 256; ++cb) {
        for (int cr = 0; cr < 256; ++cr) {
            for (int y = 0; y < 256; ++y) {
                f.rows[0][1][y] = static_cast<uint8_t>(y);
                f.rows[1][1][y] = static_cast<uint8_t>(cb);
                f.rows[2][1][y] = static_cast<uint8_t>(cr);
            }
            // Refilled before each call, so that pixels left from the previous Cb, Cr pair cannot
            // pass for new output.
            std::memset(line.data(), 0xA5, line.size());
            ConvertYCbCrRow(f.k.state(), 1, 256, f.arrays, line.data());
            for (int y = 0; y < 256; ++y) {
                Expected(y, cb, cr, want);
                ASSERT_TRUE(line[3 * y] == want[0] && line[3 * y + 1] == want[1] &&
                            line[3 * y + 2] == want[2])
                    << "Y " << y << " Cb " << cb << " Cr " << cr << ": " << int{line[3 * y]} << ","
                    << int{line[3 * y + 1]} << "," << int{line[3 * y + 2]} << " want "
                    << int{want[0]} << "," << int{want[1]} << "," << int{want[2]};
            }
            for (size_t i = 3 * 256; i < line.size(); ++i) ASSERT_EQ(line[i], 0xA5);
        }
    }
}

TEST(ConvertYCbCrRow, PinnedValues) {
    struct Case {
        uint8_t y, cb, cr;
        uint8_t r, g, b;
    };
    // Literal results, independent of Expected. In the third case Cr 255 gives green (-11277 +
    // 32768 - 23401 * 255) >> 16 = -91, hence 255 - 91 = 164.
    const Case cases[] = {
        {100, 128, 128, 101, 99, 101},  // centred on 127.5: red and blue one above Y
        {100, 127, 127, 99, 101, 99},  {255, 128, 255, 255, 164, 255},  // 255 + 179 clamps
        {0, 0, 0, 0, 135, 0},                                           // 0 - 179 and 0 - 226 clamp
        {0, 255, 255, 179, 0, 226},
    };
    // Each case is one pixel of a single five-pixel row.
    ConvertFixture f(static_cast<int32_t>(std::size(cases)));
    for (size_t j = 0; j < std::size(cases); ++j) {
        f.rows[0][1][j] = cases[j].y;
        f.rows[1][1][j] = cases[j].cb;
        f.rows[2][1][j] = cases[j].cr;
    }
    std::vector<uint8_t> line(3 * std::size(cases));
    ConvertYCbCrRow(f.k.state(), 1, static_cast<int32_t>(std::size(cases)), f.arrays, line.data());
    for (size_t j = 0; j < std::size(cases); ++j) {
        EXPECT_EQ(line[3 * j], cases[j].r) << "case " << j;
        EXPECT_EQ(line[3 * j + 1], cases[j].g) << "case " << j;
        EXPECT_EQ(line[3 * j + 2], cases[j].b) << "case " << j;
    }
}

TEST(CopyLumaRow, CopiesTheRowOfComponentZero) {
    test::KernelContext k;
    std::vector<uint8_t> plane(2 * 20);
    // Steps of 7 make the two rows differ in every column (by 140 modulo 256), so copying row 0
    // would fail.
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 7);
    SampleRow rows[2] = {plane.data(), plane.data() + 20};
    SampleArray arrays[1] = {rows};
    std::vector<uint8_t> line(24, 0xA5);
    // 17 is less than the row's 20 samples, so a copy of the whole row would overwrite the 0xA5
    // bytes checked below.
    CopyLumaRow(k.state(), 1, 17, arrays, line.data());
    for (int j = 0; j < 17; ++j) EXPECT_EQ(line[j], plane[20 + j]);
    for (int j = 17; j < 24; ++j) EXPECT_EQ(line[j], 0xA5);
}

}  // namespace
}  // namespace linejpeg
