// Inverse DCT and sample output with AVX2: the kernel of idct_sse2.cpp on two blocks at
// once, one block in each 128-bit half of a register (the unpack steps of the transpose
// and the packs work within the halves). Compiled with the AVX2 target attribute and
// installed only when the CPU reports AVX2; an odd last block goes to the SSE2 kernel.
// A pair takes the kernel of its wider block: two flat blocks, two within the top-left
// 4 x 4 (the short path of idct_sse2.cpp), or the full transform, which is
// idct_full_inl.h's (shared with the AVX-512 kernel) over the lane operations below.
#include <algorithm>
#include <type_traits>

#include "codec/decode/decode_internal.h"
#include "codec/fixed_point.h"
#include "codec/simd_avx2.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2

#include <immintrin.h>

#define LINEJPEG_KERNEL_TARGET LINEJPEG_TARGET_AVX2
#include "codec/decode/idct_full_inl.h"

namespace linejpeg {
namespace {

// The short pass's constants beside the full pass's, over (x0, x2) and (x1, x3) pairs.
struct KernelConstants : FullPassConstants<32> {
    using Lanes = KernelLanes<32>;
    Lanes low0 = Pair16<32>(kFixOne, kFix1306);
    Lanes low1 = Pair16<32>(kFixOne, kFix0541);
    Lanes low2 = Pair16<32>(kFixOne, -kFix0541);
    Lanes low3 = Pair16<32>(kFixOne, -kFix1306);
    Lanes lowOdd0 = Pair16<32>(kFix1387, kFix1175);
    Lanes lowOdd1 = Pair16<32>(kFix1175, -kFix0276);
    Lanes lowOdd2 = Pair16<32>(kFix0786, -kFix1387);
    Lanes lowOdd3 = Pair16<32>(kFix0276 + 1, -kFix0786);
};

constexpr KernelConstants kKernelConstants{};

LINEJPEG_TARGET_AVX2 inline const KernelConstants& Constants() {
    return Opaque(kKernelConstants);
}

LINEJPEG_TARGET_AVX2 inline __m256i Load(const KernelLanes<32>& l) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(l.v));
}

// The lane operations of the full transform (idct_full_inl.h) on two blocks.
struct Avx2Ops {
    using V = __m256i;
    LINEJPEG_TARGET_AVX2 static V Load(const KernelLanes<32>& l) { return linejpeg::Load(l); }
    LINEJPEG_TARGET_AVX2 static V Zero() { return _mm256_setzero_si256(); }
    LINEJPEG_TARGET_AVX2 static V Equal16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V And(V a, V b) { return _mm256_and_si256(a, b); }
    LINEJPEG_TARGET_AVX2 static V AndNot(V a, V b) { return _mm256_andnot_si256(a, b); }
    LINEJPEG_TARGET_AVX2 static V Or(V a, V b) { return _mm256_or_si256(a, b); }
    LINEJPEG_TARGET_AVX2 static V Unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
    LINEJPEG_TARGET_AVX2 static V Sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
    LINEJPEG_TARGET_AVX2 static void Transpose8x8(V v[8]) { linejpeg::Transpose8x8(v); }
    LINEJPEG_TARGET_AVX2 static void Transpose8x8Interleaved(const V a[8], V v[8]) {
        linejpeg::Transpose8x8Interleaved(a, v);
    }

    // Two outputs of the row pass as 16-bit lanes, interleaved: the results keep their low
    // 16 bits, which are bits 11..26 of the sums; output a's move to the low half of each
    // 32-bit lane, output b's to the high half. For lanes 0..3 of outputs k and k + 1 that
    // is the first step of the transpose, unpacklo_epi16 of the two outputs' 16-bit
    // registers.
    LINEJPEG_TARGET_AVX2 static V InterleaveRowOutputs(V a, V b) {
        return _mm256_blend_epi16(_mm256_srli_epi32(a, kRowShift),
                                  _mm256_slli_epi32(b, 16 - kRowShift), 0xAA);
    }

    LINEJPEG_TARGET_AVX2 static V ColumnRow(V lo, V hi) {
        return _mm256_packs_epi32(_mm256_srai_epi32(lo, kColumnShift),
                                  _mm256_srai_epi32(hi, kColumnShift));
    }

    // Rows k and 7 - k of both blocks' samples from the column pass (level shift
    // included): packed with the unsigned saturation that is the range limit's clamp, and
    // stored as 16 bytes per row.
    LINEJPEG_TARGET_AVX2 static void StoreRowPair(V rowK, V row7k, uint8_t* outK, uint8_t* out7k) {
        // Per half: row k's 8 samples, then row 7 - k's; the permute puts both blocks' row
        // k in the low 128 bits.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(rowK, row7k), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outK), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out7k), _mm256_extracti128_si256(packed, 1));
    }
};

// v >> shift in every 32-bit lane (v already holds the rounding). In the first pass the
// results keep their low 16 bits, which are bits 11..26 of v: shifting those to the top
// and back sign-extends them, so that a saturating pack keeps them unchanged. The second
// pass's results lie within -8,192..8,192 + 128, which the pack keeps as they are.
template <int kShift>
LINEJPEG_TARGET_AVX2 inline __m256i Descale(const __m256i v) {
    if constexpr (kShift == kRowShift) {
        return _mm256_srai_epi32(_mm256_slli_epi32(v, 16 - kShift), 16);
    } else {
        return _mm256_srai_epi32(v, kShift);
    }
}

// The pass above on lanes whose inputs 4..7 are zero (the twin of idct_sse2.cpp's
// PassLowHalf): x02 holds the pairs (x0, x2), x13 the pairs (x1, x3); out[k] receives
// output k, rounded and descaled, in 32 bits. x1's constant in o3 is one unit larger when x3 is
// in play.
template <int kShift>
LINEJPEG_TARGET_AVX2 inline void PassLowHalf(const KernelConstants& c, const __m256i round,
                                             const __m256i x02, const __m256i x13, __m256i out[8]) {
    const __m256i e0 = _mm256_add_epi32(_mm256_madd_epi16(x02, Load(c.low0)), round);
    const __m256i e1 = _mm256_add_epi32(_mm256_madd_epi16(x02, Load(c.low1)), round);
    const __m256i e2 = _mm256_add_epi32(_mm256_madd_epi16(x02, Load(c.low2)), round);
    const __m256i e3 = _mm256_add_epi32(_mm256_madd_epi16(x02, Load(c.low3)), round);
    const __m256i o0 = _mm256_madd_epi16(x13, Load(c.lowOdd0));
    const __m256i o1 = _mm256_madd_epi16(x13, Load(c.lowOdd1));
    const __m256i o2 = _mm256_madd_epi16(x13, Load(c.lowOdd2));
    const __m256i x3Zero = _mm256_srli_epi32(_mm256_cmpeq_epi16(x13, _mm256_setzero_si256()), 16);
    const __m256i o3 = _mm256_madd_epi16(x13, _mm256_add_epi16(Load(c.lowOdd3), x3Zero));
    const auto descale = Descale<kShift>;
    out[0] = descale(_mm256_add_epi32(e0, o0));
    out[7] = descale(_mm256_sub_epi32(e0, o0));
    out[1] = descale(_mm256_add_epi32(e1, o1));
    out[6] = descale(_mm256_sub_epi32(e1, o1));
    out[2] = descale(_mm256_add_epi32(e2, o2));
    out[5] = descale(_mm256_sub_epi32(e2, o2));
    out[3] = descale(_mm256_add_epi32(e3, o3));
    out[4] = descale(_mm256_sub_epi32(e3, o3));
}

// Two blocks whose coefficients outside the top-left 4 x 4 are zero, one in each half of
// the registers, by the steps of idct_sse2.cpp's TransformBlock4x4.
LINEJPEG_TARGET_AVX2 inline void TransformBlockPair4x4(const int16_t* first, const int16_t* second,
                                                       SampleRow* rows, int32_t column) {
    const KernelConstants& c = Constants();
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
    PassLowHalf<kRowShift>(c, Load(c.rowRound), _mm256_unpacklo_epi16(c01, c23),
                           _mm256_unpackhi_epi16(c01, c23), r);
    const __m256i p0 = _mm256_packs_epi32(r[0], r[1]);
    const __m256i p1 = _mm256_packs_epi32(r[2], r[3]);
    const __m256i p2 = _mm256_packs_epi32(r[4], r[5]);
    const __m256i p3 = _mm256_packs_epi32(r[6], r[7]);
    const __m256i q0 = _mm256_unpacklo_epi32(p0, p1);
    const __m256i q1 = _mm256_unpackhi_epi32(p0, p1);
    const __m256i q2 = _mm256_unpacklo_epi32(p2, p3);
    const __m256i q3 = _mm256_unpackhi_epi32(p2, p3);
    const __m256i round = Load(c.columnRound);
    __m256i lo[8], hi[8];
    PassLowHalf<kColumnShift>(c, round, _mm256_unpacklo_epi32(q0, q1),
                              _mm256_unpackhi_epi32(q0, q1), lo);
    PassLowHalf<kColumnShift>(c, round, _mm256_unpacklo_epi32(q2, q3),
                              _mm256_unpackhi_epi32(q2, q3), hi);
    for (int k = 0; k < 4; ++k) {
        Avx2Ops::StoreRowPair(_mm256_packs_epi32(lo[k], hi[k]),
                              _mm256_packs_epi32(lo[7 - k], hi[7 - k]), rows[k] + column,
                              rows[7 - k] + column);
    }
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
    FullIdct<Avx2Ops>::Transform(Constants(), v, rows, column);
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

// The block-row loop, with the blocks zeroed after each pair is read when Block is not
// const (the clearing twin): the blocks are in the first-level cache then, and the stores
// take the place of a separate pass over the row.
template <typename Block>
LINEJPEG_TARGET_AVX2 inline void BlockRowAvx2(Block* blocks, int32_t count, int16_t* ws,
                                              const uint8_t* rangeLimit, SampleRow* rows) {
    constexpr bool kClear = !std::is_const_v<Block>;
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
        if constexpr (kClear) {
            auto* p = reinterpret_cast<__m256i*>(blocks[b].coef);
            for (int k = 0; k < 8; ++k) _mm256_storeu_si256(p + k, _mm256_setzero_si256());
        }
    }
    if (b < count) {
        SampleRow shifted[8];
        for (int m = 0; m < 8; ++m) shifted[m] = rows[m] + 8 * b;
        if constexpr (kClear) {
            InverseDctBlockRowClearSse2(blocks + b, 1, ws, rangeLimit, shifted);
        } else {
            InverseDctBlockRowSse2(blocks + b, 1, ws, rangeLimit, shifted);
        }
    }
}

}  // namespace

LINEJPEG_TARGET_AVX2 void InverseDctBlockRowAvx2(const CoefBlock* blocks, int32_t count,
                                                 int16_t* ws, const uint8_t* rangeLimit,
                                                 SampleRow* rows) {
    BlockRowAvx2(blocks, count, ws, rangeLimit, rows);
}

LINEJPEG_TARGET_AVX2 void InverseDctBlockRowClearAvx2(CoefBlock* blocks, int32_t count, int16_t* ws,
                                                      const uint8_t* rangeLimit, SampleRow* rows) {
    BlockRowAvx2(blocks, count, ws, rangeLimit, rows);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2

namespace linejpeg {

void InstallInverseDctAvx2(DecoderKernels& k) {
#if LINEJPEG_HAVE_AVX2
    k.inverseDctBlockRow = InverseDctBlockRowAvx2;
    k.inverseDctBlockRowClear = InverseDctBlockRowClearAvx2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
