// Inverse DCT and sample output with AVX-512: the full kernel (idct_full_inl.h) on four
// blocks at once, one block in each 128-bit quarter of a register (the unpack steps of the
// transpose and the packs work within the quarters, as AVX2's do within halves). With 32
// registers the whole transform stays in registers. A group of four in which some block
// has coefficients outside the top-left 4 x 4 takes this kernel; any other group, and the
// last blocks of a row, go to the AVX2 kernel, whose cheaper paths suit them.
#include <type_traits>

#include "codec/decode/decode_internal.h"
#include "codec/fixed_point.h"
#include "codec/simd_avx512.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX512

#define LINEJPEG_KERNEL_TARGET LINEJPEG_TARGET_AVX512
#include "codec/decode/idct_full_inl.h"

namespace linejpeg {
namespace {

constexpr FullPassConstants<64> kKernelConstants{};

// The lane operations of the full transform (idct_full_inl.h) on four blocks. AVX-512
// compares give mask registers; Equal16 turns them back into vector masks, which the
// pass adds to its constants.
struct Avx512Ops {
    using V = __m512i;
    LINEJPEG_TARGET_AVX512 static V Load(const KernelLanes<64>& l) {
        return _mm512_load_si512(l.v);
    }
    LINEJPEG_TARGET_AVX512 static V Zero() { return _mm512_setzero_si512(); }
    LINEJPEG_TARGET_AVX512 static V Equal16(V a, V b) {
        return _mm512_movm_epi16(_mm512_cmpeq_epi16_mask(a, b));
    }
    LINEJPEG_TARGET_AVX512 static V Add16(V a, V b) { return _mm512_add_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Sub16(V a, V b) { return _mm512_sub_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V And(V a, V b) { return _mm512_and_si512(a, b); }
    LINEJPEG_TARGET_AVX512 static V AndNot(V a, V b) { return _mm512_andnot_si512(a, b); }
    LINEJPEG_TARGET_AVX512 static V Or(V a, V b) { return _mm512_or_si512(a, b); }
    LINEJPEG_TARGET_AVX512 static V Unpacklo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Unpackhi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Madd(V a, V b) { return _mm512_madd_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Add32(V a, V b) { return _mm512_add_epi32(a, b); }
    LINEJPEG_TARGET_AVX512 static V Sub32(V a, V b) { return _mm512_sub_epi32(a, b); }
    LINEJPEG_TARGET_AVX512 static void Transpose8x8(V v[8]) { linejpeg::Transpose8x8(v); }
    LINEJPEG_TARGET_AVX512 static void Transpose8x8Interleaved(const V a[8], V v[8]) {
        linejpeg::Transpose8x8Interleaved(a, v);
    }

    // idct_avx2.cpp's InterleaveRowOutputs, with a mask register for the blend.
    LINEJPEG_TARGET_AVX512 static V InterleaveRowOutputs(V a, V b) {
        return _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi32(a, kRowShift),
                                       _mm512_slli_epi32(b, 16 - kRowShift));
    }

    LINEJPEG_TARGET_AVX512 static V ColumnRow(V lo, V hi) {
        return _mm512_packs_epi32(_mm512_srai_epi32(lo, kColumnShift),
                                  _mm512_srai_epi32(hi, kColumnShift));
    }

    // Rows k and 7 - k of the four blocks, packed with the unsigned saturation that is the
    // range limit's clamp, 32 bytes per row. Per quarter the pack gives row k's 8 samples,
    // then row 7 - k's; the permute gathers the four blocks' row k in the low 256 bits.
    LINEJPEG_TARGET_AVX512 static void StoreRowPair(V rowK, V row7k, uint8_t* outK,
                                                    uint8_t* out7k) {
        const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
        const __m512i packed = _mm512_permutexvar_epi64(order, _mm512_packus_epi16(rowK, row7k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outK), _mm512_castsi512_si256(packed));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out7k),
                            _mm512_extracti64x4_epi64(packed, 1));
    }
};

// Blocks b .. b + 3 in, samples out at rows[m] + column .. + 31.
LINEJPEG_TARGET_AVX512 inline void TransformBlockQuad(const CoefBlock* blocks, SampleRow* rows,
                                                      int32_t column) {
    __m512i v[8];
    for (int m = 0; m < 8; ++m) {
        const auto row = [&](int j) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[j].coef + 8 * m));
        };
        const __m512i low = _mm512_inserti32x4(_mm512_castsi128_si512(row(0)), row(1), 1);
        v[m] = _mm512_inserti32x4(_mm512_inserti32x4(low, row(2), 2), row(3), 3);
    }
    FullIdct<Avx512Ops>::Transform(Opaque(kKernelConstants), v, rows, column);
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

// Blocks [from, to) of the row through the AVX2 kernel (or its clearing twin).
template <typename Block>
LINEJPEG_TARGET_AVX512 inline void BlocksByAvx2(Block* blocks, int32_t from, int32_t to,
                                                int16_t* ws, const uint8_t* rangeLimit,
                                                SampleRow* rows) {
    if (from == to) return;
    SampleRow shifted[8];
    for (int m = 0; m < 8; ++m) shifted[m] = rows[m] + 8 * from;
    if constexpr (std::is_const_v<Block>) {
        InverseDctBlockRowAvx2(blocks + from, to - from, ws, rangeLimit, shifted);
    } else {
        InverseDctBlockRowClearAvx2(blocks + from, to - from, ws, rangeLimit, shifted);
    }
}

template <typename Block>
LINEJPEG_TARGET_AVX512 inline void BlockRowAvx512(Block* blocks, int32_t count, int16_t* ws,
                                                  const uint8_t* rangeLimit, SampleRow* rows) {
    int32_t rest = 0;  // blocks from `rest` on not yet transformed
    for (int32_t b = 0; b + 3 < count; b += 4) {
        if (!AnyBeyond4x4(blocks + b)) continue;
        // The groups before this one are cheaper blocks: the AVX2 kernel's.
        BlocksByAvx2(blocks, rest, b, ws, rangeLimit, rows);
        TransformBlockQuad(blocks + b, rows, 8 * b);
        if constexpr (!std::is_const_v<Block>) {
            auto* p = reinterpret_cast<__m512i*>(blocks[b].coef);
            for (int k = 0; k < 8; ++k) _mm512_storeu_si512(p + k, _mm512_setzero_si512());
        }
        rest = b + 4;
    }
    BlocksByAvx2(blocks, rest, count, ws, rangeLimit, rows);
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
