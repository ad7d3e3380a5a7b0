// AVX-512 helpers shared by the four-block kernels: the intrinsics, and the 8 x 8
// transposes of simd_avx2.h with one block in each 128-bit quarter of a register.
#pragma once

#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX512

// g++ 12 reports the deliberately undefined value of _mm512_undefined_epi32, through which
// some AVX-512 intrinsics pass, as used uninitialized once they are inlined; the warnings
// are located in the intrinsics' header, whose lines this silences.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace linejpeg {

// The last two steps of Transpose8x8, for callers that form its first step themselves
// (simd_avx2.h's Transpose8x8Interleaved, in each quarter).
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

// Transposes four 8 x 8 blocks of 16-bit values at once, one in each quarter, held one row
// per register, in place: lane r of v[j] becomes lane j of v[r] in each quarter.
LINEJPEG_TARGET_AVX512 inline void Transpose8x8(__m512i v[8]) {
    __m512i a[8];
    for (int j = 0; j < 4; ++j) {
        a[2 * j] = _mm512_unpacklo_epi16(v[2 * j], v[2 * j + 1]);
        a[2 * j + 1] = _mm512_unpackhi_epi16(v[2 * j], v[2 * j + 1]);
    }
    Transpose8x8Interleaved(a, v);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX512
