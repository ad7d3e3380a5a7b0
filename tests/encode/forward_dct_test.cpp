// Forward DCT and quantiser.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "encode/encoder_harness.h"

namespace linejpeg::test {
namespace {

// A flat block has only a DC term, eight times the level-shifted sample: 255 gives 127 * 8 = 1016
// and 0 gives -128 * 8 = -1024. The comparison is exact, with no tolerance for rounding, in DC and
// in the 63 AC positions alike.
TEST(ForwardDct, FlatBlocksHaveOnlyDc) {
    struct Case {
        int sample;
        int16_t dc;
    };
    for (const Case& c : {Case{255, 1016}, Case{0, -1024}, Case{128, 0}}) {
        int16_t block[64];
        for (int16_t& v : block) v = static_cast<int16_t>(c.sample - 128);
        ForwardDct(block);
        EXPECT_EQ(block[0], c.dc) << c.sample;
        for (int i = 1; i < 64; ++i) EXPECT_EQ(block[i], 0) << c.sample << " at " << i;
    }
}

// The T.81 A.3.3 DCT in double precision: F(u,v) = 1/4 C(u) C(v) sum f(y,x) cos cos.
void ReferenceDct(const int16_t* in, double* out) {
    // The result is in natural order, u being the horizontal frequency (column) and v the vertical
    // one (row), so it compares index by index with ForwardDct's output.
    const double pi = std::acos(-1.0);
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    sum += in[8 * y + x] * std::cos((2 * x + 1) * u * pi / 16) *
                           std::cos((2 * y + 1) * v * pi / 16);
                }
            }
            const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
            const double cv = v == 0 ? std::sqrt(0.5) : 1.0;
            out[8 * v + u] = 0.25 * cu * cv * sum;
        }
    }
}

TEST(ForwardDct, StaysWithinOneOfTheExactTransform) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        int16_t block[64];
        // Random noise, extremes, and smooth ramps.
        for (int i = 0; i < 64; ++i) {
            int s;
            if (trial % 3 == 0) {
                s = static_cast<int>(rng() % 256);
            } else if (trial % 3 == 1) {
                s = (rng() & 1) ? 255 : 0;
            } else {
                // The ramp climbs 30 per column and 5 per row up to 7 * 30 + 7 * 5 = 245, so it
                // needs no clipping to 8 bits.
                s = (i % 8) * 30 + (i / 8) * 5;
            }
            block[i] = static_cast<int16_t>(s - 128);
        }
        double exact[64];
        // ForwardDct overwrites its input, so the reference has to be taken first.
        ReferenceDct(block, exact);
        ForwardDct(block);
        for (int i = 0; i < 64; ++i) {
            ASSERT_NEAR(block[i], exact[i], 1.0) << "trial " << trial << " coefficient " << i;
        }
    }
}

TEST(Quantiser, RoundsHalvesAwayFromZero) {
    struct Case {
        int32_t a, q;
        int16_t expected;
    };
    // The halves decide the rule: 5 / 10 and 8 / 16 become 1, and 24 / 16 = 1.5 becomes 2. Their
    // negatives must mirror them, whereas rounding halves upwards would turn -8 / 16 into 0. Just
    // below a half, 7 / 16 and 4 / 10 stay 0.
    const Case cases[] = {
        {5, 10, 1}, {-5, 10, -1},     {4, 10, 0},     {-4, 10, 0},      {7, 16, 0},
        {8, 16, 1}, {-8, 16, -1},     {1016, 8, 127}, {-1024, 8, -128}, {-1023, 1, -1023},
        {0, 7, 0},  {1020, 32767, 0}, {24, 16, 2},    {-24, 16, -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuantizeCoefficient(c.a, c.q), c.expected) << c.a << " / " << c.q;
    }
}

TEST(Quantiser, IsSymmetricAndExactForDivisorOne) {
    for (int32_t q = 1; q <= 300; ++q) {
        for (int32_t a = 0; a <= 2048; ++a) {
            ASSERT_EQ(QuantizeCoefficient(-a, q), -QuantizeCoefficient(a, q)) << a << " / " << q;
        }
    }
    for (int32_t a = -2048; a <= 2048; ++a) ASSERT_EQ(QuantizeCoefficient(a, 1), a);
}

TEST(TransformBlock, LevelShiftsQuantisesAndReordersToZigZag) {
    EncoderHarness h;
    uint8_t storage[8][10];
    SampleRow rows[8];
    for (int r = 0; r < 8; ++r) rows[r] = storage[r];
    QuantTable ones;
    for (uint16_t& v : ones.values) v = 1;
    CoefBlock out;

    // A ramp across the columns (first column 1): coefficients only in the first row of the
    // natural order, that is at zig-zag positions 1, 6, 15 and 28 for the odd frequencies.
    for (int r = 0; r < 8; ++r) {
        // Ten columns leave one spare on each side of the block that starts at column 1. Starting
        // at column 0 instead would lower each sample by 20, which moves DC by 160 but leaves the
        // AC terms of the exact transform alone, so the check of coefficient 0 is what pins the
        // column offset.
        for (int c = 0; c < 10; ++c) storage[r][c] = static_cast<uint8_t>(c * 20);
    }
    TransformBlock(h.ctx(), rows, 0, 1, &out, ones);
    // The expected values come from the same samples, shifted by hand. Divisor 1 leaves
    // coefficients unchanged, so only the order differs: kNaturalOrder[i] is the natural index of
    // zig-zag position i.
    int16_t reference[64];
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c)
            reference[8 * r + c] = static_cast<int16_t>(storage[r][c + 1] - 128);
    }
    ForwardDct(reference);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out.coef[i], reference[kNaturalOrder[i]]) << i;
    EXPECT_NE(out.coef[1], 0);
    EXPECT_EQ(out.coef[2], 0);  // natural index 8: no vertical frequency

    // The same ramp down the rows moves the energy to zig-zag position 2.
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 10; ++c) storage[r][c] = static_cast<uint8_t>(r * 20);
    }
    TransformBlock(h.ctx(), rows, 0, 0, &out, ones);
    EXPECT_EQ(out.coef[1], 0);
    EXPECT_NE(out.coef[2], 0);

    // Divisor 8 on a white block.
    QuantTable eights;
    for (uint16_t& v : eights.values) v = 8;
    for (auto& row : storage) {
        for (uint8_t& v : row) v = 255;
    }
    // The DC term is 1016 / 8 = 127 with no remainder. The block still holds the coefficients of
    // the ramp, so the zeros checked below must have been written by this call.
    TransformBlock(h.ctx(), rows, 0, 0, &out, eights);
    EXPECT_EQ(out.coef[0], 127);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(out.coef[i], 0);
}

}  // namespace
}  // namespace linejpeg::test
