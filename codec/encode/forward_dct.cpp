// Integer forward DCT (Loeffler-Ligtenberg-Moschytz butterfly, 13-bit constants) and the
// quantiser.
//
// Scaling: the row pass keeps 2 extra fraction bits (outputs 0 and 4 are plain sums times
// 4; the rotated outputs drop 11 of the 13 constant bits). The column pass removes those 2
// bits, the 13 constant bits and the 3 bits by which an unnormalised 8-point sum exceeds the
// T.81 scale, so DC ends as 8 x the mean of the level-shifted samples. Every shift is
// arithmetic with half added first: descaling rounds half upward.
//
// Ranges: level-shifted samples lie in -128..127; the row pass gives at most 8 x 128 x 4 =
// 4096 in magnitude for outputs 0/4 and less for the others, the column pass at most 1024,
// so every stored value fits in 16 bits; the products are formed in 32 bits.
#include "codec/encode/encode_internal.h"
#include "codec/fixed_point.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

// One 1-D pass over eight values spaced stride apart, stored back in place with the
// descaling of the row pass or of the column pass.
template <bool kRowPass>
inline void TransformLine(int16_t* p, int stride) {
    const int32_t p0 = p[0], p1 = p[stride], p2 = p[2 * stride], p3 = p[3 * stride];
    const int32_t p4 = p[4 * stride], p5 = p[5 * stride], p6 = p[6 * stride], p7 = p[7 * stride];
    const int32_t s0 = p0 + p7, d0 = p0 - p7;
    const int32_t s1 = p1 + p6, d1 = p1 - p6;
    const int32_t s2 = p2 + p5, d2 = p2 - p5;
    const int32_t s3 = p3 + p4, d3 = p3 - p4;

    const int32_t e0 = s0 + s3, e3 = s0 - s3;
    const int32_t e1 = s1 + s2, e2 = s1 - s2;
    const int32_t m = (e2 + e3) * kFix0541;
    int32_t x[8];
    x[0] = e0 + e1;
    x[4] = e0 - e1;
    x[2] = m + e3 * kFix0765;
    x[6] = m - e2 * kFix1847;

    const int32_t z1 = d3 + d0, z2 = d2 + d1, z3 = d3 + d1, z4 = d2 + d0;
    const int32_t z5 = (z3 + z4) * kFix1175;
    x[7] = d3 * kFix0298 - z1 * kFix0899 - z3 * kFix1961 + z5;
    x[5] = d2 * kFix2053 - z2 * kFix2562 - z4 * kFix0390 + z5;
    x[3] = d1 * kFix3072 - z2 * kFix2562 - z3 * kFix1961 + z5;
    x[1] = d0 * kFix1501 - z1 * kFix0899 - z4 * kFix0390 + z5;

    for (int k = 0; k < 8; ++k) {
        int32_t v;
        if (k == 0 || k == 4) {
            v = kRowPass ? x[k] * 4 : (x[k] + 16) >> 5;
        } else {
            v = kRowPass ? (x[k] + kRowRound) >> kRowShift : (x[k] + kColumnRound) >> kColumnShift;
        }
        p[k * stride] = static_cast<int16_t>(v);
    }
}

}  // namespace

void ForwardDct(int16_t* block) {
    for (int row = 0; row < 8; ++row) TransformLine<true>(block + 8 * row, 1);
    for (int column = 0; column < 8; ++column) TransformLine<false>(block + column, 8);
}

void TransformBlock(DriverContext& ctx, const SampleRow* rows, int32_t firstRow,
                    int32_t firstColumn, CoefBlock* outBlock, const QuantTable& quantTable) {
    int16_t* work = ctx.dctWorkspace;
    for (int r = 0; r < 8; ++r) {
        const uint8_t* in = rows[firstRow + r] + firstColumn;
        for (int c = 0; c < 8; ++c) work[8 * r + c] = static_cast<int16_t>(in[c] - 128);
    }
    ForwardDct(work);
    for (int i = 0; i < 64; ++i) {
        outBlock->coef[i] = QuantizeCoefficient(work[kNaturalOrder[i]], quantTable.values[i]);
    }
}

}  // namespace linejpeg
