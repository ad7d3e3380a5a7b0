// The test suites' and fuzz targets' builder of small JPEG files. Two descriptions lead to
// one writer of marker segments:
// - JpegFile: every header field as written, valid by default, so that one field at a time
//   can be broken; the entropy-coded data is given as bytes.
//     JpegFile f;  f.width = 64;  f.data = ZeroData(16);  Bytes jpeg = BuildJpeg(f);
// - JpegLayout: a frame whose coefficient blocks the test gives, coded with the example
//   Huffman tables, so that the test knows every sample and where each MCU row starts.
//     JpegLayout layout;  layout.width = 16;  layout.height = 8;  layout.components = {{1}};
//     layout.block = [](int comp, int by, int bx, int16_t zz[64]) { zz[0] = 8 * 10; };
//     Built file = BuildJpeg(layout);     // file.bytes; file.mcuRowStart[r]: byte offsets
// Needs nothing but the C++ standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace linejpeg::test {

using Bytes = std::vector<uint8_t>;

// Byte-level pieces: a big-endian 16-bit word, a marker, a marker segment (0xFF, code,
// length = payload + 2, payload).
void PutWord(Bytes& out, int v);
void PutMarker(Bytes& out, int code);
void AppendSegment(Bytes& out, int code, const Bytes& payload);

// A Huffman table as a DHT segment holds it.
struct HuffTable {
    int classAndNumber;         // 0x00..0x03 DC, 0x10..0x13 AC
    std::vector<uint8_t> bits;  // counts of codes of lengths 1..16 (missing counts are 0)
    std::vector<uint8_t> values;
};

// The example tables of the JPEG standard's Annex K (luma DC 0 / AC 0, chroma DC 1 / AC 1).
const HuffTable& LumaDcTable();
const HuffTable& LumaAcTable();
const HuffTable& ChromaDcTable();
const HuffTable& ChromaAcTable();
// A complete DC table for categories 0..11: four 3-bit codes, then eight 4-bit codes.
HuffTable FullDcTable(int number);
// A complete AC table: EOB 2 bits ("00"), 0x01 3 bits ("010"), then every other run/size
// symbol (including ZRL) with an 8-bit code.
HuffTable FullAcTable(int number);
// A table of one 1-bit code ("0") for the given symbol: all-zero data then decodes as that
// symbol again and again.
HuffTable OneCodeTable(int classAndNumber, uint8_t symbol);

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
    explicit HuffmanCodes(const HuffTable& table);
};

// Codes one block of quantised coefficients in zig-zag order; *lastDc is the predictor.
void EncodeBlock(BitWriter& bw, const int16_t zz[64], int* lastDc, const HuffmanCodes& dc,
                 const HuffmanCodes& ac);

// --- JpegFile: the headers field by field -------------------------------------------------

struct FrameComponent {
    int id;
    int h, v;   // sampling factors, written as one byte h << 4 | v
    int quant;  // quantisation table selector
};

struct ScanComponent {
    int id;
    int dc, ac;  // table selectors, written as one byte dc << 4 | ac
};

struct QuantSegmentTable {
    int precisionAndNumber;  // high nibble precision (0: 8-bit, 1: 16-bit), low nibble number
    uint16_t value;          // every entry
};

struct JpegFile {
    int sof = 0xC0;
    int lengthAdjust = 0;  // added to the frame header's length field
    int precision = 8;
    int width = 16, height = 16;
    std::vector<FrameComponent> components{{1, 1, 1, 0}};
    bool jfif = true;
    int jfifMajor = 1;
    int densityUnit = 1, xDensity = 72, yDensity = 72;
    std::vector<QuantSegmentTable> quant{{0x00, 1}, {0x01, 1}};
    // Default tables: DC 0 and AC 0 decode all-zero data as empty blocks (DC difference 0,
    // EOB), so "data" of zero bytes gives a flat mid-grey image.
    std::vector<HuffTable> huffman{OneCodeTable(0x00, 0), OneCodeTable(0x10, 0)};
    int restartInterval = 0;  // > 0: a DRI segment
    int driLength = 4;
    std::vector<ScanComponent> scan{{1, 0, 0}};
    int sosLengthAdjust = 0;
    int sosCountAdjust = 0;  // added to the component count byte
    Bytes beforeFrame;       // raw bytes put after the tables, before SOF
    Bytes beforeScan;        // raw bytes put between SOF and SOS
    Bytes data;              // entropy-coded data, written as given
    bool eoi = true;
};

// SOI, [APP0], DQT per table, DHT, [DRI], beforeFrame, SOFn, beforeScan, SOS, data, [EOI].
Bytes BuildJpeg(const JpegFile& file);

// Appends a further scan (header and data) to a file built with eoi = false.
void AppendScan(Bytes& out, const std::vector<ScanComponent>& scan, const Bytes& data);

// Entropy-coded data of n zero bytes with a restart marker after every `every` bytes
// (0: none), numbered from `firstMarker` on. With the default one-code tables each byte
// carries four blocks.
Bytes ZeroData(int n, int every = 0, int firstMarker = 0);

// Pseudo-random entropy-coded data with 0xFF bytes stuffed.
Bytes NoiseData(int n, uint32_t seed);

// A three-component YCbCr frame with the given luma sampling, chroma 1 x 1, scanned
// interleaved with the full tables, and noise data enough for the image.
JpegFile ColourFile(int width, int height, int lumaH, int lumaV, uint32_t seed);

// --- JpegLayout: coefficient blocks coded with the example tables -------------------------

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

// The layout as a JpegFile (the four example tables, both quantisation tables) with its
// coded scans.
Built BuildJpeg(const JpegLayout& layout);

}  // namespace linejpeg::test
