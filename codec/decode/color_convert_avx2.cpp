// YCbCr to RGB with AVX2: the sums of color_convert_sse2.cpp on eight 32-bit lanes per
// step, and the three channels interleaved with byte shuffles, sixteen pixels per step.
//
// The integer values are those of the SSE2 form and so of the tables (see there for the
// split of the wide factors); the clamp by the unsigned pack is the clamp table's. Compiled
// with the AVX2 target attribute and installed only when the CPU reports AVX2; the last
// pixels of a line go through the scalar sums.
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include "codec/decode/decode_internal.h"

namespace linejpeg {
namespace {

#define LINEJPEG_AVX2 __attribute__((target("avx2")))

LINEJPEG_AVX2 inline __m256i Pair(int a, int b) {
    return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) |
                                                  (static_cast<uint32_t>(a) & 0xFFFF)));
}

struct Terms {
    __m256i r, g, b;
};

// The three chroma terms of eight pixels (cb, cr in 32-bit lanes, 0..255).
LINEJPEG_AVX2 inline Terms ChromaTerms(__m256i cb, __m256i cr) {
    const __m256i red =
        _mm256_add_epi32(_mm256_madd_epi16(cr, Pair(26346, 0)), _mm256_slli_epi32(cr, 16));
    const __m256i blue =
        _mm256_sub_epi32(_mm256_slli_epi32(cb, 17), _mm256_madd_epi16(cb, Pair(14942, 0)));
    const __m256i cbcr = _mm256_or_si256(cb, _mm256_slli_epi32(cr, 16));
    const __m256i green =
        _mm256_sub_epi32(_mm256_madd_epi16(cbcr, Pair(-22554, -14034)), _mm256_slli_epi32(cr, 15));
    return {_mm256_srai_epi32(_mm256_add_epi32(red, _mm256_set1_epi32(-11682187)), 16),
            _mm256_srai_epi32(_mm256_add_epi32(green, _mm256_set1_epi32(8875658)), 16),
            _mm256_srai_epi32(_mm256_add_epi32(blue, _mm256_set1_epi32(-14773807)), 16)};
}

// Y + term for sixteen pixels (terms of pixels 0..7 in lo, 8..15 in hi), clamped to bytes.
// The packs work within 128-bit halves; the permutations put the pixels back in order.
LINEJPEG_AVX2 inline __m128i Channel(__m256i y16, __m256i lo, __m256i hi) {
    const __m256i terms = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    const __m256i v = _mm256_add_epi16(y16, terms);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
}

// Byte k of output part `part` (bytes 16 part + k of 48) taken from channel `channel`:
// its pixel's index, or 0x80 (zero) where the byte belongs to another channel.
LINEJPEG_AVX2 inline __m128i InterleaveMask(int channel, int part) {
    alignas(16) int8_t m[16];
    for (int k = 0; k < 16; ++k) {
        const int o = 16 * part + k;
        m[k] = o % 3 == channel ? static_cast<int8_t>(o / 3) : static_cast<int8_t>(-128);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

}  // namespace

LINEJPEG_AVX2 void ConvertYCbCrRowAvx2(const DecompressState& state, int32_t row, int32_t count,
                                       SampleArray const* rows, uint8_t* line) {
    const uint8_t* yRow = rows[0][row];
    const uint8_t* cbRow = rows[1][row];
    const uint8_t* crRow = rows[2][row];
    __m128i masks[3][3];
    for (int c = 0; c < 3; ++c) {
        for (int part = 0; part < 3; ++part) masks[c][part] = InterleaveMask(c, part);
    }
    int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + j));
        const __m128i cb8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cbRow + j));
        const __m128i cr8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(crRow + j));
        const Terms lo = ChromaTerms(_mm256_cvtepu8_epi32(cb8), _mm256_cvtepu8_epi32(cr8));
        const Terms hi = ChromaTerms(_mm256_cvtepu8_epi32(_mm_srli_si128(cb8, 8)),
                                     _mm256_cvtepu8_epi32(_mm_srli_si128(cr8, 8)));
        const __m256i y16 = _mm256_cvtepu8_epi16(y8);
        const __m128i channel[3] = {Channel(y16, lo.r, hi.r), Channel(y16, lo.g, hi.g),
                                    Channel(y16, lo.b, hi.b)};
        uint8_t* out = line + 3 * j;
        for (int part = 0; part < 3; ++part) {
            const __m128i bytes =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(channel[0], masks[0][part]),
                                          _mm_shuffle_epi8(channel[1], masks[1][part])),
                             _mm_shuffle_epi8(channel[2], masks[2][part]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * part), bytes);
        }
    }
    const uint8_t* clamp = state.rangeLimit;
    for (; j < count; ++j) {
        const int32_t y = yRow[j];
        const int32_t cb = cbRow[j];
        const int32_t cr = crRow[j];
        uint8_t* out = line + 3 * j;
        out[0] = clamp[y + ((91882 * cr - 11682187) >> 16)];
        out[1] = clamp[y + ((8875658 - 22554 * cb - 46802 * cr) >> 16)];
        out[2] = clamp[y + ((116130 * cb - 14773807) >> 16)];
    }
}

}  // namespace linejpeg

#endif
