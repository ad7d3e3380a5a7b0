// Records shared by the decoder and the encoder: components, quantisation tables, Huffman
// tables, colour-space codes, the zig-zag order, and the frame layout with its geometry.
//
// Call sequence (both directions): the frame's components are known -> ComputeSamplingGeometry
// -> per scan, scanComponents set -> ComputeScanGeometry -> the MCU walk (ForEachMcuBlock).
#pragma once

#include <cstdint>

namespace linejpeg {

struct DriverContext;  // driver/driver.h
struct MemoryMethods;  // codec/memory/memory.h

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

// An entry of the wide decoder's lookahead: one or two codes with their value bits, the
// coefficients they place and the step of the plain decoder's counters (meaning of the
// fields in huffman_decoder_wide.cpp).
struct CodedLookahead {
    uint8_t bits;     // bits the entry takes
    uint8_t lastAt;   // offset from k of the last position it stores, or a kind above 63
    uint8_t firstAt;  // offset from k of the first position it stores
    uint8_t key;      // the shadow step's key
    int16_t first;    // values, extended
    int16_t second;
};
static_assert(sizeof(CodedLookahead) == 8);

// Decoder tables derived from bits/huffval at the start of each scan.
struct HuffmanDecodeTables {
    int32_t minCode[17];  // entries 1..16: first code of each length
    int32_t
        maxCode[18];  // entries 1..17: last code of each length, -1 when none; [17] ends searches
    int32_t valPtr[17];       // entries 1..16: index in huffval of the first symbol of each length
    int32_t lookLength[256];  // by the next 8 bits: length of the code they begin with, 0 if > 8
    uint8_t lookSymbol[256];  // by the next 8 bits: that code's symbol
    // By the next 11 bits, for the wide decoder: one or two codes with their value bits
    // where they fit; a DC table fills the first 512 entries only, by the next 9 bits
    // (layouts in huffman_decoder_wide.cpp). Built only where the wide decoder is installed.
    CodedLookahead lookCoded[2048];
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

// kNaturalOrder[k]: natural (row-major) index of the coefficient at zig-zag position k;
// entries 64..79 are 0 so that a run past position 63 stays inside the table. A constant the
// compiler can fold into addresses where k is known.
inline constexpr int32_t kNaturalOrder[80] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
};

// The most blocks one MCU may hold.
inline constexpr int kMaxBlocksInMcu = 10;

// What the decoder's and the encoder's states share: the frame as the headers describe it
// and the layout of the current scan. DecompressState and CompressState derive from it, so
// that the geometry steps below serve both.
struct FrameLayout {
    MemoryMethods* memory;  // the handle's memory manager
    int32_t imageWidth;     // 1..65,535
    int32_t imageHeight;    // 1..65,535
    int16_t precision;      // bits per sample: 8
    ColorSpace jpegColorSpace;
    uint8_t densityUnit;  // JFIF: 0 aspect ratio only, 1 dots per inch, 2 dots per cm
    uint16_t xDensity;
    uint16_t yDensity;
    int16_t numComponents;
    ComponentInfo* components;  // numComponents records, frame order (writing: room for 4)
    QuantTable* quantTables[4];
    HuffmanTable* dcTables[4];
    HuffmanTable* acTables[4];
    int16_t maxHSampling;  // the largest hSampling of the frame, 1..4
    int16_t maxVSampling;  // the largest vSampling of the frame, 1..4
    // The current scan.
    int16_t compsInScan;                     // 1..4
    ComponentInfo* scanComponents[4];        // compsInScan entries, scan order
    int32_t mcusPerRow;                      // MCUs across the scan
    int32_t mcuRows;                         // MCU rows of the scan
    int16_t blocksInMcu;                     // 1..kMaxBlocksInMcu
    int16_t mcuMembership[kMaxBlocksInMcu];  // scan component of each block of an MCU
    int16_t lastDc[4];                       // DC predictor of each scan component
};

// maxHSampling, maxVSampling and each component's compWidth and compHeight from the
// sampling factors. IffErrBadData for a factor outside 1..4, else IffOk.
[[nodiscard]] int ComputeSamplingGeometry(FrameLayout& frame);

// The MCU layout of the current scan: mcusPerRow, mcuRows, blocksInMcu, mcuMembership and
// each scan component's mcuBlocksWide/High, mcuBlockCount and padded size.
//   SetupOneComponentScan  a scan of one component: MCUs of one block.
//   SetupInterleavedScan   MCUs of 8 x maxHSampling by 8 x maxVSampling samples;
//                          IffErrInvalid when they would hold more than kMaxBlocksInMcu
//                          blocks, else IffOk.
//   ComputeScanGeometry    the one that fits compsInScan; IffErrInvalid for a scan without
//                          components or with more than 4.
void SetupOneComponentScan(FrameLayout& frame);
[[nodiscard]] int SetupInterleavedScan(FrameLayout& frame);
[[nodiscard]] int ComputeScanGeometry(FrameLayout& frame);

// The MCU walk: visit(i, c, r, column) for every block of MCU m of an MCU row in the order
// the entropy coders take them: scan component i (c its record), block row r of the MCU
// (0 .. mcuBlocksHigh - 1), block column `column` of the component's row of blocks.
template <typename Visit>
inline void ForEachMcuBlock(const FrameLayout& frame, int32_t m, Visit&& visit) {
    for (int i = 0; i < frame.compsInScan; ++i) {
        const ComponentInfo& c = *frame.scanComponents[i];
        const int32_t first = m * c.mcuBlocksWide;
        for (int r = 0; r < c.mcuBlocksHigh; ++r) {
            for (int x = 0; x < c.mcuBlocksWide; ++x) visit(i, c, r, first + x);
        }
    }
}

// The smallest multiple of b that is not below a (a >= 0, b > 0).
[[nodiscard]] constexpr int32_t RoundUp(int32_t a, int32_t b) {
    int64_t t = static_cast<int64_t>(a) + b - 1;
    return static_cast<int32_t>(t - t % b);
}

}  // namespace linejpeg
