// A test-only builder of small JPEG files: marker segments byte by byte, and a Huffman
// coder for coefficient blocks given by the test, so that tests control every byte and
// know every sample.
//
//   JpegLayout layout;  layout.width = 16; layout.height = 8;  layout.components = {{1, 1, 1}};
//   layout.block = [](int comp, int by, int bx, int16_t zz[64]) { zz[0] = 8 * 10; };
//   Built file = BuildJpeg(layout);     // file.bytes; file.mcuRowStart[r]: byte offsets
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/test_io.h"

namespace linejpeg::test {

// The Annex K example tables of T.81: bits[1..16] and the symbols.
struct HuffmanDefinition {
    uint8_t bits[17];
    std::vector<uint8_t> values;
};
const HuffmanDefinition& LumaDcTable();
const HuffmanDefinition& LumaAcTable();
const HuffmanDefinition& ChromaDcTable();
const HuffmanDefinition& ChromaAcTable();

// Writes bits MSB first with 0xFF 0x00 stuffing; Flush pads with 1 bits.
struct BitWriter {
    Bytes* out;
    uint32_t acc = 0;
    int count = 0;
    void Put(uint32_t value, int bits);
    void Flush();
};

// Code and length of every symbol of a table (length 0: no code).
struct HuffmanCodes {
    uint16_t code[256] = {};
    uint8_t length[256] = {};
    explicit HuffmanCodes(const HuffmanDefinition& layout);
};

// Codes one block of quantised coefficients in zig-zag order; *lastDc is the predictor.
void EncodeBlock(BitWriter& bw, const int16_t zz[64], int* lastDc, const HuffmanCodes& dc,
                 const HuffmanCodes& ac);

struct BuildComponent {
    int id;
    int h = 1, v = 1;
    int quant = 0;   // quantisation table number
    int tables = 0;  // 0: luma Huffman tables (DC 0 / AC 0), 1: chroma (DC 1 / AC 1)
};

struct JpegLayout {
    int width = 8, height = 8;
    int sof = 0xC0;
    int precision = 8;
    std::vector<BuildComponent> components;
    std::vector<int> scanOrder;  // frame indices of the scan's components; empty: all, in order
    // Several scans, each the frame indices of its components, written one after the
    // other; when not empty it replaces scanOrder. mcuRowStart and scanStart describe the
    // first scan.
    std::vector<std::vector<int>> scans;
    bool eoi = true;  // end the file with an end-of-image marker
    int restartInterval = 0;
    int corruptRestart = -1;  // index of the restart marker to write with a wrong number
    bool jfif = true;
    int densityUnit = 0, xDensity = 1, yDensity = 1;
    uint16_t quantValue = 1;  // every entry of tables 0 and 1
    // Fills the quantised zig-zag coefficients of block (by, bx) of frame component comp.
    // Null: every block is flat mid-grey (all zero).
    std::function<void(int comp, int by, int bx, int16_t zz[64])> block;
};

struct Built {
    Bytes bytes;
    std::vector<size_t> mcuRowStart;  // offset of the first whole byte of each MCU row
    size_t scanStart = 0;             // offset just after the scan header
};

// SOI, [APP0], DQT 0 and 1, SOFn, DHT (all four Annex K tables), [DRI], SOS, data, EOI.
Built BuildJpeg(const JpegLayout& layout);

// Appends a marker segment: 0xFF, code, length (payload + 2), payload.
void AppendSegment(Bytes& out, int code, const Bytes& payload);

}  // namespace linejpeg::test
