// RGB to YCbCr with AVX-512: the sums of rgb_convert_avx2.cpp on sixty-four pixels per
// step, the three 16-byte parts of pixels 16 q .. 16 q + 15 in quarter q of three
// registers, so that the in-quarter shuffles, unpacks and packs keep each quarter's pixels
// together and in order. The last pixels of a row, fewer than 64, go through the AVX2
// conversion. Compiled with the AVX-512 target attribute and installed only where the CPU
// and the operating system offer AVX512F and AVX512BW.
#include "codec/encode/encode_internal.h"
#include "codec/simd_avx512.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX512

#include "driver/driver.h"

namespace linejpeg {
namespace {

LINEJPEG_TARGET_AVX512 inline __m512i Pair(int32_t a, int32_t b) {
    return _mm512_set1_epi32(static_cast<int32_t>(
        (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) | static_cast<uint16_t>(a)));
}

// (x, y) lane pairs times (ka, kb), thirty-two 32-bit sums, shifted right by 16 and narrowed
// (rgb_convert_avx2.cpp's Weigh).
LINEJPEG_TARGET_AVX512 inline __m512i Weigh(__m512i x0, __m512i y0, __m512i k0, __m512i x1,
                                            __m512i y1, __m512i k1) {
    const __m512i lo = _mm512_add_epi32(_mm512_madd_epi16(_mm512_unpacklo_epi16(x0, y0), k0),
                                        _mm512_madd_epi16(_mm512_unpacklo_epi16(x1, y1), k1));
    const __m512i hi = _mm512_add_epi32(_mm512_madd_epi16(_mm512_unpackhi_epi16(x0, y0), k0),
                                        _mm512_madd_epi16(_mm512_unpackhi_epi16(x1, y1), k1));
    return _mm512_packs_epi32(_mm512_srli_epi32(lo, 16), _mm512_srli_epi32(hi, 16));
}

// Byte k of each quarter's shuffle picks source byte 3 k + channel - 16 part of the
// quarter (-128: none), for the parts 0..2 of its 48 bytes.
struct alignas(64) ChannelMasks {
    int8_t bytes[3][3][64];
};
constexpr ChannelMasks MakeChannelMasks() {
    ChannelMasks m{};
    for (int channel = 0; channel < 3; ++channel) {
        for (int part = 0; part < 3; ++part) {
            for (int i = 0; i < 64; ++i) {
                const int source = 3 * (i % 16) + channel - 16 * part;
                m.bytes[channel][part][i] =
                    source >= 0 && source < 16 ? static_cast<int8_t>(source) : int8_t{-128};
            }
        }
    }
    return m;
}
constexpr ChannelMasks kChannelMasks = MakeChannelMasks();

}  // namespace

LINEJPEG_TARGET_AVX512 void ConvertRgbRowAvx512(DriverContext& ctx, CompressState& state,
                                                int32_t row, SampleArray* planes) {
    const uint8_t* in = ctx.callerLine;
    uint8_t* y = planes[0][row];
    uint8_t* cb = planes[1][row];
    uint8_t* cr = planes[2][row];
    const int32_t width = state.imageWidth;
    const __m512i two = _mm512_set1_epi16(2);
    const __m512i c512 = _mm512_set1_epi16(512);
    const __m512i kYRg = Pair(kYFromR, kYFromG / 2), kYB = Pair(kYFromB, kColorHalf / 2);
    const __m512i kCbRg = Pair(kCbFromR, kCbFromG), kHalfHalf = Pair(kCbFromB / 2, kCbFromB / 2);
    const __m512i kCrGb = Pair(kCrFromG, kCrFromB);
    const __m512i zero = _mm512_setzero_si512();
    int32_t x = 0;
    for (; x + 64 <= width; x += 64) {
        const uint8_t* p = in + 3 * x;
        const auto at = [p](int offset) LINEJPEG_TARGET_AVX512 {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
        };
        __m512i parts[3];
        for (int part = 0; part < 3; ++part) {
            const int o = 16 * part;
            const __m512i low = _mm512_inserti32x4(_mm512_castsi128_si512(at(o)), at(48 + o), 1);
            parts[part] =
                _mm512_inserti32x4(_mm512_inserti32x4(low, at(96 + o), 2), at(144 + o), 3);
        }
        __m512i bytes[3];
        for (int k = 0; k < 3; ++k) {
            const auto pick = [&](int part) LINEJPEG_TARGET_AVX512 {
                return _mm512_shuffle_epi8(parts[part],
                                           _mm512_load_si512(kChannelMasks.bytes[k][part]));
            };
            bytes[k] = _mm512_ternarylogic_epi64(pick(0), pick(1), pick(2), 0xFE);  // a | b | c
        }
        __m512i results[3][2];
        for (int half = 0; half < 2; ++half) {
            const auto widen = [&](__m512i v) LINEJPEG_TARGET_AVX512 {
                return half == 0 ? _mm512_unpacklo_epi8(v, zero) : _mm512_unpackhi_epi8(v, zero);
            };
            const __m512i r = widen(bytes[0]);
            const __m512i g = widen(bytes[1]);
            const __m512i bl = widen(bytes[2]);
            const __m512i g2 = _mm512_add_epi16(g, g);
            const __m512i b2 = _mm512_add_epi16(bl, bl);
            const __m512i r2 = _mm512_add_epi16(r, r);
            results[0][half] = Weigh(r, g2, kYRg, bl, two, kYB);
            results[1][half] = Weigh(r, g, kCbRg, b2, c512, kHalfHalf);
            results[2][half] = Weigh(r2, c512, kHalfHalf, g, bl, kCrGb);
        }
        uint8_t* outs[3] = {y + x, cb + x, cr + x};
        for (int k = 0; k < 3; ++k) {
            _mm512_storeu_si512(outs[k], _mm512_packus_epi16(results[k][0], results[k][1]));
        }
    }
    if (x < width) ConvertRgbPixelsAvx2(in + 3 * x, y + x, cb + x, cr + x, width - x);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX512

namespace linejpeg {

void InstallRgbConvertAvx512(EncoderKernels& k) {
#if LINEJPEG_HAVE_AVX512
    k.convertRgbRow = ConvertRgbRowAvx512;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
