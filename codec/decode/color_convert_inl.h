// The YCbCr-to-RGB step of the wide SIMD converters, written once over the register width:
// color_convert_avx2.cpp takes 32 pixels per step (two groups of sixteen, one in each
// 128-bit half), color_convert_avx512.cpp 64 (one group in each quarter). Within a group
// the even pixels sit in one vector of 16-bit lanes and the odd ones in another; every
// step here works within the 128-bit parts, so each group is converted on its own.
//
// The integer values are those of the tables of color_convert.cpp: the chroma terms of a
// value c are taken from x = 2c - 255, twice its distance from the centre 127.5, which
// every term shares:
//   crToR[c] = (x * 22,969 + 2^14) >> 15      (vpmulhrsw)
//   cbToB[c] = (x * 29,032 + 2^14) >> 15
// (the two scales agree with the tables on every c in 0..255, proved at compile time
// below), and the green sum (cbToG[cb] + crToG[cr]) >> 16 is exactly
//   (x_cb * -11,277 + x_cr * -23,401 + 2^15) >> 16,
// because 2 x 11,277 and 2 x 23,401 are the table weights and 255 x (11,277 + 23,401) +
// 2^15 is the table offset (vpmaddwd, one pixel per 32-bit lane). The clamp by the
// unsigned pack is the clamp table's.
//
// The including file defines LINEJPEG_KERNEL_TARGET, the target attribute of its kernels,
// before including this one, and instantiates YccStep with its lane operations (see
// YccStep); everything here has internal linkage, so each includer gets its own copy,
// compiled for its own target.
#pragma once

#include <cstdint>

#include "codec/decode/decode_internal.h"

#ifndef LINEJPEG_KERNEL_TARGET
#error "LINEJPEG_KERNEL_TARGET must name the target attribute of the including kernels"
#endif

namespace linejpeg {
namespace {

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

// The 16-bit lanes (a, b) of a 32-bit lane, as one 32-bit value.
constexpr int32_t PairOf(int32_t a, int32_t b) {
    return static_cast<int32_t>((static_cast<uint32_t>(b) << 16) |
                                (static_cast<uint32_t>(a) & 0xFFFF));
}

// The byte of a group's channel vector that holds pixel p (0..15) of the group: the pack
// of the even pixels' lanes with the odd pixels' lanes puts the even ones first.
constexpr int ChannelByte(int p) {
    return p % 2 == 0 ? p / 2 : 8 + p / 2;
}

// The 48 output bytes of a group are three pieces of 16. At position i of piece p stands
// channel (p + i) % 3; for each channel, the three pieces take it at different positions,
// so one in-part byte shuffle per channel places all its bytes, each at its position in its
// own piece: the mask of channel ch at position i picks the group's pixel of channel ch for
// the piece p = (ch - i) mod 3. kBytes is the register width (the masks repeat per part).
template <int kBytes>
struct alignas(kBytes) SpreadMasks {
    int8_t bytes[3][kBytes];
};
template <int kBytes>
constexpr SpreadMasks<kBytes> MakeSpreadMasks() {
    SpreadMasks<kBytes> m{};
    for (int ch = 0; ch < 3; ++ch) {
        for (int i = 0; i < kBytes; ++i) {
            const int j = i % 16;
            const int p = ((ch - j) % 3 + 3) % 3;
            m.bytes[ch][i] = static_cast<int8_t>(ChannelByte((16 * p + j - ch) / 3));
        }
    }
    return m;
}

// Ops supplies, as static functions compiled for the includer's target:
//   V                                   the register type
//   Load(p)                             a register's worth of bytes from p, any alignment
//   Set16(v), Set32(v)                  v in every 16-bit or 32-bit lane
//   Add16, Sub16, Mullo16, Mulhrs16, Srai16(v, n), Srli16(v, n), And, Or
//   Unpacklo16, Unpackhi16, Madd, Maddubs, Add32, Srai32(v, n), Packs32, Packus16
template <typename Ops>
struct YccStep {
    using V = typename Ops::V;

    // R, G, B of a step's pixels, bytes clamped by the unsigned pack; in each group, bytes
    // 0..7 are its even pixels and bytes 8..15 its odd ones.
    struct Channels {
        V r, g, b;
    };

    // The green term of the pixels from their x_cb and x_cr, in the same lanes.
    LINEJPEG_KERNEL_TARGET static V GreenTerm(V xcb, V xcr) {
        const V k = Ops::Set32(PairOf(-kGreenFromCb, -kGreenFromCr));
        const V half = Ops::Set32(kColorHalf);
        const V lo = Ops::Madd(Ops::Unpacklo16(xcb, xcr), k);
        const V hi = Ops::Madd(Ops::Unpackhi16(xcb, xcr), k);
        return Ops::Packs32(Ops::Srai32(Ops::Add32(lo, half), 16),
                            Ops::Srai32(Ops::Add32(hi, half), 16));
    }

    // y: Y of even and odd pixels; x*: x of their Cb and Cr, as above.
    LINEJPEG_KERNEL_TARGET static Channels Convert(V yEven, V yOdd, V xcbEven, V xcbOdd, V xcrEven,
                                                   V xcrOdd) {
        const V red = Ops::Set16(kRedScale);
        const V blue = Ops::Set16(kBlueScale);
        return {Ops::Packus16(Ops::Add16(yEven, Ops::Mulhrs16(xcrEven, red)),
                              Ops::Add16(yOdd, Ops::Mulhrs16(xcrOdd, red))),
                Ops::Packus16(Ops::Add16(yEven, GreenTerm(xcbEven, xcrEven)),
                              Ops::Add16(yOdd, GreenTerm(xcbOdd, xcrOdd))),
                Ops::Packus16(Ops::Add16(yEven, Ops::Mulhrs16(xcbEven, blue)),
                              Ops::Add16(yOdd, Ops::Mulhrs16(xcbOdd, blue)))};
    }

    // x = 2c - 255 of the even (bytes 0, 2, ...) and odd chroma bytes of c8, in 16-bit lanes.
    LINEJPEG_KERNEL_TARGET static V DoubledEven(V c8) {
        return Ops::Sub16(Ops::Maddubs(c8, Ops::Set16(2)), Ops::Set16(255));
    }
    LINEJPEG_KERNEL_TARGET static V DoubledOdd(V c8) {
        return Ops::Sub16(Ops::Maddubs(c8, Ops::Set16(2 << 8)), Ops::Set16(255));
    }

    // x = 2v - 255 of the output samples v of the sums of a step. With t the sum pair
    // s[k - 1] + 3 s[k] (even pixel) or 3 s[k] + s[k + 1] (odd pixel), v = (t + 8) >> 4.
    // The stored values carry -510 each, so the pair holds t' = t - 2,040 = (t + 8) - 2,048,
    // and t' >> 3 (arithmetic) = ((t + 8) >> 3) - 256, which is 2v - 256 or 2v - 255;
    // setting the low bit gives 2v - 255 in both cases. `sums` points at the stored value
    // of column k - 1 for the step's first pixel pair.
    LINEJPEG_KERNEL_TARGET static void ChromaFromSums(const uint8_t* sums, V& even, V& odd) {
        const V one = Ops::Set16(1);
        const V middle = Ops::Mullo16(Ops::Load(sums + 2), Ops::Set16(3));
        even = Ops::Or(Ops::Srai16(Ops::Add16(Ops::Load(sums), middle), 3), one);
        odd = Ops::Or(Ops::Srai16(Ops::Add16(middle, Ops::Load(sums + 4)), 3), one);
    }

    // The channels of the step's pixels: Y from yRow, chroma from chroma samples or (kSums)
    // from sums rows at their value of the column before the step's first pixel (the sums
    // of pixel pair k start at byte 2k of a row).
    template <bool kSums>
    LINEJPEG_KERNEL_TARGET static Channels Pixels(const uint8_t* yRow, const uint8_t* cbRow,
                                                  const uint8_t* crRow) {
        const V y8 = Ops::Load(yRow);
        const V yEven = Ops::And(y8, Ops::Set16(0xFF));
        const V yOdd = Ops::Srli16(y8, 8);
        V xcbEven, xcbOdd, xcrEven, xcrOdd;
        if constexpr (kSums) {
            ChromaFromSums(cbRow, xcbEven, xcbOdd);
            ChromaFromSums(crRow, xcrEven, xcrOdd);
        } else {
            const V cb8 = Ops::Load(cbRow);
            const V cr8 = Ops::Load(crRow);
            xcbEven = DoubledEven(cb8);
            xcbOdd = DoubledOdd(cb8);
            xcrEven = DoubledEven(cr8);
            xcrOdd = DoubledOdd(cr8);
        }
        return Convert(yEven, yOdd, xcbEven, xcbOdd, xcrEven, xcrOdd);
    }
};

}  // namespace
}  // namespace linejpeg
