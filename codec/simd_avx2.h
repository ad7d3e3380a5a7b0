// AVX2 helpers shared by the decoder's and the encoder's two-block transforms.
#pragma once

#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2
#include <immintrin.h>

namespace linejpeg {

// The last two steps of Transpose8x8, for callers that form its first step themselves:
// a[2j] holds the 16-bit lanes 0..3 of rows 2j and 2j + 1 interleaved (unpacklo_epi16),
// a[2j + 1] their lanes 4..7 (unpackhi_epi16). v[r] receives lane r of every row.
LINEJPEG_TARGET_AVX2 inline void Transpose8x8Interleaved(const __m256i a[8], __m256i v[8]) {
    const __m256i b0 = _mm256_unpacklo_epi32(a[0], a[2]);
    const __m256i b1 = _mm256_unpackhi_epi32(a[0], a[2]);
    const __m256i b2 = _mm256_unpacklo_epi32(a[1], a[3]);
    const __m256i b3 = _mm256_unpackhi_epi32(a[1], a[3]);
    const __m256i b4 = _mm256_unpacklo_epi32(a[4], a[6]);
    const __m256i b5 = _mm256_unpackhi_epi32(a[4], a[6]);
    const __m256i b6 = _mm256_unpacklo_epi32(a[5], a[7]);
    const __m256i b7 = _mm256_unpackhi_epi32(a[5], a[7]);
    v[0] = _mm256_unpacklo_epi64(b0, b4);
    v[1] = _mm256_unpackhi_epi64(b0, b4);
    v[2] = _mm256_unpacklo_epi64(b1, b5);
    v[3] = _mm256_unpackhi_epi64(b1, b5);
    v[4] = _mm256_unpacklo_epi64(b2, b6);
    v[5] = _mm256_unpackhi_epi64(b2, b6);
    v[6] = _mm256_unpacklo_epi64(b3, b7);
    v[7] = _mm256_unpackhi_epi64(b3, b7);
}

// Transposes two 8 x 8 blocks of 16-bit values at once, one in each 128-bit half, held one
// row per register, in place: lane r of v[j] becomes lane j of v[r] in each half (AVX2's
// unpacks work within the halves).
LINEJPEG_TARGET_AVX2 inline void Transpose8x8(__m256i v[8]) {
    __m256i a[8];
    for (int j = 0; j < 4; ++j) {
        a[2 * j] = _mm256_unpacklo_epi16(v[2 * j], v[2 * j + 1]);
        a[2 * j + 1] = _mm256_unpackhi_epi16(v[2 * j], v[2 * j + 1]);
    }
    Transpose8x8Interleaved(a, v);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2
