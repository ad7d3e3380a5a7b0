// Records shared by the decoder and the encoder: components, quantisation tables, Huffman
// tables, colour-space codes and the zig-zag order.
#pragma once

#include <cstdint>

namespace linejpeg {

struct DriverContext;  // driver/driver.h

enum ColorSpace : int32_t {
    ColorUnknown = 0,
    ColorGray = 1,
    ColorRgb = 2,
    ColorYCbCr = 3,
    ColorYiq = 4,
    ColorCmyk = 5,
};

struct ComponentInfo {
    int16_t componentId;     // identifier in the frame and scan headers
    int16_t componentIndex;  // position in the frame's component array
    int16_t hSampling;       // 1..4
    int16_t vSampling;       // 1..4
    int16_t quantSelector;   // QuantTable number
    int16_t dcSelector;      // DC HuffmanTable number (from the scan header)
    int16_t acSelector;      // AC HuffmanTable number
    int32_t compWidth;       // samples per line of the component
    int32_t compHeight;      // lines of the component
    int16_t mcuBlocksWide;   // blocks across one MCU
    int16_t mcuBlocksHigh;   // blocks down one MCU
    int16_t mcuBlockCount;   // mcuBlocksWide x mcuBlocksHigh
    int32_t paddedWidth;     // compWidth rounded up to whole MCUs, samples
    int32_t paddedHeight;    // compHeight rounded up to whole MCUs, lines
};

// 64 divisors in zig-zag order (the order of the DQT segment).
struct QuantTable {
    uint16_t values[64];
};
static_assert(sizeof(QuantTable) == 128);

// Decoder tables derived from bits/huffval at the start of each scan.
struct HuffmanDecodeTables {
    int32_t minCode[17];  // entries 1..16: first code of each length
    int32_t
        maxCode[18];  // entries 1..17: last code of each length, -1 when none; [17] ends searches
    int32_t valPtr[17];       // entries 1..16: index in huffval of the first symbol of each length
    int32_t lookLength[256];  // by the next 8 bits: length of the code they begin with, 0 if > 8
    uint8_t lookSymbol[256];  // by the next 8 bits: that code's symbol
    // By the next 10 bits, for the fast decoder: a code and its value bits together when
    // they fit (layout in huffman_decoder_fast.cpp); 0 when they take more than 10 bits.
    // Built only where the fast decoder is installed.
    int32_t lookCoded[1024];
};

// Encoder tables derived at scan start.
struct HuffmanEncodeTables {
    uint16_t codeOf[256];   // right-aligned code of each symbol
    uint8_t lengthOf[256];  // code length in bits; 0: the symbol has no code
};

struct HuffmanTable {
    uint8_t bits[17];      // [l], l = 1..16: number of codes of length l; [0] = 0
    uint8_t huffval[256];  // symbols in order of increasing code length
    int32_t sentTable;     // written to the file already (marker writer)
    union {
        HuffmanDecodeTables decode;
        HuffmanEncodeTables encode;
    } derived;
};

// naturalOrder[k]: natural (row-major) index of the coefficient at zig-zag position k;
// entries 64..79 are 0 so that a run past position 63 stays inside the table.
extern const int32_t kNaturalOrder[80];

// The smallest multiple of b that is not below a (a >= 0, b > 0).
[[nodiscard]] constexpr int32_t RoundUp(int32_t a, int32_t b) {
    int64_t t = static_cast<int64_t>(a) + b - 1;
    return static_cast<int32_t>(t - t % b);
}

}  // namespace linejpeg
