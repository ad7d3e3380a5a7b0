// Inverse DCT and sample output with AVX2: the kernel of idct_sse2.cpp on two blocks at
// once, one block in each 128-bit half of a register (the unpack steps of the transpose
// and the packs work within the halves). Compiled with the AVX2 target attribute and
// installed only when the CPU reports AVX2; an odd last block goes to the SSE2 kernel.
// A pair takes the kernel of its wider block: two flat blocks, two within the top-left
// 4 x 4 (the short path of idct_sse2.cpp), or the full transform.
#include <algorithm>

#include "codec/decode/decode_internal.h"
#include "codec/fixed_point.h"
#include "codec/simd_avx2.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2

#include <immintrin.h>

namespace linejpeg {
namespace {

LINEJPEG_TARGET_AVX2 inline __m256i Const16(int v) {
    return _mm256_set1_epi16(static_cast<int16_t>(v));
}

// Pair constants (a, b) for pmaddwd over inputs interleaved as (xa, xb).
LINEJPEG_TARGET_AVX2 inline __m256i Pair(int a, int b) {
    return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) |
                                                  (static_cast<uint32_t>(a) & 0xFFFF)));
}

// Sum of the two 32-bit halves' products: lanes 0..3 (lo) and 4..7 (hi) of the inputs.
struct Wide {
    __m256i lo;
    __m256i hi;
};

LINEJPEG_TARGET_AVX2 inline Wide Madd(const __m256i pairLo, const __m256i pairHi, const __m256i cLo,
                                      const __m256i cHi) {
    return {_mm256_madd_epi16(pairLo, cLo), _mm256_madd_epi16(pairHi, cHi)};
}

LINEJPEG_TARGET_AVX2 inline Wide Add(Wide a, Wide b) {
    return {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)};
}

LINEJPEG_TARGET_AVX2 inline Wide Sub(Wide a, Wide b) {
    return {_mm256_sub_epi32(a.lo, b.lo), _mm256_sub_epi32(a.hi, b.hi)};
}

// v >> shift in every lane of 32 bits (v already holds the rounding). In the first pass
// the results keep their low 16 bits, which are bits 11..26 of v: shifting those to the
// top and back sign-extends them in two steps, so that a saturating pack keeps them
// unchanged. The second pass's results lie within -8,192..8,192 (its sums stay below 2^31
// for any 16-bit inputs), so there the pack keeps the value itself.
template <int kShift>
LINEJPEG_TARGET_AVX2 inline __m256i Descale(const __m256i v) {
    if constexpr (kShift == kRowShift) {
        return _mm256_srai_epi32(_mm256_slli_epi32(v, 16 - kShift), 16);
    } else {
        return _mm256_srai_epi32(v, kShift);
    }
}

// Descaled, as eight 16-bit lanes.
template <int kShift>
LINEJPEG_TARGET_AVX2 inline __m256i Narrow(Wide v) {
    return _mm256_packs_epi32(Descale<kShift>(v.lo), Descale<kShift>(v.hi));
}

// One pass over eight lanes: x[i] holds input i of every lane; the outputs replace them.
template <int kRound, int kShift>
LINEJPEG_TARGET_AVX2 inline void Pass(__m256i x[8]) {
    const __m256i zero = _mm256_setzero_si256();

    // Zero patterns. zN: input N is zero; sparse: one or two odd inputs in play, that is
    // two or three of them zero.
    const __m256i z2 = _mm256_cmpeq_epi16(x[2], zero);
    const __m256i z1 = _mm256_cmpeq_epi16(x[1], zero);
    const __m256i z3 = _mm256_cmpeq_epi16(x[3], zero);
    const __m256i z5 = _mm256_cmpeq_epi16(x[5], zero);
    const __m256i z7 = _mm256_cmpeq_epi16(x[7], zero);
    const __m256i negZeros =
        _mm256_add_epi16(_mm256_add_epi16(z1, z3), _mm256_add_epi16(z5, z7));  // 0 .. -4
    const __m256i sparse = _mm256_or_si256(_mm256_cmpeq_epi16(negZeros, Const16(-2)),
                                           _mm256_cmpeq_epi16(negZeros, Const16(-3)));

    // Even part: x6's constants for outputs 1 and 2 move one unit towards zero without x2.
    // Outputs 3 and 2 take the negated constants of outputs 0 and 1, so they subtract the
    // same products (which stay far inside 32 bits, so that the negation is exact).
    const __m256i c6e1 = _mm256_sub_epi16(Const16(-(kFix1306 + 1)), z2);
    const __m256i x04Lo = _mm256_unpacklo_epi16(x[0], x[4]);
    const __m256i x04Hi = _mm256_unpackhi_epi16(x[0], x[4]);
    const __m256i x26Lo = _mm256_unpacklo_epi16(x[2], x[6]);
    const __m256i x26Hi = _mm256_unpackhi_epi16(x[2], x[6]);
    const __m256i sum04 = Pair(kFixOne, kFixOne);
    const __m256i diff04 = Pair(kFixOne, -kFixOne);
    // The rounding joins the even part once, for all eight outputs.
    const __m256i round = _mm256_set1_epi32(kRound);
    const Wide t0 = Add(Madd(x04Lo, x04Hi, sum04, sum04), {round, round});
    const Wide t1 = Add(Madd(x04Lo, x04Hi, diff04, diff04), {round, round});
    const __m256i c2e1 = Const16(kFix0541);
    const Wide m0 = Madd(x26Lo, x26Hi, Pair(kFix1306, kFix0541), Pair(kFix1306, kFix0541));
    const Wide m1 =
        Madd(x26Lo, x26Hi, _mm256_unpacklo_epi16(c2e1, c6e1), _mm256_unpackhi_epi16(c2e1, c6e1));
    Wide e[4];
    e[0] = Add(t0, m0);
    e[1] = Add(t1, m1);
    e[2] = Sub(t1, m1);
    e[3] = Sub(t0, m0);

    // Odd part: the dense constants, corrected in the lanes where one or two inputs are in
    // play (a mask lane is -1, so adding it lowers the constant by one).
    const __m256i z57 = _mm256_and_si256(z5, z7);
    const __m256i z37 = _mm256_and_si256(z3, z7);
    const __m256i z17 = _mm256_and_si256(z1, z7);
    const __m256i z35 = _mm256_and_si256(z3, z5);
    const __m256i sparseNo7 = _mm256_and_si256(z7, sparse);
    __m256i c1[4], c3[4], c5[4], c7[4];
    c1[0] = _mm256_add_epi16(Const16(kFix1387), _mm256_andnot_si256(z57, sparse));
    c1[1] = Const16(kFix1175);
    c1[2] = _mm256_add_epi16(Const16(kFix0786 + 1), sparseNo7);
    c1[3] = _mm256_sub_epi16(Const16(kFix0276), _mm256_andnot_si256(z3, sparse));
    c3[0] = Const16(kFix1175);
    c3[1] = _mm256_add_epi16(_mm256_add_epi16(Const16(-(kFix0276 - 1)), sparse),
                             _mm256_andnot_si256(z5, sparse));
    c3[2] = _mm256_add_epi16(Const16(-(kFix1387 - 1)), sparseNo7);
    c3[3] = Const16(-kFix0786);
    c5[0] = _mm256_add_epi16(Const16(kFix0786 + 1), _mm256_and_si256(z37, sparse));
    c5[1] = _mm256_add_epi16(Const16(-(kFix1387 - 1)), _mm256_and_si256(z17, sparse));
    c5[2] = _mm256_add_epi16(Const16(kFix0276 + 1), sparseNo7);
    c5[3] = Const16(kFix1175);
    c7[0] = Const16(kFix0276);
    c7[1] = Const16(-kFix0786);
    c7[2] = Const16(kFix1175);
    c7[3] = _mm256_sub_epi16(Const16(-kFix1387), _mm256_andnot_si256(z35, sparse));
    const __m256i x13Lo = _mm256_unpacklo_epi16(x[1], x[3]);
    const __m256i x13Hi = _mm256_unpackhi_epi16(x[1], x[3]);
    const __m256i x57Lo = _mm256_unpacklo_epi16(x[5], x[7]);
    const __m256i x57Hi = _mm256_unpackhi_epi16(x[5], x[7]);
    for (int k = 0; k < 4; ++k) {
        const Wide o = Add(Madd(x13Lo, x13Hi, _mm256_unpacklo_epi16(c1[k], c3[k]),
                                _mm256_unpackhi_epi16(c1[k], c3[k])),
                           Madd(x57Lo, x57Hi, _mm256_unpacklo_epi16(c5[k], c7[k]),
                                _mm256_unpackhi_epi16(c5[k], c7[k])));
        x[k] = Narrow<kShift>(Add(e[k], o));
        x[7 - k] = Narrow<kShift>(Sub(e[k], o));
    }
}

// The pass above on lanes whose inputs 4..7 are zero (the twin of idct_sse2.cpp's
// PassLowHalf): x02 holds the pairs (x0, x2), x13 the pairs (x1, x3); out[k] receives
// output k, rounded and descaled, in 32 bits. x1's constant in o3 is one unit larger when x3 is
// in play.
template <int kRound, int kShift>
LINEJPEG_TARGET_AVX2 inline void PassLowHalf(const __m256i x02, const __m256i x13, __m256i out[8]) {
    const __m256i round = _mm256_set1_epi32(kRound);
    const __m256i e0 = _mm256_add_epi32(_mm256_madd_epi16(x02, Pair(kFixOne, kFix1306)), round);
    const __m256i e1 = _mm256_add_epi32(_mm256_madd_epi16(x02, Pair(kFixOne, kFix0541)), round);
    const __m256i e2 = _mm256_add_epi32(_mm256_madd_epi16(x02, Pair(kFixOne, -kFix0541)), round);
    const __m256i e3 = _mm256_add_epi32(_mm256_madd_epi16(x02, Pair(kFixOne, -kFix1306)), round);
    const __m256i o0 = _mm256_madd_epi16(x13, Pair(kFix1387, kFix1175));
    const __m256i o1 = _mm256_madd_epi16(x13, Pair(kFix1175, -kFix0276));
    const __m256i o2 = _mm256_madd_epi16(x13, Pair(kFix0786, -kFix1387));
    const __m256i x3Zero = _mm256_srli_epi32(_mm256_cmpeq_epi16(x13, _mm256_setzero_si256()), 16);
    const __m256i o3 =
        _mm256_madd_epi16(x13, _mm256_add_epi16(Pair(kFix0276 + 1, -kFix0786), x3Zero));
    out[0] = Descale<kShift>(_mm256_add_epi32(e0, o0));
    out[7] = Descale<kShift>(_mm256_sub_epi32(e0, o0));
    out[1] = Descale<kShift>(_mm256_add_epi32(e1, o1));
    out[6] = Descale<kShift>(_mm256_sub_epi32(e1, o1));
    out[2] = Descale<kShift>(_mm256_add_epi32(e2, o2));
    out[5] = Descale<kShift>(_mm256_sub_epi32(e2, o2));
    out[3] = Descale<kShift>(_mm256_add_epi32(e3, o3));
    out[4] = Descale<kShift>(_mm256_sub_epi32(e3, o3));
}

// The level shift, the clamp and the stores of both blocks' sample rows.
LINEJPEG_TARGET_AVX2 inline void StoreSampleRows(const __m256i v[8], SampleRow* rows,
                                                 int32_t column) {
    const __m256i shift = Const16(128);
    for (int m = 0; m < 8; ++m) {
        const __m256i s = _mm256_adds_epi16(v[m], shift);
        // Each half packs to its block's 8 samples in its low 64 bits; join the two.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s, s), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[m] + column),
                         _mm256_castsi256_si128(packed));
    }
}

// Two blocks whose coefficients outside the top-left 4 x 4 are zero, one in each half of
// the registers, by the steps of idct_sse2.cpp's TransformBlock4x4.
LINEJPEG_TARGET_AVX2 inline void TransformBlockPair4x4(const int16_t* first, const int16_t* second,
                                                       SampleRow* rows, int32_t column) {
    __m256i v[4];
    for (int m = 0; m < 4; ++m) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + 8 * m));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second + 8 * m));
        v[m] = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    }
    // Rows in the lanes in the order 0, 2, 1, 3.
    const __m256i a = _mm256_unpacklo_epi16(v[0], v[2]);
    const __m256i b = _mm256_unpacklo_epi16(v[1], v[3]);
    const __m256i c01 = _mm256_unpacklo_epi32(a, b);
    const __m256i c23 = _mm256_unpackhi_epi32(a, b);
    __m256i r[8];
    PassLowHalf<kRowRound, kRowShift>(_mm256_unpacklo_epi16(c01, c23),
                                      _mm256_unpackhi_epi16(c01, c23), r);
    const __m256i p0 = _mm256_packs_epi32(r[0], r[1]);
    const __m256i p1 = _mm256_packs_epi32(r[2], r[3]);
    const __m256i p2 = _mm256_packs_epi32(r[4], r[5]);
    const __m256i p3 = _mm256_packs_epi32(r[6], r[7]);
    const __m256i q0 = _mm256_unpacklo_epi32(p0, p1);
    const __m256i q1 = _mm256_unpackhi_epi32(p0, p1);
    const __m256i q2 = _mm256_unpacklo_epi32(p2, p3);
    const __m256i q3 = _mm256_unpackhi_epi32(p2, p3);
    __m256i lo[8], hi[8];
    PassLowHalf<kColumnRound, kColumnShift>(_mm256_unpacklo_epi32(q0, q1),
                                            _mm256_unpackhi_epi32(q0, q1), lo);
    PassLowHalf<kColumnRound, kColumnShift>(_mm256_unpacklo_epi32(q2, q3),
                                            _mm256_unpackhi_epi32(q2, q3), hi);
    for (int m = 0; m < 8; ++m) lo[m] = _mm256_packs_epi32(lo[m], hi[m]);
    StoreSampleRows(lo, rows, column);
}

// Blocks b and b + 1 in, samples out at rows[m] + column .. + 15.
LINEJPEG_TARGET_AVX2 inline void TransformBlockPair(const int16_t* first, const int16_t* second,
                                                    SampleRow* rows, int32_t column) {
    __m256i v[8];
    for (int m = 0; m < 8; ++m) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 8 * m));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 8 * m));
        v[m] = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    }
    Transpose8x8(v);
    Pass<kRowRound, kRowShift>(v);
    Transpose8x8(v);
    Pass<kColumnRound, kColumnShift>(v);
    StoreSampleRows(v, rows, column);
}

// What a block's non-zero coefficients allow, cheapest first.
enum BlockExtent { kDcOnly = 0, kTopLeft4x4 = 1, kFull = 2 };

LINEJPEG_TARGET_AVX2 inline int ExtentOf(const int16_t* c) {
    const __m256i* p = reinterpret_cast<const __m256i*>(c);
    const __m256i rows01 = _mm256_loadu_si256(p);
    const __m256i rows23 = _mm256_loadu_si256(p + 1);
    const __m256i lower = _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3));
    // Columns 4..7 of rows 0..3, and rows 4..7.
    const __m256i right = _mm256_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1);
    const __m256i outside =
        _mm256_or_si256(_mm256_and_si256(_mm256_or_si256(rows01, rows23), right), lower);
    if (_mm256_testz_si256(outside, outside) == 0) return kFull;
    // Every coefficient but the first (those outside the 4 x 4 are zero).
    const __m256i firstOff =
        _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i ac = _mm256_or_si256(_mm256_and_si256(rows01, firstOff), rows23);
    return _mm256_testz_si256(ac, ac) != 0 ? kDcOnly : kTopLeft4x4;
}

// The one sample value of a block whose only coefficient is d, through the passes above:
// the first pass gives 8,192 d, which (v + 1,024) >> 11 turns into 4 d kept to 16 bits
// (w); the second gives (8,192 w + 131,072) >> 18 in -1,024..1,024 everywhere; the
// level shift and the unsigned pack clamp it to 0..255.
inline uint8_t DcOnlySample(int16_t d) {
    const auto w = static_cast<int16_t>(static_cast<uint16_t>(4 * static_cast<int32_t>(d)));
    const int32_t v = ((kFixOne * static_cast<int32_t>(w) + kColumnRound) >> kColumnShift) + 128;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

LINEJPEG_TARGET_AVX2 void InverseDctBlockRowAvx2(const CoefBlock* blocks, int32_t count,
                                                 int16_t* ws, const uint8_t* rangeLimit,
                                                 SampleRow* rows) {
    int32_t b = 0;
    for (; b + 1 < count; b += 2) {
        // The pair takes the kernel of its wider block.
        const int first = ExtentOf(blocks[b].coef);
        const int extent = first == kFull ? kFull : std::max(first, ExtentOf(blocks[b + 1].coef));
        if (extent == kFull) {
            TransformBlockPair(blocks[b].coef, blocks[b + 1].coef, rows, 8 * b);
        } else if (extent == kTopLeft4x4) {
            TransformBlockPair4x4(blocks[b].coef, blocks[b + 1].coef, rows, 8 * b);
        } else {
            // Two flat blocks (common in smooth chroma) are two runs of one value per row.
            const __m128i flat = _mm_unpacklo_epi64(
                _mm_set1_epi8(static_cast<char>(DcOnlySample(blocks[b].coef[0]))),
                _mm_set1_epi8(static_cast<char>(DcOnlySample(blocks[b + 1].coef[0]))));
            for (int m = 0; m < 8; ++m)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[m] + 8 * b), flat);
        }
    }
    if (b < count) {
        SampleRow shifted[8];
        for (int m = 0; m < 8; ++m) shifted[m] = rows[m] + 8 * b;
        InverseDctBlockRowSse2(blocks + b, 1, ws, rangeLimit, shifted);
    }
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2

namespace linejpeg {

void InstallInverseDctAvx2(DecoderKernels& k) {
#if LINEJPEG_HAVE_AVX2
    k.inverseDctBlockRow = InverseDctBlockRowAvx2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
