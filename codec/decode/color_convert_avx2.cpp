// YCbCr to RGB with AVX2, thirty-two pixels per step in 16-bit lanes, the even pixels of
// each half of the step in one vector and the odd ones in another; the three channels are
// put in R, G, B order with one byte shuffle each and two blends per 16 output bytes.
//
// The integer values are those of the tables of color_convert.cpp (see the terms below);
// the clamp by the unsigned pack is the clamp table's. Compiled with the AVX2 target
// attribute and installed only when the CPU reports AVX2. A line of fewer than 32 pixels
// goes through the scalar sums; a longer line whose length is not a multiple of 32 ends
// with a step over its last 32 pixels (or 33, to start at an even pixel, the last then
// scalar), which writes some bytes a second time with the same values.
//
// Also the converter from chroma sums rows (decode_internal.h): the same step, with x of
// each chroma sample taken from two neighbouring sums instead of from a byte.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2

#include <immintrin.h>

namespace linejpeg {
namespace {

// The chroma terms of a value c are taken from x = 2c - 255, twice its distance from the
// centre 127.5, which every term shares:
//   crToR[c] = (x * 22,969 + 2^14) >> 15      (vpmulhrsw)
//   cbToB[c] = (x * 29,032 + 2^14) >> 15
// (the two scales agree with the tables on every c in 0..255; MatchesTable proves it at
// compile time), and the green sum (cbToG[cb] + crToG[cr]) >> 16 is exactly
//   (x_cb * -11,277 + x_cr * -23,401 + 2^15) >> 16,
// because 2 x 11,277 and 2 x 23,401 are the table weights and 255 x (11,277 + 23,401) +
// 2^15 is the table offset (vpmaddwd, one pixel per 32-bit lane).
constexpr int16_t kRedScale = 22969;
constexpr int16_t kBlueScale = 29032;
constexpr int32_t kGreenFromCb = kCbToG / 2;
constexpr int32_t kGreenFromCr = kCrToG / 2;
static_assert(2 * kGreenFromCb == kCbToG && 2 * kGreenFromCr == kCrToG &&
              255 * (kGreenFromCb + kGreenFromCr) + kColorHalf == kGOffset);

constexpr bool MatchesTable(const int32_t (&table)[256], int32_t scale) {
    for (int32_t c = 0; c < 256; ++c) {
        if ((((2 * c - 255) * scale + (1 << 14)) >> 15) != table[c]) return false;
    }
    return true;
}
static_assert(MatchesTable(kYCbCr.crToR, kRedScale) && MatchesTable(kYCbCr.cbToB, kBlueScale));

LINEJPEG_TARGET_AVX2 inline __m256i Pair(int a, int b) {
    return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) |
                                                  (static_cast<uint32_t>(a) & 0xFFFF)));
}

// The green term of sixteen pixels from their x_cb and x_cr, in the same lanes.
LINEJPEG_TARGET_AVX2 inline __m256i GreenTerm(__m256i xcb, __m256i xcr) {
    const __m256i k = Pair(-kGreenFromCb, -kGreenFromCr);
    const __m256i half = _mm256_set1_epi32(kColorHalf);
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(xcb, xcr), k);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(xcb, xcr), k);
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, half), 16),
                              _mm256_srai_epi32(_mm256_add_epi32(hi, half), 16));
}

// R, G, B of the 32 pixels of a step, bytes clamped by the unsigned pack; in each 128-bit
// half, bytes 0..7 are the half's even pixels and bytes 8..15 its odd ones.
struct Channels {
    __m256i r, g, b;
};

// y: Y of even and odd pixels; x*: x of their Cb and Cr, as above.
LINEJPEG_TARGET_AVX2 inline Channels ConvertPixels(__m256i yEven, __m256i yOdd, __m256i xcbEven,
                                                   __m256i xcbOdd, __m256i xcrEven,
                                                   __m256i xcrOdd) {
    const __m256i red = _mm256_set1_epi16(kRedScale);
    const __m256i blue = _mm256_set1_epi16(kBlueScale);
    return {_mm256_packus_epi16(_mm256_add_epi16(yEven, _mm256_mulhrs_epi16(xcrEven, red)),
                                _mm256_add_epi16(yOdd, _mm256_mulhrs_epi16(xcrOdd, red))),
            _mm256_packus_epi16(_mm256_add_epi16(yEven, GreenTerm(xcbEven, xcrEven)),
                                _mm256_add_epi16(yOdd, GreenTerm(xcbOdd, xcrOdd))),
            _mm256_packus_epi16(_mm256_add_epi16(yEven, _mm256_mulhrs_epi16(xcbEven, blue)),
                                _mm256_add_epi16(yOdd, _mm256_mulhrs_epi16(xcbOdd, blue)))};
}

// The byte of a half's channel vector that holds pixel p (0..15) of the half.
constexpr int ChannelByte(int p) {
    return p % 2 == 0 ? p / 2 : 8 + p / 2;
}

// The 48 output bytes of a half are three pieces of 16. At position i of piece p stands
// channel (p + i) % 3; for each channel, the three pieces take it at different positions,
// so one shuffle per channel places all its bytes, each at its position in its own piece:
// Spread(ch) at position i holds the pixel of channel ch for the piece p = (ch - i) mod 3.
struct SpreadMasks {
    int8_t bytes[3][32];
};
constexpr SpreadMasks MakeSpreadMasks() {
    SpreadMasks m{};
    for (int ch = 0; ch < 3; ++ch) {
        for (int i = 0; i < 16; ++i) {
            const int p = ((ch - i) % 3 + 3) % 3;
            const int pixel = (16 * p + i - ch) / 3;
            m.bytes[ch][i] = m.bytes[ch][16 + i] = static_cast<int8_t>(ChannelByte(pixel));
        }
    }
    return m;
}
alignas(32) constexpr SpreadMasks kSpread = MakeSpreadMasks();

// Positions i with i % 3 == 1 and == 2 (the blend selects by the top bit).
struct BlendMasks {
    int8_t bytes[2][32];
};
constexpr BlendMasks MakeBlendMasks() {
    BlendMasks m{};
    for (int i = 0; i < 32; ++i) {
        m.bytes[0][i] = static_cast<int8_t>((i % 16) % 3 == 1 ? -128 : 0);
        m.bytes[1][i] = static_cast<int8_t>((i % 16) % 3 == 2 ? -128 : 0);
    }
    return m;
}
alignas(32) constexpr BlendMasks kBlend = MakeBlendMasks();

LINEJPEG_TARGET_AVX2 inline __m256i Load32(const void* p) {
    return _mm256_load_si256(static_cast<const __m256i*>(p));
}

// The 96 bytes R, G, B of the step's 32 pixels to out.
LINEJPEG_TARGET_AVX2 inline void StoreRgb(const Channels& c, uint8_t* out) {
    const __m256i r = _mm256_shuffle_epi8(c.r, Load32(kSpread.bytes[0]));
    const __m256i g = _mm256_shuffle_epi8(c.g, Load32(kSpread.bytes[1]));
    const __m256i b = _mm256_shuffle_epi8(c.b, Load32(kSpread.bytes[2]));
    const __m256i at1 = Load32(kBlend.bytes[0]);
    const __m256i at2 = Load32(kBlend.bytes[1]);
    // Piece p takes channel (p + i) % 3 at position i.
    const __m256i piece0 = _mm256_blendv_epi8(_mm256_blendv_epi8(r, g, at1), b, at2);
    const __m256i piece1 = _mm256_blendv_epi8(_mm256_blendv_epi8(g, b, at1), r, at2);
    const __m256i piece2 = _mm256_blendv_epi8(_mm256_blendv_epi8(b, r, at1), g, at2);
    // The low halves are bytes 0..47 of the step, the high halves bytes 48..95.
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(piece0, piece1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(piece2, piece0, 0x30));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(piece1, piece2, 0x31));
}

// x = 2c - 255 of the even (bytes 0, 2, ...) and odd chroma bytes of c8, in 16-bit lanes.
LINEJPEG_TARGET_AVX2 inline __m256i DoubledEven(__m256i c8) {
    return _mm256_sub_epi16(_mm256_maddubs_epi16(c8, _mm256_set1_epi16(2)), _mm256_set1_epi16(255));
}
LINEJPEG_TARGET_AVX2 inline __m256i DoubledOdd(__m256i c8) {
    return _mm256_sub_epi16(_mm256_maddubs_epi16(c8, _mm256_set1_epi16(2 << 8)),
                            _mm256_set1_epi16(255));
}

LINEJPEG_TARGET_AVX2 inline void ConvertStep(const uint8_t* yRow, const uint8_t* cbRow,
                                             const uint8_t* crRow, uint8_t* out) {
    const __m256i y8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yRow));
    const __m256i cb8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cbRow));
    const __m256i cr8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(crRow));
    const __m256i yEven = _mm256_and_si256(y8, _mm256_set1_epi16(0xFF));
    const __m256i yOdd = _mm256_srli_epi16(y8, 8);
    StoreRgb(ConvertPixels(yEven, yOdd, DoubledEven(cb8), DoubledOdd(cb8), DoubledEven(cr8),
                           DoubledOdd(cr8)),
             out);
}

// x = 2v - 255 of the output samples v of the sums of a step. With t the sum pair s[k - 1]
// + 3 s[k] (even pixel) or 3 s[k] + s[k + 1] (odd pixel), v = (t + 8) >> 4. The stored
// values carry -510 each, so the pair holds t' = t - 2,040 = (t + 8) - 2,048, and
// t' >> 3 (arithmetic) = ((t + 8) >> 3) - 256, which is 2v - 256 or 2v - 255; setting the
// low bit gives 2v - 255 in both cases. `sums` points at the stored value of column k - 1
// for the step's first pixel pair.
LINEJPEG_TARGET_AVX2 inline __m256i LoadSums(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
LINEJPEG_TARGET_AVX2 inline void ChromaFromSums(const uint8_t* sums, __m256i& even, __m256i& odd) {
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i middle = _mm256_mullo_epi16(LoadSums(sums + 2), _mm256_set1_epi16(3));
    even = _mm256_or_si256(_mm256_srai_epi16(_mm256_add_epi16(LoadSums(sums), middle), 3), one);
    odd = _mm256_or_si256(_mm256_srai_epi16(_mm256_add_epi16(middle, LoadSums(sums + 4)), 3), one);
}

// Pixels 0..31 of the step: Y from yRow, chroma from the sums rows at their value of the
// column before the step's first (the sums of pixel pair k start at byte 2k of a row).
LINEJPEG_TARGET_AVX2 inline void ConvertSumsStep(const uint8_t* yRow, const uint8_t* cbSums,
                                                 const uint8_t* crSums, uint8_t* out) {
    const __m256i y8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yRow));
    const __m256i yEven = _mm256_and_si256(y8, _mm256_set1_epi16(0xFF));
    const __m256i yOdd = _mm256_srli_epi16(y8, 8);
    __m256i xcbEven, xcbOdd, xcrEven, xcrOdd;
    ChromaFromSums(cbSums, xcbEven, xcbOdd);
    ChromaFromSums(crSums, xcrEven, xcrOdd);
    StoreRgb(ConvertPixels(yEven, yOdd, xcbEven, xcbOdd, xcrEven, xcrOdd), out);
}

// The chroma sample of pixel p from a sums row, by the scalar rule.
inline int32_t ChromaFromSums(const uint8_t* sums, int32_t p) {
    const auto at = [sums](int32_t index) {
        int16_t v;
        std::memcpy(&v, sums + 2 * index, sizeof v);
        return int32_t{v};
    };
    const int32_t k = p / 2;
    const int32_t middle = 3 * at(k + 1);
    const int32_t t = p % 2 == 0 ? at(k) + middle : middle + at(k + 2);
    return (t + 4 * kChromaSumsBias + 8) >> 4;
}

// One line from Y and chroma samples, or (kSums) from Y and chroma sums rows. Steps start
// at even pixels, as the sums need; a line of fewer than 32 pixels, and an odd last pixel
// after the last step, take the scalar rule.
template <bool kSums>
LINEJPEG_TARGET_AVX2 inline void ConvertLine(const DecompressState& state, int32_t row,
                                             int32_t count, SampleArray const* rows,
                                             uint8_t* line) {
    const uint8_t* yRow = rows[0][row];
    const uint8_t* cbRow = rows[1][row];
    const uint8_t* crRow = rows[2][row];
    const auto step = [&](int32_t j) LINEJPEG_TARGET_AVX2 {
        if constexpr (kSums) {
            ConvertSumsStep(yRow + j, cbRow + j, crRow + j, line + 3 * j);
        } else {
            ConvertStep(yRow + j, cbRow + j, crRow + j, line + 3 * j);
        }
    };
    int32_t j = 0;
    if (count >= 32) {
        for (; j + 32 <= count; j += 32) step(j);
        if (j < count) {
            const int32_t last = (count - 32) & ~1;
            step(last);
            j = last + 32;
        }
    }
    for (; j < count; ++j) {
        if constexpr (kSums) {
            ConvertYCbCrPixel(state.rangeLimit, yRow[j], ChromaFromSums(cbRow, j),
                              ChromaFromSums(crRow, j), line + 3 * j);
        } else {
            ConvertYCbCrPixel(state.rangeLimit, yRow[j], cbRow[j], crRow[j], line + 3 * j);
        }
    }
}

}  // namespace

LINEJPEG_TARGET_AVX2 void ConvertYCbCrRowAvx2(const DecompressState& state, int32_t row,
                                              int32_t count, SampleArray const* rows,
                                              uint8_t* line) {
    ConvertLine<false>(state, row, count, rows, line);
}

LINEJPEG_TARGET_AVX2 void ConvertYCbCrSumsRowAvx2(const DecompressState& state, int32_t row,
                                                  int32_t count, SampleArray const* rows,
                                                  uint8_t* line) {
    ConvertLine<true>(state, row, count, rows, line);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2

namespace linejpeg {

void InstallColorConvertAvx2(DecoderKernels& k) {
#if LINEJPEG_HAVE_AVX2
    k.convertYCbCrRow = ConvertYCbCrRowAvx2;
    k.convertYCbCrSumsRow = ConvertYCbCrSumsRowAvx2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
