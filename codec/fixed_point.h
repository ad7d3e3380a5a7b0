// The fixed-point constants of the transforms and colour conversions, each named once, for
// the portable kernels and their SIMD twins in the decoder and the encoder.
//
// DCT: the 8-point transforms are two passes of one butterfly in 32-bit integers, with
// the rotation factors scaled by 2^13 and rounded (kFix1175 = round(1.175875602 x 8,192)).
// Some zero patterns of the inverse transform's inputs use factors one unit away from
// these (written kFix0276 + 1 and so on where they occur): the samples depend on them.
#pragma once

#include <cstdint>

namespace linejpeg {

inline constexpr int32_t kFixBits = 13;
inline constexpr int32_t kFixOne = 1 << kFixBits;  // 1.0

// The rotations of the butterfly: sqrt(2) cos and sin of pi/16, 3 pi/16 and pi/8.
inline constexpr int32_t kFix1387 = 11363;  // sqrt(2) cos(pi / 16)     1.387039845
inline constexpr int32_t kFix0276 = 2260;   // sqrt(2) sin(pi / 16)     0.275899379
inline constexpr int32_t kFix1175 = 9633;   // sqrt(2) cos(3 pi / 16)   1.175875602
inline constexpr int32_t kFix0786 = 6436;   // sqrt(2) sin(3 pi / 16)   0.785694958
inline constexpr int32_t kFix1306 = 10703;  // sqrt(2) cos(pi / 8)      1.306562965
inline constexpr int32_t kFix0541 = 4433;   // sqrt(2) sin(pi / 8)      0.541196100

// The factors of the dense factorisation (sums and differences of the rotations).
inline constexpr int32_t kFix0298 = 2446;   // 0.298631336
inline constexpr int32_t kFix0390 = 3196;   // 0.390180644
inline constexpr int32_t kFix0765 = 6270;   // 0.765366865
inline constexpr int32_t kFix0899 = 7373;   // 0.899976223
inline constexpr int32_t kFix1501 = 12299;  // 1.501321110
inline constexpr int32_t kFix1847 = 15137;  // 1.847759065
inline constexpr int32_t kFix1961 = 16069;  // 1.961570560
inline constexpr int32_t kFix2053 = 16819;  // 2.053119869
inline constexpr int32_t kFix2562 = 20995;  // 2.562915447
inline constexpr int32_t kFix3072 = 25172;  // 3.072711026

// The descaling of the two passes, for the inverse and the forward transform alike: the
// row pass keeps two fraction bits (kFixBits - 2), the column pass drops them and the
// transform's factor 8 as well (kFixBits + 2 + 3).
inline constexpr int32_t kRowShift = kFixBits - 2;
inline constexpr int32_t kRowRound = 1 << (kRowShift - 1);
inline constexpr int32_t kColumnShift = kFixBits + 5;
inline constexpr int32_t kColumnRound = 1 << (kColumnShift - 1);
static_assert(kRowShift == 11 && kColumnShift == 18);

// Colour: the weights of the conversions scaled by 2^16 and rounded.
inline constexpr int32_t kColorBits = 16;
inline constexpr int32_t kColorHalf = 1 << (kColorBits - 1);  // 0.5, the rounding term

// RGB to YCbCr (writing): Y = 0.299 R + 0.587 G + 0.114 B, Cb = -0.16874 R - 0.33126 G +
// 0.5 B + 128, Cr = 0.5 R - 0.41869 G - 0.08131 B + 128. Each row of weights sums to 2^16
// (Y) or 0 (Cb, Cr), so every sum with its offset lies in 0 .. 255 x 2^16 + 2^16 - 1.
inline constexpr int32_t kYFromR = 19595;
inline constexpr int32_t kYFromG = 38470;
inline constexpr int32_t kYFromB = 7471;
inline constexpr int32_t kCbFromR = -11059;
inline constexpr int32_t kCbFromG = -21709;
inline constexpr int32_t kCbFromB = 1 << 15;
inline constexpr int32_t kCrFromR = 1 << 15;
inline constexpr int32_t kCrFromG = -27439;
inline constexpr int32_t kCrFromB = -5329;
inline constexpr int32_t kChromaOffset = 128 << kColorBits;
static_assert(kYFromR + kYFromG + kYFromB == 1 << kColorBits &&
              kCbFromR + kCbFromG + kCbFromB == 0 && kCrFromR + kCrFromG + kCrFromB == 0);

// YCbCr to RGB (reading): R = Y + 1.402 (Cr - c), G = Y - 0.344136 (Cb - c) -
// 0.714136 (Cr - c), B = Y + 1.772 (Cb - c), with chroma centred on c = 127.5, so that at
// Cb = Cr = 128 red and blue come out one level above Y and green one level below; each
// term is rounded to an integer before Y is added.
inline constexpr int32_t kCrToR = 91882;
inline constexpr int32_t kCbToB = 116130;
inline constexpr int32_t kCbToG = 22554;  // subtracted
inline constexpr int32_t kCrToG = 46802;  // subtracted
// The terms' constant parts: 127.5 times the weights, less (R, B) or plus (G) the rounding.
inline constexpr int32_t kROffset = kCrToR * 255 / 2 - kColorHalf;
inline constexpr int32_t kBOffset = kCbToB * 255 / 2 - kColorHalf;
inline constexpr int32_t kGOffset = (kCbToG + kCrToG) * 255 / 2 + kColorHalf;
static_assert(kROffset == 11682187 && kBOffset == 14773807 && kGOffset == 8875658);

}  // namespace linejpeg
