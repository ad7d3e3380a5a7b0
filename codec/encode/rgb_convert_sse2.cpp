// RGB to YCbCr with SSE2: eight pixels per step, each sum the same integer as the entries
// of RgbYccTable add up (ConvertRgbPixel, encode_internal.h), so the samples are the same
// bit for bit.
#include "codec/encode/encode_internal.h"
#include "driver/driver.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_SSE2

#include <emmintrin.h>

namespace linejpeg {

namespace {

inline __m128i Pair(int16_t a, int16_t b) {
    return _mm_set_epi16(b, a, b, a, b, a, b, a);
}

// (x, y) lane pairs times (ka, kb), eight 32-bit sums, shifted right by 16 and narrowed.
inline __m128i Weigh(__m128i x0, __m128i y0, __m128i k0, __m128i x1, __m128i y1, __m128i k1) {
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x0, y0), k0),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(x1, y1), k1));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x0, y0), k0),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(x1, y1), k1));
    return _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
}

}  // namespace

// The weights that do not fit 16 bits are split: 38,470 g = 19,235 (2g), 32,768 b = 16,384
// (2b), and the offsets ride on a constant lane: 32,768 = 16,384 x 2, 128 x 65,536 =
// 16,384 x 512. Every sum lies in 0 .. 2^24, so the logical shift is the arithmetic one.
void ConvertRgbRowSse2(DriverContext& ctx, CompressState& state, int32_t row, SampleArray* planes) {
    const uint8_t* in = ctx.callerLine;
    uint8_t* y = planes[0][row];
    uint8_t* cb = planes[1][row];
    uint8_t* cr = planes[2][row];
    const int32_t width = state.imageWidth;
    int32_t x = 0;
    const __m128i two = _mm_set1_epi16(2);
    const __m128i c512 = _mm_set1_epi16(512);
    const __m128i kYRg = Pair(kYFromR, kYFromG / 2), kYB = Pair(kYFromB, kColorHalf / 2);
    const __m128i kCbRg = Pair(kCbFromR, kCbFromG), kHalfHalf = Pair(kCbFromB / 2, kCbFromB / 2);
    const __m128i kCrGb = Pair(kCrFromG, kCrFromB);
    for (; x + 8 <= width; x += 8) {
        const uint8_t* p = in + 3 * x;
        const __m128i r = _mm_setr_epi16(p[0], p[3], p[6], p[9], p[12], p[15], p[18], p[21]);
        const __m128i g = _mm_setr_epi16(p[1], p[4], p[7], p[10], p[13], p[16], p[19], p[22]);
        const __m128i b = _mm_setr_epi16(p[2], p[5], p[8], p[11], p[14], p[17], p[20], p[23]);
        const __m128i g2 = _mm_add_epi16(g, g);
        const __m128i b2 = _mm_add_epi16(b, b);
        const __m128i r2 = _mm_add_epi16(r, r);
        const __m128i vy = Weigh(r, g2, kYRg, b, two, kYB);
        const __m128i vcb = Weigh(r, g, kCbRg, b2, c512, kHalfHalf);
        const __m128i vcr = Weigh(r2, c512, kHalfHalf, g, b, kCrGb);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(vy, vy));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x), _mm_packus_epi16(vcb, vcb));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x), _mm_packus_epi16(vcr, vcr));
    }
    for (; x < width; ++x) ConvertRgbPixel(in + 3 * x, y + x, cb + x, cr + x);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_SSE2

namespace linejpeg {

void InstallRgbConvertSse2(EncoderKernels& k) {
#if LINEJPEG_HAVE_SSE2
    k.convertRgbRow = ConvertRgbRowSse2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
