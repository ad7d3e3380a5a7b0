// Inverse DCT and sample output with AVX-512: the full kernel of idct_avx2.cpp on four
// blocks at once, one block in each 128-bit quarter of a register (the unpack steps of the
// transpose and the packs work within the quarters, as AVX2's do within halves). With 32
// registers the whole transform stays in registers. A group of four in which some block
// has coefficients outside the top-left 4 x 4 takes this kernel; any other group, and the
// last blocks of a row, go to the AVX2 kernel, whose cheaper paths suit them.
#include <type_traits>

#include "codec/decode/decode_internal.h"
#include "codec/fixed_point.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX512

// g++ 12 reports the deliberately undefined value of _mm512_undefined_epi32, through which
// some of its AVX-512 intrinsics pass, as used uninitialized once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace linejpeg {
namespace {

// The kernel's constants, one register wide each, read as memory operands (see the note
// in idct_avx2.cpp on why they are read through a pointer the optimiser cannot see
// through).
struct alignas(64) Lanes {
    uint16_t v[32];
};

constexpr Lanes Pair16(int a, int b) {
    Lanes l{};
    for (int i = 0; i < 32; i += 2) {
        l.v[i] = static_cast<uint16_t>(a);
        l.v[i + 1] = static_cast<uint16_t>(b);
    }
    return l;
}

constexpr Lanes Splat16(int v) {
    return Pair16(v, v);
}

constexpr Lanes Splat32(int32_t v) {
    return Pair16(v & 0xFFFF, static_cast<int32_t>(static_cast<uint32_t>(v) >> 16));
}

struct KernelConstants {
    Lanes minus2 = Splat16(-2);
    Lanes minus3 = Splat16(-3);
    Lanes rowRound = Splat32(kRowRound);
    Lanes columnRound = Splat32(kColumnRoundLevelShifted);
    Lanes sum04 = Pair16(kFixOne, kFixOne);
    Lanes diff04 = Pair16(kFixOne, -kFixOne);
    Lanes even0 = Pair16(kFix1306, kFix0541);
    Lanes x2Even1 = Splat16(kFix0541);
    Lanes x6Even1 = Splat16(-(kFix1306 + 1));
    Lanes fix1387 = Splat16(kFix1387);
    Lanes fix1175 = Splat16(kFix1175);
    Lanes fix0786Up = Splat16(kFix0786 + 1);
    Lanes fix0276 = Splat16(kFix0276);
    Lanes fix0276Up = Splat16(kFix0276 + 1);
    Lanes minusFix0276Up = Splat16(-(kFix0276 - 1));
    Lanes minusFix1387Up = Splat16(-(kFix1387 - 1));
    Lanes minusFix1387 = Splat16(-kFix1387);
    Lanes minusFix0786 = Splat16(-kFix0786);
};

constexpr KernelConstants kKernelConstants{};

LINEJPEG_TARGET_AVX512 inline const KernelConstants& Constants() {
    const KernelConstants* c = &kKernelConstants;
    asm("" : "+r"(c));
    return *c;
}

LINEJPEG_TARGET_AVX512 inline __m512i Load(const Lanes& l) {
    return _mm512_load_si512(l.v);
}

struct Wide {
    __m512i lo;
    __m512i hi;
};

LINEJPEG_TARGET_AVX512 inline Wide Madd(const __m512i pairLo, const __m512i pairHi,
                                        const __m512i cLo, const __m512i cHi) {
    return {_mm512_madd_epi16(pairLo, cLo), _mm512_madd_epi16(pairHi, cHi)};
}

LINEJPEG_TARGET_AVX512 inline Wide Add(Wide a, Wide b) {
    return {_mm512_add_epi32(a.lo, b.lo), _mm512_add_epi32(a.hi, b.hi)};
}

LINEJPEG_TARGET_AVX512 inline Wide Sub(Wide a, Wide b) {
    return {_mm512_sub_epi32(a.lo, b.lo), _mm512_sub_epi32(a.hi, b.hi)};
}

// -1 in the 16-bit lanes where x is zero.
LINEJPEG_TARGET_AVX512 inline __m512i ZeroLanes(const __m512i x) {
    return _mm512_movm_epi16(_mm512_cmpeq_epi16_mask(x, _mm512_setzero_si512()));
}

// The pass of idct_avx2.cpp, step for step.
template <typename Sink>
LINEJPEG_TARGET_AVX512 inline void Pass(const KernelConstants& c, const __m512i round,
                                        const __m512i x[8], Sink&& sink) {
    const __m512i z1 = ZeroLanes(x[1]);
    const __m512i z3 = ZeroLanes(x[3]);
    const __m512i z5 = ZeroLanes(x[5]);
    const __m512i z7 = ZeroLanes(x[7]);
    const __m512i negZeros = _mm512_add_epi16(_mm512_add_epi16(z1, z3), _mm512_add_epi16(z5, z7));
    const __m512i sparse = _mm512_movm_epi16(_mm512_cmpeq_epi16_mask(negZeros, Load(c.minus2)) |
                                             _mm512_cmpeq_epi16_mask(negZeros, Load(c.minus3)));

    const __m512i x04Lo = _mm512_unpacklo_epi16(x[0], x[4]);
    const __m512i x04Hi = _mm512_unpackhi_epi16(x[0], x[4]);
    const __m512i x26Lo = _mm512_unpacklo_epi16(x[2], x[6]);
    const __m512i x26Hi = _mm512_unpackhi_epi16(x[2], x[6]);
    const Wide t0 = Add(Madd(x04Lo, x04Hi, Load(c.sum04), Load(c.sum04)), {round, round});
    const Wide t1 = Add(Madd(x04Lo, x04Hi, Load(c.diff04), Load(c.diff04)), {round, round});
    const Wide m0 = Madd(x26Lo, x26Hi, Load(c.even0), Load(c.even0));
    const __m512i x6Even1 = _mm512_sub_epi16(Load(c.x6Even1), ZeroLanes(x[2]));
    const __m512i x2Even1 = Load(c.x2Even1);
    const Wide m1 = Madd(x26Lo, x26Hi, _mm512_unpacklo_epi16(x2Even1, x6Even1),
                         _mm512_unpackhi_epi16(x2Even1, x6Even1));

    const __m512i x13Lo = _mm512_unpacklo_epi16(x[1], x[3]);
    const __m512i x13Hi = _mm512_unpackhi_epi16(x[1], x[3]);
    const __m512i x57Lo = _mm512_unpacklo_epi16(x[5], x[7]);
    const __m512i x57Hi = _mm512_unpackhi_epi16(x[5], x[7]);
    const auto odd = [&](__m512i c1, __m512i c3, __m512i c5, __m512i c7) LINEJPEG_TARGET_AVX512 {
        return Add(
            Madd(x13Lo, x13Hi, _mm512_unpacklo_epi16(c1, c3), _mm512_unpackhi_epi16(c1, c3)),
            Madd(x57Lo, x57Hi, _mm512_unpacklo_epi16(c5, c7), _mm512_unpackhi_epi16(c5, c7)));
    };
    const __m512i sparseNo7 = _mm512_and_si512(z7, sparse);

    const Wide e0 = Add(t0, m0);
    const Wide o0 = odd(
        _mm512_add_epi16(Load(c.fix1387), _mm512_andnot_si512(_mm512_and_si512(z5, z7), sparse)),
        Load(c.fix1175), _mm512_add_epi16(Load(c.fix0786Up), _mm512_and_si512(sparseNo7, z3)),
        Load(c.fix0276));
    sink(0, Add(e0, o0), Sub(e0, o0));

    const Wide e1 = Add(t1, m1);
    const Wide o1 = odd(Load(c.fix1175),
                        _mm512_add_epi16(_mm512_add_epi16(Load(c.minusFix0276Up), sparse),
                                         _mm512_andnot_si512(z5, sparse)),
                        _mm512_add_epi16(Load(c.minusFix1387Up), _mm512_and_si512(sparseNo7, z1)),
                        Load(c.minusFix0786));
    sink(1, Add(e1, o1), Sub(e1, o1));

    const Wide e2 = Sub(t1, m1);
    const Wide o2 = odd(_mm512_add_epi16(Load(c.fix0786Up), sparseNo7),
                        _mm512_add_epi16(Load(c.minusFix1387Up), sparseNo7),
                        _mm512_add_epi16(Load(c.fix0276Up), sparseNo7), Load(c.fix1175));
    sink(2, Add(e2, o2), Sub(e2, o2));

    const Wide e3 = Sub(t0, m0);
    const Wide o3 = odd(_mm512_sub_epi16(Load(c.fix0276), _mm512_andnot_si512(z3, sparse)),
                        Load(c.minusFix0786), Load(c.fix1175),
                        _mm512_sub_epi16(Load(c.minusFix1387),
                                         _mm512_andnot_si512(_mm512_and_si512(z3, z5), sparse)));
    sink(3, Add(e3, o3), Sub(e3, o3));
}

// Within each quarter: lane r of v[j] becomes lane j of v[r].
LINEJPEG_TARGET_AVX512 inline void Transpose8x8Interleaved(const __m512i a[8], __m512i v[8]) {
    const __m512i b0 = _mm512_unpacklo_epi32(a[0], a[2]);
    const __m512i b1 = _mm512_unpackhi_epi32(a[0], a[2]);
    const __m512i b2 = _mm512_unpacklo_epi32(a[1], a[3]);
    const __m512i b3 = _mm512_unpackhi_epi32(a[1], a[3]);
    const __m512i b4 = _mm512_unpacklo_epi32(a[4], a[6]);
    const __m512i b5 = _mm512_unpackhi_epi32(a[4], a[6]);
    const __m512i b6 = _mm512_unpacklo_epi32(a[5], a[7]);
    const __m512i b7 = _mm512_unpackhi_epi32(a[5], a[7]);
    v[0] = _mm512_unpacklo_epi64(b0, b4);
    v[1] = _mm512_unpackhi_epi64(b0, b4);
    v[2] = _mm512_unpacklo_epi64(b1, b5);
    v[3] = _mm512_unpackhi_epi64(b1, b5);
    v[4] = _mm512_unpacklo_epi64(b2, b6);
    v[5] = _mm512_unpackhi_epi64(b2, b6);
    v[6] = _mm512_unpacklo_epi64(b3, b7);
    v[7] = _mm512_unpackhi_epi64(b3, b7);
}

LINEJPEG_TARGET_AVX512 inline void Transpose8x8(__m512i v[8]) {
    __m512i a[8];
    for (int j = 0; j < 4; ++j) {
        a[2 * j] = _mm512_unpacklo_epi16(v[2 * j], v[2 * j + 1]);
        a[2 * j + 1] = _mm512_unpackhi_epi16(v[2 * j], v[2 * j + 1]);
    }
    Transpose8x8Interleaved(a, v);
}

LINEJPEG_TARGET_AVX512 inline __m512i InterleaveRowOutputs(const __m512i a, const __m512i b) {
    return _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi32(a, kRowShift),
                                   _mm512_slli_epi32(b, 16 - kRowShift));
}

// Rows k and 7 - k of the four blocks: packed with the unsigned saturation that is the
// range limit's clamp, 32 bytes per row.
LINEJPEG_TARGET_AVX512 inline void StoreRowPair(const __m512i rowK, const __m512i row7k,
                                                uint8_t* outK, uint8_t* out7k) {
    // Per quarter: row k's 8 samples, then row 7 - k's; the permute gathers the four
    // blocks' row k in the low 256 bits.
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    const __m512i packed = _mm512_permutexvar_epi64(order, _mm512_packus_epi16(rowK, row7k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(outK), _mm512_castsi512_si256(packed));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out7k), _mm512_extracti64x4_epi64(packed, 1));
}

LINEJPEG_TARGET_AVX512 inline __m512i ColumnRow(Wide v) {
    return _mm512_packs_epi32(_mm512_srai_epi32(v.lo, kColumnShift),
                              _mm512_srai_epi32(v.hi, kColumnShift));
}

// Blocks b .. b + 3 in, samples out at rows[m] + column .. + 31.
LINEJPEG_TARGET_AVX512 inline void TransformBlockQuad(const CoefBlock* blocks, SampleRow* rows,
                                                      int32_t column) {
    const KernelConstants& c = Constants();
    __m512i v[8];
    for (int m = 0; m < 8; ++m) {
        const auto row = [&](int j) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[j].coef + 8 * m));
        };
        const __m512i low = _mm512_inserti32x4(_mm512_castsi128_si512(row(0)), row(1), 1);
        v[m] = _mm512_inserti32x4(_mm512_inserti32x4(low, row(2), 2), row(3), 3);
    }
    Transpose8x8(v);

    __m512i a[8];
    Wide held[2];
    Pass(c, Load(c.rowRound), v, [&](int k, Wide sum, Wide diff) LINEJPEG_TARGET_AVX512 {
        if (k % 2 == 0) {
            held[0] = sum;
            held[1] = diff;
            return;
        }
        a[k - 1] = InterleaveRowOutputs(held[0].lo, sum.lo);
        a[k] = InterleaveRowOutputs(held[0].hi, sum.hi);
        a[7 - k] = InterleaveRowOutputs(diff.lo, held[1].lo);
        a[8 - k] = InterleaveRowOutputs(diff.hi, held[1].hi);
    });
    Transpose8x8Interleaved(a, v);

    Pass(c, Load(c.columnRound), v, [&](int k, Wide sum, Wide diff) LINEJPEG_TARGET_AVX512 {
        StoreRowPair(ColumnRow(sum), ColumnRow(diff), rows[k] + column, rows[7 - k] + column);
    });
}

// Whether any of the four blocks has a coefficient outside its top-left 4 x 4.
LINEJPEG_TARGET_AVX512 inline bool AnyBeyond4x4(const CoefBlock* blocks) {
    // Columns 4..7 of rows 0..3; rows 4..7 are tested whole.
    const __m512i right = _mm512_setr_epi64(0, -1, 0, -1, 0, -1, 0, -1);
    __m512i outside = _mm512_setzero_si512();
    for (int j = 0; j < 4; ++j) {
        const auto* p = reinterpret_cast<const __m512i*>(blocks[j].coef);
        outside = _mm512_ternarylogic_epi64(outside, _mm512_loadu_si512(p), right, 0xF8);
        outside = _mm512_or_si512(outside, _mm512_loadu_si512(p + 1));
    }
    return _mm512_test_epi64_mask(outside, outside) != 0;
}

template <typename Block>
LINEJPEG_TARGET_AVX512 inline void BlockRowAvx512(Block* blocks, int32_t count, int16_t* ws,
                                                  const uint8_t* rangeLimit, SampleRow* rows) {
    constexpr bool kClear = !std::is_const_v<Block>;
    int32_t b = 0;
    int32_t rest = 0;  // blocks from `rest` on not yet transformed
    for (; b + 3 < count; b += 4) {
        if (!AnyBeyond4x4(blocks + b)) continue;
        if (rest < b) {
            // The groups before this one are cheaper blocks: the AVX2 kernel's.
            SampleRow shifted[8];
            for (int m = 0; m < 8; ++m) shifted[m] = rows[m] + 8 * rest;
            if constexpr (kClear) {
                InverseDctBlockRowClearAvx2(blocks + rest, b - rest, ws, rangeLimit, shifted);
            } else {
                InverseDctBlockRowAvx2(blocks + rest, b - rest, ws, rangeLimit, shifted);
            }
        }
        TransformBlockQuad(blocks + b, rows, 8 * b);
        if constexpr (kClear) {
            auto* p = reinterpret_cast<__m512i*>(blocks[b].coef);
            for (int k = 0; k < 8; ++k) _mm512_storeu_si512(p + k, _mm512_setzero_si512());
        }
        rest = b + 4;
    }
    if (rest < count) {
        SampleRow shifted[8];
        for (int m = 0; m < 8; ++m) shifted[m] = rows[m] + 8 * rest;
        if constexpr (kClear) {
            InverseDctBlockRowClearAvx2(blocks + rest, count - rest, ws, rangeLimit, shifted);
        } else {
            InverseDctBlockRowAvx2(blocks + rest, count - rest, ws, rangeLimit, shifted);
        }
    }
}

}  // namespace

LINEJPEG_TARGET_AVX512 void InverseDctBlockRowAvx512(const CoefBlock* blocks, int32_t count,
                                                     int16_t* ws, const uint8_t* rangeLimit,
                                                     SampleRow* rows) {
    BlockRowAvx512(blocks, count, ws, rangeLimit, rows);
}

LINEJPEG_TARGET_AVX512 void InverseDctBlockRowClearAvx512(CoefBlock* blocks, int32_t count,
                                                          int16_t* ws, const uint8_t* rangeLimit,
                                                          SampleRow* rows) {
    BlockRowAvx512(blocks, count, ws, rangeLimit, rows);
}

}  // namespace linejpeg

#pragma GCC diagnostic pop

#endif  // LINEJPEG_HAVE_AVX512

namespace linejpeg {

void InstallInverseDctAvx512(DecoderKernels& k) {
#if LINEJPEG_HAVE_AVX512
    k.inverseDctBlockRow = InverseDctBlockRowAvx512;
    k.inverseDctBlockRowClear = InverseDctBlockRowClearAvx512;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
