// YCbCr to RGB with AVX2, sixteen pixels per step in 16-bit lanes, the three channels
// interleaved with byte shuffles.
//
// The integer values are those of the tables of color_convert.cpp (see RedTerm and the
// others below); the clamp by the unsigned pack is the clamp table's. Compiled
// with the AVX2 target attribute and installed only when the CPU reports AVX2; the last
// pixels of a line go through the scalar sums.
#include "codec/decode/decode_internal.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2

#include <immintrin.h>

namespace linejpeg {
namespace {

LINEJPEG_TARGET_AVX2 inline __m256i Pair(int a, int b) {
    return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) |
                                                  (static_cast<uint32_t>(a) & 0xFFFF)));
}

// Red and blue come from one 16-bit high product each. Over every chroma value c in
// 0..255 (checked exhaustively when the constants were chosen, and by the tests):
//   crToR[c] = c + ((8 c - 5) x 3,293 >> 16) - 178
//   cbToB[c] = 2 c + ((2 c - 5) x -7,471 >> 16) - 226
// with >> 16 the floor that _mm256_mulhi_epi16 takes. Green keeps the 32-bit sum
// (8,875,658 - 22,554 cb - 46,802 cr) >> 16, with -46,802 cr = -14,034 cr - 16,384 (2 cr):
// pmaddwd pairs within 128-bit halves, and the pack of the two halves' sums restores the
// pixel order.
LINEJPEG_TARGET_AVX2 inline __m256i RedTerm(__m256i cr) {
    const __m256i a = _mm256_sub_epi16(_mm256_slli_epi16(cr, 3), _mm256_set1_epi16(5));
    return _mm256_add_epi16(_mm256_add_epi16(cr, _mm256_mulhi_epi16(a, _mm256_set1_epi16(3293))),
                            _mm256_set1_epi16(-178));
}

LINEJPEG_TARGET_AVX2 inline __m256i BlueTerm(__m256i cb) {
    const __m256i a = _mm256_sub_epi16(_mm256_slli_epi16(cb, 1), _mm256_set1_epi16(5));
    return _mm256_add_epi16(
        _mm256_add_epi16(_mm256_slli_epi16(cb, 1), _mm256_mulhi_epi16(a, _mm256_set1_epi16(-7471))),
        _mm256_set1_epi16(-226));
}

LINEJPEG_TARGET_AVX2 inline __m256i GreenTerm(__m256i cb, __m256i cr) {
    const __m256i k = Pair(-kCbToG, -(kCrToG - (1 << 15)));
    const __m256i half = _mm256_set1_epi16(-16384);
    const __m256i offset = _mm256_set1_epi32(kGOffset);
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(cb, cr), k),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(cr, cr), half));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(cb, cr), k),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(cr, cr), half));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, offset), 16),
                              _mm256_srai_epi32(_mm256_add_epi32(hi, offset), 16));
}

// Y + term for sixteen pixels in order, clamped to bytes by the unsigned pack.
LINEJPEG_TARGET_AVX2 inline __m128i Channel(__m256i y16, __m256i term) {
    const __m256i v = _mm256_add_epi16(y16, term);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
}

// Byte k of output part `part` (bytes 16 part + k of 48) taken from channel `channel`:
// its pixel's index, or 0x80 (zero) where the byte belongs to another channel.
LINEJPEG_TARGET_AVX2 inline __m128i InterleaveMask(int channel, int part) {
    alignas(16) int8_t m[16];
    for (int k = 0; k < 16; ++k) {
        const int o = 16 * part + k;
        m[k] = o % 3 == channel ? static_cast<int8_t>(o / 3) : static_cast<int8_t>(-128);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

}  // namespace

LINEJPEG_TARGET_AVX2 void ConvertYCbCrRowAvx2(const DecompressState& state, int32_t row,
                                              int32_t count, SampleArray const* rows,
                                              uint8_t* line) {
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
        const __m256i y16 = _mm256_cvtepu8_epi16(y8);
        const __m256i cb16 = _mm256_cvtepu8_epi16(cb8);
        const __m256i cr16 = _mm256_cvtepu8_epi16(cr8);
        const __m128i channel[3] = {Channel(y16, RedTerm(cr16)),
                                    Channel(y16, GreenTerm(cb16, cr16)),
                                    Channel(y16, BlueTerm(cb16))};
        uint8_t* out = line + 3 * j;
        for (int part = 0; part < 3; ++part) {
            const __m128i bytes =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(channel[0], masks[0][part]),
                                          _mm_shuffle_epi8(channel[1], masks[1][part])),
                             _mm_shuffle_epi8(channel[2], masks[2][part]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * part), bytes);
        }
    }
    for (; j < count; ++j) {
        ConvertYCbCrPixel(state.rangeLimit, yRow[j], cbRow[j], crRow[j], line + 3 * j);
    }
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2

namespace linejpeg {

void InstallColorConvertAvx2(DecoderKernels& k) {
#if LINEJPEG_HAVE_AVX2
    k.convertYCbCrRow = ConvertYCbCrRowAvx2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
