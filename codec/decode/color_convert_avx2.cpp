// YCbCr to RGB with AVX2, thirty-two pixels per step in 16-bit lanes (the step of
// color_convert_inl.h on two groups of sixteen, one in each 128-bit half); the three
// channels are put in R, G, B order with one byte shuffle each and two blends per 16
// output bytes.
//
// Compiled with the AVX2 target attribute and installed only when the CPU reports AVX2. A
// line of fewer than 32 pixels goes through the scalar sums; a longer line whose length is
// not a multiple of 32 ends with a step over its last 32 pixels (or 33, to start at an even
// pixel, the last then scalar), which writes some bytes a second time with the same values.
//
// Also the converter from chroma sums rows (decode_internal.h): the same step, with x of
// each chroma sample taken from two neighbouring sums instead of from a byte.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2

#include <immintrin.h>

#define LINEJPEG_KERNEL_TARGET LINEJPEG_TARGET_AVX2
#include "codec/decode/color_convert_inl.h"

namespace linejpeg {
namespace {

// The lane operations of color_convert_inl.h's step on 32 pixels.
struct Avx2Ops {
    using V = __m256i;
    LINEJPEG_TARGET_AVX2 static V Load(const uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    LINEJPEG_TARGET_AVX2 static V Set16(int v) {
        return _mm256_set1_epi16(static_cast<int16_t>(v));
    }
    LINEJPEG_TARGET_AVX2 static V Set32(int32_t v) { return _mm256_set1_epi32(v); }
    LINEJPEG_TARGET_AVX2 static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Mullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Mulhrs16(V a, V b) { return _mm256_mulhrs_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Srai16(V a, int n) { return _mm256_srai_epi16(a, n); }
    LINEJPEG_TARGET_AVX2 static V Srli16(V a, int n) { return _mm256_srli_epi16(a, n); }
    LINEJPEG_TARGET_AVX2 static V And(V a, V b) { return _mm256_and_si256(a, b); }
    LINEJPEG_TARGET_AVX2 static V Or(V a, V b) { return _mm256_or_si256(a, b); }
    LINEJPEG_TARGET_AVX2 static V Unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Maddubs(V a, V b) { return _mm256_maddubs_epi16(a, b); }
    LINEJPEG_TARGET_AVX2 static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
    LINEJPEG_TARGET_AVX2 static V Srai32(V a, int n) { return _mm256_srai_epi32(a, n); }
    LINEJPEG_TARGET_AVX2 static V Packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    LINEJPEG_TARGET_AVX2 static V Packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
};

using Ycc = YccStep<Avx2Ops>;
using Channels = Ycc::Channels;

constexpr SpreadMasks<32> kSpread = MakeSpreadMasks<32>();

// Positions i with i % 3 == 1 and == 2 (the blend selects by the top bit).
struct BlendMasks {
    int8_t bytes[2][32];
};
constexpr BlendMasks MakeBlendMasks() {
    BlendMasks m{};
    for (int i = 0; i < 32; ++i) {
        m.bytes[0][i] = static_cast<int8_t>((i % 16) % 3 == 1 ? -128 : 0);
        m.bytes[1][i] = static_cast<int8_t>((i % 16) % 3 == 2 ? -128 : 0);
    }
    return m;
}
alignas(32) constexpr BlendMasks kBlend = MakeBlendMasks();

LINEJPEG_TARGET_AVX2 inline __m256i Load32(const void* p) {
    return _mm256_load_si256(static_cast<const __m256i*>(p));
}

// The 96 bytes R, G, B of the step's 32 pixels to out.
LINEJPEG_TARGET_AVX2 inline void StoreRgb(const Channels& c, uint8_t* out) {
    const __m256i r = _mm256_shuffle_epi8(c.r, Load32(kSpread.bytes[0]));
    const __m256i g = _mm256_shuffle_epi8(c.g, Load32(kSpread.bytes[1]));
    const __m256i b = _mm256_shuffle_epi8(c.b, Load32(kSpread.bytes[2]));
    const __m256i at1 = Load32(kBlend.bytes[0]);
    const __m256i at2 = Load32(kBlend.bytes[1]);
    // Piece p takes channel (p + i) % 3 at position i.
    const __m256i piece0 = _mm256_blendv_epi8(_mm256_blendv_epi8(r, g, at1), b, at2);
    const __m256i piece1 = _mm256_blendv_epi8(_mm256_blendv_epi8(g, b, at1), r, at2);
    const __m256i piece2 = _mm256_blendv_epi8(_mm256_blendv_epi8(b, r, at1), g, at2);
    // The low halves are bytes 0..47 of the step, the high halves bytes 48..95.
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(piece0, piece1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(piece2, piece0, 0x30));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(piece1, piece2, 0x31));
}

// The chroma sample of pixel p from a sums row, by the scalar rule.
inline int32_t ChromaFromSums(const uint8_t* sums, int32_t p) {
    const auto at = [sums](int32_t index) {
        int16_t v;
        std::memcpy(&v, sums + 2 * index, sizeof v);
        return int32_t{v};
    };
    const int32_t k = p / 2;
    const int32_t middle = 3 * at(k + 1);
    const int32_t t = p % 2 == 0 ? at(k) + middle : middle + at(k + 2);
    return (t + 4 * kChromaSumsBias + 8) >> 4;
}

// One line from Y and chroma samples, or (kSums) from Y and chroma sums rows. Steps start
// at even pixels, as the sums need; a line of fewer than 32 pixels, and an odd last pixel
// after the last step, take the scalar rule.
template <bool kSums>
LINEJPEG_TARGET_AVX2 inline void ConvertLine(const DecompressState& state, int32_t row,
                                             int32_t count, SampleArray const* rows,
                                             uint8_t* line) {
    const uint8_t* yRow = rows[0][row];
    const uint8_t* cbRow = rows[1][row];
    const uint8_t* crRow = rows[2][row];
    const auto step = [&](int32_t j) LINEJPEG_TARGET_AVX2 {
        StoreRgb(Ycc::Pixels<kSums>(yRow + j, cbRow + j, crRow + j), line + 3 * j);
    };
    int32_t j = 0;
    if (count >= 32) {
        for (; j + 32 <= count; j += 32) step(j);
        if (j < count) {
            const int32_t last = (count - 32) & ~1;
            step(last);
            j = last + 32;
        }
    }
    for (; j < count; ++j) {
        if constexpr (kSums) {
            ConvertYCbCrPixel(state.rangeLimit, yRow[j], ChromaFromSums(cbRow, j),
                              ChromaFromSums(crRow, j), line + 3 * j);
        } else {
            ConvertYCbCrPixel(state.rangeLimit, yRow[j], cbRow[j], crRow[j], line + 3 * j);
        }
    }
}

}  // namespace

LINEJPEG_TARGET_AVX2 void ConvertYCbCrRowAvx2(const DecompressState& state, int32_t row,
                                              int32_t count, SampleArray const* rows,
                                              uint8_t* line) {
    ConvertLine<false>(state, row, count, rows, line);
}

LINEJPEG_TARGET_AVX2 void ConvertYCbCrSumsRowAvx2(const DecompressState& state, int32_t row,
                                                  int32_t count, SampleArray const* rows,
                                                  uint8_t* line) {
    ConvertLine<true>(state, row, count, rows, line);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2

namespace linejpeg {

void InstallColorConvertAvx2(DecoderKernels& k) {
#if LINEJPEG_HAVE_AVX2
    k.convertYCbCrRow = ConvertYCbCrRowAvx2;
    k.convertYCbCrSumsRow = ConvertYCbCrSumsRowAvx2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
