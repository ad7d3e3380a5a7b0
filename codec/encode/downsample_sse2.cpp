// The 2 x 2 downsampler with SSE2: eight outputs per step from sixteen columns of two rows,
// the plain rule (a + b + c + d + 2) >> 2 in 16-bit lanes, and the plain loop for the rest.
#include "codec/encode/encode_internal.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_SSE2

#include <emmintrin.h>

namespace linejpeg {

void DownsampleH2V2Sse2(const DownsampleGroup& g) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i bias = _mm_set1_epi16(2);
    const int32_t outWidth = g.outWidth;
    for (int32_t r = 0; r < g.outRows; ++r) {
        const uint8_t* top = g.in[2 * r];
        const uint8_t* bottom = g.in[2 * r + 1];
        uint8_t* o = g.out[r];
        int32_t c = 0;
        // Eight outputs read input columns 2c .. 2c + 15, all below 2 x outWidth.
        for (; c + 8 <= outWidth; c += 8) {
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 2 * c));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 2 * c));
            __m128i sum = _mm_add_epi16(_mm_and_si128(t, lowBytes), _mm_srli_epi16(t, 8));
            sum = _mm_add_epi16(sum, _mm_and_si128(b, lowBytes));
            sum = _mm_add_epi16(sum, _mm_srli_epi16(b, 8));
            sum = _mm_srli_epi16(_mm_add_epi16(sum, bias), 2);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + c), _mm_packus_epi16(sum, sum));
        }
        for (; c < outWidth; ++c) {
            const int sum = top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1];
            o[c] = static_cast<uint8_t>((sum + 2) >> 2);
        }
    }
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_SSE2

namespace linejpeg {

void InstallDownsampleSse2(EncoderKernels& k) {
#if LINEJPEG_HAVE_SSE2
    k.downsampleH2V2 = DownsampleH2V2Sse2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
