// YCbCr to RGB with AVX-512: the step of color_convert_inl.h on sixty-four pixels, one
// group of sixteen in each 128-bit quarter, for the plain converter and the converter
// from chroma sums rows alike; the channels put in R, G, B order as color_convert_avx2.cpp
// does in each half. The last pixels of a line, fewer than 64, go to the AVX2 converter.
// Compiled with the AVX-512 target attribute and installed only where the CPU and the
// operating system offer AVX512F and AVX512BW.
#include "codec/decode/decode_internal.h"
#include "codec/simd_avx512.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX512

#define LINEJPEG_KERNEL_TARGET LINEJPEG_TARGET_AVX512
#include "codec/decode/color_convert_inl.h"

namespace linejpeg {
namespace {

// The lane operations of color_convert_inl.h's step on 64 pixels.
struct Avx512Ops {
    using V = __m512i;
    LINEJPEG_TARGET_AVX512 static V Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
    LINEJPEG_TARGET_AVX512 static V Set16(int v) {
        return _mm512_set1_epi16(static_cast<int16_t>(v));
    }
    LINEJPEG_TARGET_AVX512 static V Set32(int32_t v) { return _mm512_set1_epi32(v); }
    LINEJPEG_TARGET_AVX512 static V Add16(V a, V b) { return _mm512_add_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Sub16(V a, V b) { return _mm512_sub_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Mullo16(V a, V b) { return _mm512_mullo_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Mulhrs16(V a, V b) { return _mm512_mulhrs_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Srai16(V a, int n) {
        return _mm512_srai_epi16(a, static_cast<unsigned>(n));
    }
    LINEJPEG_TARGET_AVX512 static V Srli16(V a, int n) {
        return _mm512_srli_epi16(a, static_cast<unsigned>(n));
    }
    LINEJPEG_TARGET_AVX512 static V And(V a, V b) { return _mm512_and_si512(a, b); }
    LINEJPEG_TARGET_AVX512 static V Or(V a, V b) { return _mm512_or_si512(a, b); }
    LINEJPEG_TARGET_AVX512 static V Unpacklo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Unpackhi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Madd(V a, V b) { return _mm512_madd_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Maddubs(V a, V b) { return _mm512_maddubs_epi16(a, b); }
    LINEJPEG_TARGET_AVX512 static V Add32(V a, V b) { return _mm512_add_epi32(a, b); }
    LINEJPEG_TARGET_AVX512 static V Srai32(V a, int n) {
        return _mm512_srai_epi32(a, static_cast<unsigned>(n));
    }
    LINEJPEG_TARGET_AVX512 static V Packs32(V a, V b) { return _mm512_packs_epi32(a, b); }
    LINEJPEG_TARGET_AVX512 static V Packus16(V a, V b) { return _mm512_packus_epi16(a, b); }
};

using Ycc = YccStep<Avx512Ops>;
using Channels = Ycc::Channels;

constexpr SpreadMasks<64> kSpread = MakeSpreadMasks<64>();

// Positions i of each quarter with i % 3 == residue, as a blend mask.
constexpr uint64_t PositionsMask(int residue) {
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) {
        if ((i % 16) % 3 == residue) m |= uint64_t{1} << i;
    }
    return m;
}

// The 192 bytes R, G, B of the step's 64 pixels to out. Quarter q's pieces go to bytes
// 48 q .. 48 q + 47: the three stores take the quarters (0 of piece 0, 1, 2 and 1 of piece
// 0), (1 of piece 1, 2, then 2 of piece 0, 1) and (2 of piece 2, 3 of piece 0, 1, 2).
LINEJPEG_TARGET_AVX512 inline void StoreRgb(const Channels& c, uint8_t* out) {
    const __m512i r = _mm512_shuffle_epi8(c.r, _mm512_load_si512(kSpread.bytes[0]));
    const __m512i g = _mm512_shuffle_epi8(c.g, _mm512_load_si512(kSpread.bytes[1]));
    const __m512i b = _mm512_shuffle_epi8(c.b, _mm512_load_si512(kSpread.bytes[2]));
    constexpr __mmask64 kAt1 = PositionsMask(1);
    constexpr __mmask64 kAt2 = PositionsMask(2);
    const __m512i piece0 = _mm512_mask_blend_epi8(kAt2, _mm512_mask_blend_epi8(kAt1, r, g), b);
    const __m512i piece1 = _mm512_mask_blend_epi8(kAt2, _mm512_mask_blend_epi8(kAt1, g, b), r);
    const __m512i piece2 = _mm512_mask_blend_epi8(kAt2, _mm512_mask_blend_epi8(kAt1, b, r), g);
    // Quadword indexes: 0..7 the first table, 8..15 the second; quarter q of a piece is
    // quadwords 2 q and 2 q + 1.
    const __m512i out0 = _mm512_mask_permutexvar_epi64(
        _mm512_permutex2var_epi64(piece0, _mm512_setr_epi64(0, 1, 8, 9, 0, 0, 2, 3), piece1), 0x30,
        _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 0, 0), piece2);
    const __m512i out1 = _mm512_mask_permutexvar_epi64(
        _mm512_permutex2var_epi64(piece1, _mm512_setr_epi64(2, 3, 0, 0, 12, 13, 4, 5), piece0),
        0x0C, _mm512_setr_epi64(0, 0, 2, 3, 0, 0, 0, 0), piece2);
    const __m512i out2 = _mm512_mask_permutexvar_epi64(
        _mm512_permutex2var_epi64(piece2, _mm512_setr_epi64(4, 5, 14, 15, 0, 0, 6, 7), piece0),
        0x30, _mm512_setr_epi64(0, 0, 0, 0, 6, 7, 0, 0), piece1);
    _mm512_storeu_si512(out, out0);
    _mm512_storeu_si512(out + 64, out1);
    _mm512_storeu_si512(out + 128, out2);
}

// Pixels j .. j + 63 of the line, j even (a sums row holds pixel pair k at byte 2 k), and
// then the last pixels through the AVX2 converter, on rows and a line shifted to them.
template <bool kSums>
LINEJPEG_TARGET_AVX512 inline void ConvertLine(const DecompressState& state, int32_t row,
                                               int32_t count, SampleArray const* rows,
                                               uint8_t* line) {
    SampleRow yRow = rows[0][row];
    SampleRow cbRow = rows[1][row];
    SampleRow crRow = rows[2][row];
    int32_t j = 0;
    for (; j + 64 <= count; j += 64) {
        StoreRgb(Ycc::Pixels<kSums>(yRow + j, cbRow + j, crRow + j), line + 3 * j);
    }
    if (j == count) return;
    SampleRow rest[3] = {yRow + j, cbRow + j, crRow + j};
    const SampleArray restRows[3] = {&rest[0], &rest[1], &rest[2]};
    if constexpr (kSums) {
        ConvertYCbCrSumsRowAvx2(state, 0, count - j, restRows, line + 3 * j);
    } else {
        ConvertYCbCrRowAvx2(state, 0, count - j, restRows, line + 3 * j);
    }
}

}  // namespace

LINEJPEG_TARGET_AVX512 void ConvertYCbCrRowAvx512(const DecompressState& state, int32_t row,
                                                  int32_t count, SampleArray const* rows,
                                                  uint8_t* line) {
    ConvertLine<false>(state, row, count, rows, line);
}

LINEJPEG_TARGET_AVX512 void ConvertYCbCrSumsRowAvx512(const DecompressState& state, int32_t row,
                                                      int32_t count, SampleArray const* rows,
                                                      uint8_t* line) {
    ConvertLine<true>(state, row, count, rows, line);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX512

namespace linejpeg {

void InstallColorConvertAvx512(DecoderKernels& k) {
#if LINEJPEG_HAVE_AVX512
    k.convertYCbCrRow = ConvertYCbCrRowAvx512;
    k.convertYCbCrSumsRow = ConvertYCbCrSumsRowAvx512;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
