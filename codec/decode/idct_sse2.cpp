// Inverse DCT and sample output with SSE2: the same transform as idct.cpp, eight rows (or
// columns) at a time, one 16-bit lane each.
//
// The portable kernel picks its constants per row or column from its zero pattern. Here
// each lane builds its own constants instead: it starts from the dense set and adds the
// per-pattern corrections (each -2 .. +1) under compare masks, so one instruction stream
// serves every pattern. With per-lane constants in 16 bits, every term is a pmaddwd of an
// input pair with a constant pair, summed in 32 bits. Every partial sum is bounded by the
// same 61,214 x 32,768 + rounding < 2^31 as the portable sums, so the 32-bit additions
// wrap nowhere and the results are those of the portable kernel bit for bit.
//
// Layout: the row pass wants the eight rows in the eight lanes, so the block is transposed
// first; the pass writes output k of every row into register k, which is column k of the
// half-transformed block, and a second transpose puts the rows back for the column pass.
// The column pass then writes sample row k of the block into register k directly.
//
// A block whose coefficients all lie in the top-left 4 x 4 (common at web qualities) takes
// a shorter path with the same arithmetic: half the inputs of each pass are zero, so each
// pass is four products per output pair, and no lane needs the per-pattern masks but one.
#include "codec/decode/decode_internal.h"
#include "codec/fixed_point.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_SSE2

#include <emmintrin.h>

#include "codec/simd_sse2.h"

namespace linejpeg {
namespace {

inline __m128i Const16(int v) {
    return _mm_set1_epi16(static_cast<int16_t>(v));
}

// Pair constants (a, b) for pmaddwd over inputs interleaved as (xa, xb).
inline __m128i Pair(int a, int b) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) |
                                               (static_cast<uint32_t>(a) & 0xFFFF)));
}

// Sum of the two 32-bit halves' products: lanes 0..3 (lo) and 4..7 (hi) of the inputs.
struct Wide {
    __m128i lo;
    __m128i hi;
};

inline Wide Madd(const __m128i pairLo, const __m128i pairHi, const __m128i cLo, const __m128i cHi) {
    return {_mm_madd_epi16(pairLo, cLo), _mm_madd_epi16(pairHi, cHi)};
}

inline Wide Add(Wide a, Wide b) {
    return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)};
}

inline Wide Sub(Wide a, Wide b) {
    return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)};
}

// v >> shift in every lane of 32 bits (v already holds the rounding). In the first pass
// the results keep their low 16 bits, which are bits 11..26 of v: shifting those to the
// top and back sign-extends them in two steps, so that a saturating pack keeps them
// unchanged. The second pass's results lie within -8,192..8,192 (its sums stay below 2^31
// for any 16-bit inputs), so there the pack keeps the value itself.
template <int kShift>
inline __m128i Descale(const __m128i v) {
    if constexpr (kShift == kRowShift) {
        return _mm_srai_epi32(_mm_slli_epi32(v, 16 - kShift), 16);
    } else {
        return _mm_srai_epi32(v, kShift);
    }
}

// Descaled, as eight 16-bit lanes.
template <int kShift>
inline __m128i Narrow(Wide v) {
    return _mm_packs_epi32(Descale<kShift>(v.lo), Descale<kShift>(v.hi));
}

// One pass over eight lanes: x[i] holds input i of every lane; the outputs replace them.
template <int kRound, int kShift>
inline void Pass(__m128i x[8]) {
    const __m128i zero = _mm_setzero_si128();

    // Zero patterns. zN: input N is zero; sparse: one or two odd inputs in play, that is
    // two or three of them zero.
    const __m128i z2 = _mm_cmpeq_epi16(x[2], zero);
    const __m128i z1 = _mm_cmpeq_epi16(x[1], zero);
    const __m128i z3 = _mm_cmpeq_epi16(x[3], zero);
    const __m128i z5 = _mm_cmpeq_epi16(x[5], zero);
    const __m128i z7 = _mm_cmpeq_epi16(x[7], zero);
    const __m128i negZeros =
        _mm_add_epi16(_mm_add_epi16(z1, z3), _mm_add_epi16(z5, z7));  // 0 .. -4
    const __m128i sparse = _mm_or_si128(_mm_cmpeq_epi16(negZeros, Const16(-2)),
                                        _mm_cmpeq_epi16(negZeros, Const16(-3)));

    // Even part: x6's constants for outputs 1 and 2 move one unit towards zero without x2.
    // Outputs 3 and 2 take the negated constants of outputs 0 and 1, so they subtract the
    // same products (which stay far inside 32 bits, so that the negation is exact).
    const __m128i c6e1 = _mm_sub_epi16(Const16(-(kFix1306 + 1)), z2);
    const __m128i x04Lo = _mm_unpacklo_epi16(x[0], x[4]);
    const __m128i x04Hi = _mm_unpackhi_epi16(x[0], x[4]);
    const __m128i x26Lo = _mm_unpacklo_epi16(x[2], x[6]);
    const __m128i x26Hi = _mm_unpackhi_epi16(x[2], x[6]);
    const __m128i sum04 = Pair(kFixOne, kFixOne);
    const __m128i diff04 = Pair(kFixOne, -kFixOne);
    // The rounding joins the even part once, for all eight outputs.
    const __m128i round = _mm_set1_epi32(kRound);
    const Wide t0 = Add(Madd(x04Lo, x04Hi, sum04, sum04), {round, round});
    const Wide t1 = Add(Madd(x04Lo, x04Hi, diff04, diff04), {round, round});
    const __m128i c2e1 = Const16(kFix0541);
    const Wide m0 = Madd(x26Lo, x26Hi, Pair(kFix1306, kFix0541), Pair(kFix1306, kFix0541));
    const Wide m1 =
        Madd(x26Lo, x26Hi, _mm_unpacklo_epi16(c2e1, c6e1), _mm_unpackhi_epi16(c2e1, c6e1));
    Wide e[4];
    e[0] = Add(t0, m0);
    e[1] = Add(t1, m1);
    e[2] = Sub(t1, m1);
    e[3] = Sub(t0, m0);

    // Odd part: the dense constants, corrected in the lanes where one or two inputs are in
    // play (a mask lane is -1, so adding it lowers the constant by one).
    const __m128i z57 = _mm_and_si128(z5, z7);
    const __m128i z37 = _mm_and_si128(z3, z7);
    const __m128i z17 = _mm_and_si128(z1, z7);
    const __m128i z35 = _mm_and_si128(z3, z5);
    const __m128i sparseNo7 = _mm_and_si128(z7, sparse);
    __m128i c1[4], c3[4], c5[4], c7[4];
    c1[0] = _mm_add_epi16(Const16(kFix1387), _mm_andnot_si128(z57, sparse));
    c1[1] = Const16(kFix1175);
    c1[2] = _mm_add_epi16(Const16(kFix0786 + 1), sparseNo7);
    c1[3] = _mm_sub_epi16(Const16(kFix0276), _mm_andnot_si128(z3, sparse));
    c3[0] = Const16(kFix1175);
    c3[1] = _mm_add_epi16(_mm_add_epi16(Const16(-(kFix0276 - 1)), sparse),
                          _mm_andnot_si128(z5, sparse));
    c3[2] = _mm_add_epi16(Const16(-(kFix1387 - 1)), sparseNo7);
    c3[3] = Const16(-kFix0786);
    c5[0] = _mm_add_epi16(Const16(kFix0786 + 1), _mm_and_si128(z37, sparse));
    c5[1] = _mm_add_epi16(Const16(-(kFix1387 - 1)), _mm_and_si128(z17, sparse));
    c5[2] = _mm_add_epi16(Const16(kFix0276 + 1), sparseNo7);
    c5[3] = Const16(kFix1175);
    c7[0] = Const16(kFix0276);
    c7[1] = Const16(-kFix0786);
    c7[2] = Const16(kFix1175);
    c7[3] = _mm_sub_epi16(Const16(-kFix1387), _mm_andnot_si128(z35, sparse));
    const __m128i x13Lo = _mm_unpacklo_epi16(x[1], x[3]);
    const __m128i x13Hi = _mm_unpackhi_epi16(x[1], x[3]);
    const __m128i x57Lo = _mm_unpacklo_epi16(x[5], x[7]);
    const __m128i x57Hi = _mm_unpackhi_epi16(x[5], x[7]);
    for (int k = 0; k < 4; ++k) {
        const Wide o = Add(
            Madd(x13Lo, x13Hi, _mm_unpacklo_epi16(c1[k], c3[k]), _mm_unpackhi_epi16(c1[k], c3[k])),
            Madd(x57Lo, x57Hi, _mm_unpacklo_epi16(c5[k], c7[k]), _mm_unpackhi_epi16(c5[k], c7[k])));
        x[k] = Narrow<kShift>(Add(e[k], o));
        x[7 - k] = Narrow<kShift>(Sub(e[k], o));
    }
}

// The pass above on lanes whose inputs 4..7 are zero, four lanes of 32 bits: x02 holds
// the pairs (x0, x2), x13 the pairs (x1, x3); out[k] receives output k, rounded and
// descaled, in 32 bits. With x4..x7 zero, x6's constants play no part and every odd pattern has one
// or two inputs in play, whose constants are the dense ones but for x1's in o3, which is
// one unit larger when x3 is in play.
template <int kRound, int kShift>
inline void PassLowHalf(const __m128i x02, const __m128i x13, __m128i out[8]) {
    const __m128i round = _mm_set1_epi32(kRound);
    const __m128i e0 = _mm_add_epi32(_mm_madd_epi16(x02, Pair(kFixOne, kFix1306)), round);
    const __m128i e1 = _mm_add_epi32(_mm_madd_epi16(x02, Pair(kFixOne, kFix0541)), round);
    const __m128i e2 = _mm_add_epi32(_mm_madd_epi16(x02, Pair(kFixOne, -kFix0541)), round);
    const __m128i e3 = _mm_add_epi32(_mm_madd_epi16(x02, Pair(kFixOne, -kFix1306)), round);
    const __m128i o0 = _mm_madd_epi16(x13, Pair(kFix1387, kFix1175));
    const __m128i o1 = _mm_madd_epi16(x13, Pair(kFix1175, -kFix0276));
    const __m128i o2 = _mm_madd_epi16(x13, Pair(kFix0786, -kFix1387));
    // The low half of each pair lane becomes -1 where x3 (the high half) is zero.
    const __m128i x3Zero = _mm_srli_epi32(_mm_cmpeq_epi16(x13, _mm_setzero_si128()), 16);
    const __m128i o3 = _mm_madd_epi16(x13, _mm_add_epi16(Pair(kFix0276 + 1, -kFix0786), x3Zero));
    out[0] = Descale<kShift>(_mm_add_epi32(e0, o0));
    out[7] = Descale<kShift>(_mm_sub_epi32(e0, o0));
    out[1] = Descale<kShift>(_mm_add_epi32(e1, o1));
    out[6] = Descale<kShift>(_mm_sub_epi32(e1, o1));
    out[2] = Descale<kShift>(_mm_add_epi32(e2, o2));
    out[5] = Descale<kShift>(_mm_sub_epi32(e2, o2));
    out[3] = Descale<kShift>(_mm_add_epi32(e3, o3));
    out[4] = Descale<kShift>(_mm_sub_epi32(e3, o3));
}

// Two of the block's sample rows from the column pass's results (the level shift is in
// its rounding): the unsigned pack's clamp to 0..255 is the clamp table's.
inline void StoreSampleRows(const __m128i a, const __m128i b, uint8_t* outA, uint8_t* outB) {
    const __m128i packed = _mm_packus_epi16(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(outA), packed);
    _mm_storeh_pd(reinterpret_cast<double*>(outB), _mm_castsi128_pd(packed));
}

// A block whose coefficients outside the top-left 4 x 4 are zero, through the passes of
// the full transform restricted to what is not zero: rows 4..7 of the row pass stay zero,
// so the column pass has four inputs as well. v[m] holds coefficient row m (m < 4).
inline void TransformBlock4x4(const __m128i v[4], SampleRow* rows, int32_t column) {
    // The rows in the lanes in the order 0, 2, 1, 3, so that each column of the row pass's
    // output packs into the pairs (row 0, row 2) and (row 1, row 3) of the column pass.
    const __m128i a = _mm_unpacklo_epi16(v[0], v[2]);
    const __m128i b = _mm_unpacklo_epi16(v[1], v[3]);
    const __m128i c01 = _mm_unpacklo_epi32(a, b);  // inputs 0 and 1 of the four rows
    const __m128i c23 = _mm_unpackhi_epi32(a, b);  // inputs 2 and 3
    __m128i r[8];
    PassLowHalf<kRowRound, kRowShift>(_mm_unpacklo_epi16(c01, c23), _mm_unpackhi_epi16(c01, c23),
                                      r);
    // p[j]: outputs 2j and 2j + 1 of the rows; as 32-bit lanes the pairs (row 0, row 2)
    // and (row 1, row 3) of column 2j, then those of column 2j + 1.
    const __m128i p0 = _mm_packs_epi32(r[0], r[1]);
    const __m128i p1 = _mm_packs_epi32(r[2], r[3]);
    const __m128i p2 = _mm_packs_epi32(r[4], r[5]);
    const __m128i p3 = _mm_packs_epi32(r[6], r[7]);
    const __m128i q0 = _mm_unpacklo_epi32(p0, p1);  // columns 0, 2: (0, 2) pairs, (1, 3) pairs
    const __m128i q1 = _mm_unpackhi_epi32(p0, p1);  // columns 1, 3
    const __m128i q2 = _mm_unpacklo_epi32(p2, p3);
    const __m128i q3 = _mm_unpackhi_epi32(p2, p3);
    __m128i lo[8], hi[8];
    PassLowHalf<kColumnRoundLevelShifted, kColumnShift>(_mm_unpacklo_epi32(q0, q1),
                                                        _mm_unpackhi_epi32(q0, q1), lo);
    PassLowHalf<kColumnRoundLevelShifted, kColumnShift>(_mm_unpacklo_epi32(q2, q3),
                                                        _mm_unpackhi_epi32(q2, q3), hi);
    // The column pass's results lie within -8,192..8,192 + 128: the pack keeps them.
    for (int k = 0; k < 4; ++k) {
        StoreSampleRows(_mm_packs_epi32(lo[k], hi[k]), _mm_packs_epi32(lo[7 - k], hi[7 - k]),
                        rows[k] + column, rows[7 - k] + column);
    }
}

// One block in, 8 x 8 clamped samples out at rows[m] + column.
inline void TransformBlock8x8(const int16_t* coef, SampleRow* rows, int32_t column) {
    __m128i v[8];
    for (int m = 0; m < 8; ++m) {
        v[m] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * m));
    }
    // A block of DC alone gives one value everywhere: (4 DC (16 bits) x 8192 + 2^17) >> 18.
    // Every coefficient but the first of row 0.
    const __m128i ac0 = _mm_and_si128(v[0], _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
    const __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(ac0, v[1]), _mm_or_si128(v[2], v[3])),
                     _mm_or_si128(_mm_or_si128(v[4], v[5]), _mm_or_si128(v[6], v[7])));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
        const int32_t dc = static_cast<int16_t>(coef[0] * 4);
        int32_t w = (dc * kFixOne + kColumnRound) >> kColumnShift;
        w += 128;
        const auto sample = static_cast<uint8_t>(w < 0 ? 0 : w > 255 ? 255 : w);
        const __m128i fill = _mm_set1_epi8(static_cast<char>(sample));
        for (int m = 0; m < 8; ++m)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[m] + column), fill);
        return;
    }
    // Coefficients outside the top-left 4 x 4: the right half of rows 0..3, rows 4..7.
    const __m128i right = _mm_set_epi16(-1, -1, -1, -1, 0, 0, 0, 0);
    const __m128i outside = _mm_or_si128(
        _mm_and_si128(_mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3])), right),
        _mm_or_si128(_mm_or_si128(v[4], v[5]), _mm_or_si128(v[6], v[7])));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(outside, _mm_setzero_si128())) == 0xFFFF) {
        TransformBlock4x4(v, rows, column);
        return;
    }
    Transpose8x8(v);
    Pass<kRowRound, kRowShift>(v);
    Transpose8x8(v);
    Pass<kColumnRoundLevelShifted, kColumnShift>(v);
    for (int k = 0; k < 4; ++k)
        StoreSampleRows(v[k], v[7 - k], rows[k] + column, rows[7 - k] + column);
}

}  // namespace

void InverseDctBlockRowSse2(const CoefBlock* blocks, int32_t count, int16_t*, const uint8_t*,
                            SampleRow* rows) {
    for (int32_t b = 0; b < count; ++b) TransformBlock8x8(blocks[b].coef, rows, 8 * b);
}

void InverseDctBlockRowClearSse2(CoefBlock* blocks, int32_t count, int16_t*, const uint8_t*,
                                 SampleRow* rows) {
    const __m128i zero = _mm_setzero_si128();
    for (int32_t b = 0; b < count; ++b) {
        TransformBlock8x8(blocks[b].coef, rows, 8 * b);
        auto* p = reinterpret_cast<__m128i*>(blocks[b].coef);
        for (int k = 0; k < 8; ++k) _mm_storeu_si128(p + k, zero);
    }
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_SSE2

namespace linejpeg {

void InstallInverseDctSse2(DecoderKernels& k) {
#if LINEJPEG_HAVE_SSE2
    k.inverseDctBlockRow = InverseDctBlockRowSse2;
    k.inverseDctBlockRowClear = InverseDctBlockRowClearSse2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
