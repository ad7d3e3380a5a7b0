// AVX2 helpers shared by the decoder's and the encoder's two-block transforms.
#pragma once

#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2
#include <immintrin.h>

namespace linejpeg {

// Transposes two 8 x 8 blocks of 16-bit values at once, one in each 128-bit half, held one
// row per register, in place: lane r of v[j] becomes lane j of v[r] in each half (AVX2's
// unpacks work within the halves).
LINEJPEG_TARGET_AVX2 inline void Transpose8x8(__m256i v[8]) {
    const __m256i a0 = _mm256_unpacklo_epi16(v[0], v[1]);
    const __m256i a1 = _mm256_unpackhi_epi16(v[0], v[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(v[2], v[3]);
    const __m256i a3 = _mm256_unpackhi_epi16(v[2], v[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(v[4], v[5]);
    const __m256i a5 = _mm256_unpackhi_epi16(v[4], v[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(v[6], v[7]);
    const __m256i a7 = _mm256_unpackhi_epi16(v[6], v[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2);
    const __m256i b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3);
    const __m256i b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6);
    const __m256i b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7);
    const __m256i b7 = _mm256_unpackhi_epi32(a5, a7);
    v[0] = _mm256_unpacklo_epi64(b0, b4);
    v[1] = _mm256_unpackhi_epi64(b0, b4);
    v[2] = _mm256_unpacklo_epi64(b1, b5);
    v[3] = _mm256_unpackhi_epi64(b1, b5);
    v[4] = _mm256_unpacklo_epi64(b2, b6);
    v[5] = _mm256_unpackhi_epi64(b2, b6);
    v[6] = _mm256_unpacklo_epi64(b3, b7);
    v[7] = _mm256_unpackhi_epi64(b3, b7);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2
