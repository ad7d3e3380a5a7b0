// YCbCr to RGB with SSE2: the table terms of color_convert.cpp computed in 32-bit lanes
// instead of looked up, sixteen pixels per step.
//
// The tables hold crToR[i] = (91,882 i - 11,682,187) >> 16, cbToB[i] = (116,130 i -
// 14,773,807) >> 16 and the green sum (cbToG[cb] + crToG[cr]) >> 16 = (8,875,658 -
// 22,554 cb - 46,802 cr) >> 16. pmaddwd multiplies by 16-bit constants only, so the wide
// factors are split at a power of two: 91,882 = 65,536 + 26,346, 116,130 = 131,072 - 14,942
// and -46,802 = -32,768 - 14,034; the power of two is a shift. The integer values are
// exactly those of the tables, and the clamp by the unsigned pack is the clamp table's
// over -256..511, which holds every sum.
#include "codec/decode/decode_internal.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_SSE2

#include <emmintrin.h>

namespace linejpeg {
namespace {

inline __m128i Pair(int a, int b) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) |
                                               (static_cast<uint32_t>(a) & 0xFFFF)));
}

// The three chroma terms of four pixels (cb, cr in 32-bit lanes, 0..255).
struct Terms {
    __m128i r, g, b;
};

inline Terms ChromaTerms(__m128i cb, __m128i cr) {
    const __m128i red =
        _mm_add_epi32(_mm_madd_epi16(cr, Pair(kCrToR - (1 << 16), 0)), _mm_slli_epi32(cr, 16));
    const __m128i blue =
        _mm_sub_epi32(_mm_slli_epi32(cb, 17), _mm_madd_epi16(cb, Pair((1 << 17) - kCbToB, 0)));
    // cb in the low and cr in the high half of each lane: one pmaddwd for both products.
    const __m128i cbcr = _mm_or_si128(cb, _mm_slli_epi32(cr, 16));
    const __m128i green = _mm_sub_epi32(_mm_madd_epi16(cbcr, Pair(-kCbToG, -(kCrToG - (1 << 15)))),
                                        _mm_slli_epi32(cr, 15));
    return {_mm_srai_epi32(_mm_add_epi32(red, _mm_set1_epi32(-kROffset)), 16),
            _mm_srai_epi32(_mm_add_epi32(green, _mm_set1_epi32(kGOffset)), 16),
            _mm_srai_epi32(_mm_add_epi32(blue, _mm_set1_epi32(-kBOffset)), 16)};
}

// Y + term for eight pixels, clamped to bytes (in the low 8 bytes).
inline __m128i Channel(__m128i y16, __m128i termLo, __m128i termHi) {
    const __m128i v = _mm_add_epi16(y16, _mm_packs_epi32(termLo, termHi));
    return _mm_packus_epi16(v, v);
}

// Two RGBX pixels per 64-bit lane become six RGB bytes at the bottom of the lane.
inline __m128i DropFourthBytes(__m128i rgbx) {
    const __m128i low = _mm_and_si128(rgbx, _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF));
    const __m128i high = _mm_and_si128(_mm_srli_epi64(rgbx, 8),
                                       _mm_set_epi32(0xFFFF, static_cast<int>(0xFF000000u), 0xFFFF,
                                                     static_cast<int>(0xFF000000u)));
    return _mm_or_si128(low, high);
}

// Stores the six RGB bytes of each 64-bit lane: 8 bytes each time, the last two of which
// the next store (or the next step) overwrites.
inline void StoreRgbPairs(__m128i rgb6, uint8_t* line) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(line), rgb6);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(line + 6), _mm_unpackhi_epi64(rgb6, rgb6));
}

}  // namespace

void ConvertYCbCrRowSse2(const DecompressState& state, int32_t row, int32_t count,
                         SampleArray const* rows, uint8_t* line) {
    const uint8_t* yRow = rows[0][row];
    const uint8_t* cbRow = rows[1][row];
    const uint8_t* crRow = rows[2][row];
    const __m128i zero = _mm_setzero_si128();
    int32_t j = 0;
    // A step writes 48 bytes and two beyond them, so it runs only while at least one pixel
    // follows it; the scalar loop writes the rest exactly.
    for (; j + 16 < count; j += 16) {
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + j));
        const __m128i cb8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cbRow + j));
        const __m128i cr8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(crRow + j));
        __m128i channel[3][2];
        for (int half = 0; half < 2; ++half) {
            const __m128i y16 =
                half == 0 ? _mm_unpacklo_epi8(y8, zero) : _mm_unpackhi_epi8(y8, zero);
            const __m128i cb16 =
                half == 0 ? _mm_unpacklo_epi8(cb8, zero) : _mm_unpackhi_epi8(cb8, zero);
            const __m128i cr16 =
                half == 0 ? _mm_unpacklo_epi8(cr8, zero) : _mm_unpackhi_epi8(cr8, zero);
            const Terms lo =
                ChromaTerms(_mm_unpacklo_epi16(cb16, zero), _mm_unpacklo_epi16(cr16, zero));
            const Terms hi =
                ChromaTerms(_mm_unpackhi_epi16(cb16, zero), _mm_unpackhi_epi16(cr16, zero));
            channel[0][half] = Channel(y16, lo.r, hi.r);
            channel[1][half] = Channel(y16, lo.g, hi.g);
            channel[2][half] = Channel(y16, lo.b, hi.b);
        }
        uint8_t* out = line + 3 * j;
        for (int half = 0; half < 2; ++half) {
            const __m128i rg = _mm_unpacklo_epi8(channel[0][half], channel[1][half]);
            const __m128i b0 = _mm_unpacklo_epi8(channel[2][half], zero);
            StoreRgbPairs(DropFourthBytes(_mm_unpacklo_epi16(rg, b0)), out);
            StoreRgbPairs(DropFourthBytes(_mm_unpackhi_epi16(rg, b0)), out + 12);
            out += 24;
        }
    }
    for (; j < count; ++j) {
        ConvertYCbCrPixel(state.rangeLimit, yRow[j], cbRow[j], crRow[j], line + 3 * j);
    }
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_SSE2

namespace linejpeg {

void InstallColorConvertSse2(DecoderKernels& k) {
#if LINEJPEG_HAVE_SSE2
    k.convertYCbCrRow = ConvertYCbCrRowSse2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
