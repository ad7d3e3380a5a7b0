// RGB to YCbCr with AVX2: ConvertRgbRowSse2's sums on thirty-two pixels per step (then
// sixteen), the pixels taken apart with byte shuffles instead of gathered one sample at a
// time.
//
// The weights are those of the SSE2 form (38,470 g as 19,235 x 2g, 32,768 b as 16,384 x
// 2b, the offsets on a constant lane), so every sum is the same integer as the table's.
// Compiled with the AVX2 target attribute and installed only when the CPU reports AVX2;
// the last pixels of a row go through ConvertRgbPixel.
#include "codec/encode/encode_internal.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2

#include <immintrin.h>

#include "driver/driver.h"

namespace linejpeg {
namespace {

LINEJPEG_TARGET_AVX2 inline __m256i Pair(int16_t a, int16_t b) {
    return _mm256_set1_epi32(static_cast<int32_t>(
        (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) | static_cast<uint16_t>(a)));
}

// (x, y) lane pairs times (ka, kb), sixteen 32-bit sums, shifted right by 16 and narrowed.
// Unpacking and packing both work within 128-bit halves, so the order is kept.
LINEJPEG_TARGET_AVX2 inline __m256i Weigh(__m256i x0, __m256i y0, __m256i k0, __m256i x1,
                                          __m256i y1, __m256i k1) {
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(x0, y0), k0),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(x1, y1), k1));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(x0, y0), k0),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(x1, y1), k1));
    return _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
}

// Sixteen 16-bit values (0..255) to sixteen bytes in order.
LINEJPEG_TARGET_AVX2 inline void StoreBytes(__m256i v, uint8_t* out) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

// Byte k of the shuffle picks source byte 3 k + channel - 16 part (0x80: none), for the
// parts 0..2 of 48 bytes.
LINEJPEG_TARGET_AVX2 inline __m128i ChannelMask(int channel, int part) {
    alignas(16) int8_t m[16];
    for (int k = 0; k < 16; ++k) {
        const int source = 3 * k + channel - 16 * part;
        m[k] = source >= 0 && source < 16 ? static_cast<int8_t>(source) : static_cast<int8_t>(-128);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

}  // namespace

LINEJPEG_TARGET_AVX2 void ConvertRgbPixelsAvx2(const uint8_t* in, uint8_t* y, uint8_t* cb,
                                               uint8_t* cr, int32_t width) {
    __m128i masks[3][3];
    for (int c = 0; c < 3; ++c) {
        for (int part = 0; part < 3; ++part) masks[c][part] = ChannelMask(c, part);
    }
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i c512 = _mm256_set1_epi16(512);
    const __m256i kYRg = Pair(kYFromR, kYFromG / 2), kYB = Pair(kYFromB, kColorHalf / 2);
    const __m256i kCbRg = Pair(kCbFromR, kCbFromG), kHalfHalf = Pair(kCbFromB / 2, kCbFromB / 2);
    const __m256i kCrGb = Pair(kCrFromG, kCrFromB);
    int32_t x = 0;
    // Thirty-two pixels: the three 16-byte parts of pixels 0..15 in the low lanes and those
    // of pixels 16..31 in the high lanes, so that the in-lane shuffles, unpacks and packs
    // keep every lane's pixels together and in order.
    __m256i wideMasks[3][3];
    for (int c = 0; c < 3; ++c) {
        for (int part = 0; part < 3; ++part) {
            wideMasks[c][part] = _mm256_broadcastsi128_si256(masks[c][part]);
        }
    }
    const __m256i zero = _mm256_setzero_si256();
    for (; x + 32 <= width; x += 32) {
        const uint8_t* p = in + 3 * x;
        __m256i parts[3];
        for (int part = 0; part < 3; ++part) {
            parts[part] = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48 + 16 * part)), 1);
        }
        __m256i bytes[3];
        for (int k = 0; k < 3; ++k) {
            bytes[k] =
                _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(parts[0], wideMasks[k][0]),
                                                _mm256_shuffle_epi8(parts[1], wideMasks[k][1])),
                                _mm256_shuffle_epi8(parts[2], wideMasks[k][2]));
        }
        __m256i results[3][2];
        for (int half = 0; half < 2; ++half) {
            const __m256i r = half == 0 ? _mm256_unpacklo_epi8(bytes[0], zero)
                                        : _mm256_unpackhi_epi8(bytes[0], zero);
            const __m256i g = half == 0 ? _mm256_unpacklo_epi8(bytes[1], zero)
                                        : _mm256_unpackhi_epi8(bytes[1], zero);
            const __m256i bl = half == 0 ? _mm256_unpacklo_epi8(bytes[2], zero)
                                         : _mm256_unpackhi_epi8(bytes[2], zero);
            const __m256i g2 = _mm256_add_epi16(g, g);
            const __m256i b2 = _mm256_add_epi16(bl, bl);
            const __m256i r2 = _mm256_add_epi16(r, r);
            results[0][half] = Weigh(r, g2, kYRg, bl, two, kYB);
            results[1][half] = Weigh(r, g, kCbRg, b2, c512, kHalfHalf);
            results[2][half] = Weigh(r2, c512, kHalfHalf, g, bl, kCrGb);
        }
        uint8_t* outs[3] = {y + x, cb + x, cr + x};
        for (int k = 0; k < 3; ++k) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(outs[k]),
                                _mm256_packus_epi16(results[k][0], results[k][1]));
        }
    }
    for (; x + 16 <= width; x += 16) {
        const uint8_t* p = in + 3 * x;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        __m256i channel[3];
        for (int k = 0; k < 3; ++k) {
            const __m128i bytes = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(a, masks[k][0]), _mm_shuffle_epi8(b, masks[k][1])),
                _mm_shuffle_epi8(c, masks[k][2]));
            channel[k] = _mm256_cvtepu8_epi16(bytes);
        }
        const __m256i r = channel[0], g = channel[1], bl = channel[2];
        const __m256i g2 = _mm256_add_epi16(g, g);
        const __m256i b2 = _mm256_add_epi16(bl, bl);
        const __m256i r2 = _mm256_add_epi16(r, r);
        StoreBytes(Weigh(r, g2, kYRg, bl, two, kYB), y + x);
        StoreBytes(Weigh(r, g, kCbRg, b2, c512, kHalfHalf), cb + x);
        StoreBytes(Weigh(r2, c512, kHalfHalf, g, bl, kCrGb), cr + x);
    }
    for (; x < width; ++x) ConvertRgbPixel(in + 3 * x, y + x, cb + x, cr + x);
}

LINEJPEG_TARGET_AVX2 void ConvertRgbRowAvx2(DriverContext& ctx, CompressState& state, int32_t row,
                                            SampleArray* planes) {
    ConvertRgbPixelsAvx2(ctx.callerLine, planes[0][row], planes[1][row], planes[2][row],
                         state.imageWidth);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2

namespace linejpeg {

void InstallRgbConvertAvx2(EncoderKernels& k) {
#if LINEJPEG_HAVE_AVX2
    k.convertRgbRow = ConvertRgbRowAvx2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
