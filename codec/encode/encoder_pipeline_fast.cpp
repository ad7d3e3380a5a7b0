// Fast twins of the encoder's per-line and per-block steps: RGB conversion computed
// directly, the 2 x 2 downsampler in SSE2, and MCU assembly through the reciprocal
// quantiser. Each gives the bytes of its plain twin in encoder_pipeline.cpp.
#include "codec/encode/encode_internal.h"
#include "driver/driver.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace linejpeg {

namespace {

#if defined(__SSE2__)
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
#endif

}  // namespace

// The shared table holds c x i for each weight c (plus the offsets), so the sums below are
// the same integers the table lookups add up. In SSE2 the weights that do not fit 16 bits
// are split: 38,470 g = 19,235 (2g), 32,768 b = 16,384 (2b), and the offsets ride on a
// constant lane: 32,768 = 16,384 x 2, 128 x 65,536 = 16,384 x 512. Every sum lies in
// 0 .. 2^24, so the logical shift is the arithmetic one.
void ConvertRgbRowFast(DriverContext& ctx, CompressState& state, int32_t row, SampleArray* planes) {
    const uint8_t* in = ctx.callerLine;
    uint8_t* y = planes[0][row];
    uint8_t* cb = planes[1][row];
    uint8_t* cr = planes[2][row];
    const int32_t width = state.imageWidth;
    int32_t x = 0;
#if defined(__SSE2__)
    const __m128i two = _mm_set1_epi16(2);
    const __m128i c512 = _mm_set1_epi16(512);
    const __m128i kYRg = Pair(19595, 19235), kYB = Pair(7471, 16384);
    const __m128i kCbRg = Pair(-11059, -21709), kHalfHalf = Pair(16384, 16384);
    const __m128i kCrGb = Pair(-27439, -5329);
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
#endif
    for (; x < width; ++x) {
        const int32_t r = in[3 * x], g = in[3 * x + 1], b = in[3 * x + 2];
        y[x] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
        cb[x] = static_cast<uint8_t>((-11059 * r - 21709 * g + 32768 * b + (128 << 16)) >> 16);
        cr[x] = static_cast<uint8_t>((32768 * r - 27439 * g - 5329 * b + (128 << 16)) >> 16);
    }
}

void DownsampleH2V2Fast(const CompressState& state, int component, int32_t inWidth, int32_t inRows,
                        int32_t outWidth, int32_t outRows, const SampleRow* in, SampleRow* out) {
#if defined(__SSE2__)
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i bias = _mm_set1_epi16(2);
    for (int32_t r = 0; r < outRows; ++r) {
        const uint8_t* top = in[2 * r];
        const uint8_t* bottom = in[2 * r + 1];
        uint8_t* o = out[r];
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
#else
    DownsampleH2V2(state, component, inWidth, inRows, outWidth, outRows, in, out);
#endif
    (void)state;
    (void)component;
    (void)inWidth;
    (void)inRows;
}

void EncodeMcuRowsFast(DriverContext& ctx, CompressState& state, SampleArray* planes, int32_t count,
                       McuCoder coder) {
    CoefBlock* blocks = ctx.encoder.mcuBlocks;
    for (int32_t m = 0; m < count; ++m) {
        for (int32_t k = 0; k < state.mcusPerRow; ++k) {
            int n = 0;
            for (int i = 0; i < state.compsInScan; ++i) {
                const ComponentInfo& c = *state.scanComponents[i];
                const QuantDivisors& q = ctx.encoder.quantDivisors[c.quantSelector];
                const SampleRow* plane = planes[c.componentIndex];
                for (int y = 0; y < c.mcuBlocksHigh; ++y) {
                    for (int x = 0; x < c.mcuBlocksWide; ++x) {
                        TransformBlockFast(ctx, plane, (m * c.mcuBlocksHigh + y) * 8,
                                           (k * c.mcuBlocksWide + x) * 8, &blocks[n++], q);
                    }
                }
            }
            coder(ctx, state, blocks);
        }
    }
}

}  // namespace linejpeg
