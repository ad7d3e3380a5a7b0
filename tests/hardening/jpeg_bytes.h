// A small JPEG byte builder for hostile and hand-made inputs: a frame description that is
// valid by default and turned into marker segments and entropy-coded data, so that one
// field at a time can be broken. Header-only: the fuzz seed generator uses it as well.
#pragma once

#include <cstdint>
#include <vector>

namespace linejpeg::hostile {

using Bytes = std::vector<uint8_t>;

struct FrameComponent {
    int id;
    int h, v;   // sampling factors, written as one byte h << 4 | v
    int quant;  // quantisation table selector
};

struct ScanComponent {
    int id;
    int dc, ac;  // table selectors, written as one byte dc << 4 | ac
};

struct HuffTable {
    int classAndNumber;         // 0x00..0x03 DC, 0x10..0x13 AC
    std::vector<uint8_t> bits;  // 16 counts
    std::vector<uint8_t> values;
};

struct QuantSegmentTable {
    int precisionAndNumber;  // high nibble precision (0: 8-bit, 1: 16-bit), low nibble number
    uint16_t value;          // every entry
};

// A complete DC table for categories 0..11: four 3-bit codes, then eight 4-bit codes.
inline HuffTable FullDcTable(int number) {
    HuffTable t{number, std::vector<uint8_t>(16, 0), {}};
    t.bits[2] = 4;
    t.bits[3] = 8;
    for (int s = 0; s < 12; ++s) t.values.push_back(static_cast<uint8_t>(s));
    return t;
}

// A complete AC table: EOB 2 bits ("00"), 0x01 3 bits ("010"), then every other
// run/size symbol (including ZRL) with an 8-bit code.
inline HuffTable FullAcTable(int number) {
    HuffTable t{0x10 | number, std::vector<uint8_t>(16, 0), {}};
    t.bits[1] = 1;
    t.bits[2] = 1;
    t.values = {0x00, 0x01};
    for (int r = 0; r < 16; ++r) {
        for (int s = 1; s <= 10; ++s) {
            const int rs = r << 4 | s;
            if (rs != 0x01) t.values.push_back(static_cast<uint8_t>(rs));
        }
    }
    t.values.push_back(0xF0);
    t.bits[7] = static_cast<uint8_t>(t.values.size() - 2);  // 160 codes of 8 bits
    return t;
}

// A table of one 1-bit code ("0") for the given symbol: all-zero data then decodes as that
// symbol again and again.
inline HuffTable OneCodeTable(int classAndNumber, uint8_t symbol) {
    HuffTable t{classAndNumber, std::vector<uint8_t>(16, 0), {symbol}};
    t.bits[0] = 1;
    return t;
}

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

inline void PutWord(Bytes& out, int v) {
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

inline void PutMarker(Bytes& out, int code) {
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(code));
}

inline void PutHuffman(Bytes& out, const std::vector<HuffTable>& tables) {
    if (tables.empty()) return;
    size_t length = 2;
    for (const auto& t : tables) length += 17 + t.values.size();
    PutMarker(out, 0xC4);
    PutWord(out, static_cast<int>(length));
    for (const auto& t : tables) {
        out.push_back(static_cast<uint8_t>(t.classAndNumber));
        for (int i = 0; i < 16; ++i)
            out.push_back(i < static_cast<int>(t.bits.size()) ? t.bits[i] : 0);
        out.insert(out.end(), t.values.begin(), t.values.end());
    }
}

inline Bytes BuildJpeg(const JpegFile& s) {
    Bytes out;
    PutMarker(out, 0xD8);
    if (s.jfif) {
        PutMarker(out, 0xE0);
        PutWord(out, 16);
        const uint8_t id[] = {'J', 'F', 'I', 'F', 0};
        out.insert(out.end(), id, id + 5);
        out.push_back(static_cast<uint8_t>(s.jfifMajor));
        out.push_back(2);
        out.push_back(static_cast<uint8_t>(s.densityUnit));
        PutWord(out, s.xDensity);
        PutWord(out, s.yDensity);
        out.push_back(0);
        out.push_back(0);
    }
    for (const auto& q : s.quant) {
        const bool wide = (q.precisionAndNumber >> 4) != 0;
        PutMarker(out, 0xDB);
        PutWord(out, 2 + 1 + (wide ? 128 : 64));
        out.push_back(static_cast<uint8_t>(q.precisionAndNumber));
        for (int i = 0; i < 64; ++i) {
            if (wide) {
                PutWord(out, q.value);
            } else {
                out.push_back(static_cast<uint8_t>(q.value));
            }
        }
    }
    PutHuffman(out, s.huffman);
    if (s.restartInterval > 0) {
        PutMarker(out, 0xDD);
        PutWord(out, s.driLength);
        PutWord(out, s.restartInterval);
        for (int i = 4; i < s.driLength; ++i) out.push_back(0);
    }
    out.insert(out.end(), s.beforeFrame.begin(), s.beforeFrame.end());
    PutMarker(out, s.sof);
    PutWord(out, 8 + 3 * static_cast<int>(s.components.size()) + s.lengthAdjust);
    out.push_back(static_cast<uint8_t>(s.precision));
    PutWord(out, s.height);
    PutWord(out, s.width);
    out.push_back(static_cast<uint8_t>(s.components.size()));
    for (const auto& c : s.components) {
        out.push_back(static_cast<uint8_t>(c.id));
        out.push_back(static_cast<uint8_t>(c.h << 4 | c.v));
        out.push_back(static_cast<uint8_t>(c.quant));
    }
    out.insert(out.end(), s.beforeScan.begin(), s.beforeScan.end());
    PutMarker(out, 0xDA);
    PutWord(out, 6 + 2 * static_cast<int>(s.scan.size()) + s.sosLengthAdjust);
    out.push_back(static_cast<uint8_t>(static_cast<int>(s.scan.size()) + s.sosCountAdjust));
    for (const auto& c : s.scan) {
        out.push_back(static_cast<uint8_t>(c.id));
        out.push_back(static_cast<uint8_t>(c.dc << 4 | c.ac));
    }
    out.push_back(0);
    out.push_back(63);
    out.push_back(0);
    out.insert(out.end(), s.data.begin(), s.data.end());
    if (s.eoi) PutMarker(out, 0xD9);
    return out;
}

// Appends a further scan (header and data) to a file built with eoi = false.
inline void AppendScan(Bytes& out, const std::vector<ScanComponent>& scan, const Bytes& data) {
    PutMarker(out, 0xDA);
    PutWord(out, 6 + 2 * static_cast<int>(scan.size()));
    out.push_back(static_cast<uint8_t>(scan.size()));
    for (const auto& c : scan) {
        out.push_back(static_cast<uint8_t>(c.id));
        out.push_back(static_cast<uint8_t>(c.dc << 4 | c.ac));
    }
    out.push_back(0);
    out.push_back(63);
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
}

// Entropy-coded data of n zero bytes with a restart marker after every `every` bytes
// (0: none), numbered from `firstMarker` on. With the default one-code tables each byte
// carries four blocks.
inline Bytes ZeroData(int n, int every = 0, int firstMarker = 0) {
    Bytes out;
    int marker = firstMarker;
    for (int i = 0; i < n; ++i) {
        if (every > 0 && i > 0 && i % every == 0) {
            PutMarker(out, 0xD0 + (marker & 7));
            ++marker;
        }
        out.push_back(0);
    }
    return out;
}

// Pseudo-random entropy-coded data with 0xFF bytes stuffed.
inline Bytes NoiseData(int n, uint32_t seed) {
    Bytes out;
    uint32_t x = seed * 2654435761u + 12345u;
    for (int i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const auto b = static_cast<uint8_t>(x >> 24);
        out.push_back(b);
        if (b == 0xFF) out.push_back(0);
    }
    return out;
}

// A three-component YCbCr frame with the given luma sampling, chroma 1 x 1, scanned
// interleaved with the full tables, and noise data enough for the image.
inline JpegFile ColourFile(int width, int height, int lumaH, int lumaV, uint32_t seed) {
    JpegFile s;
    s.width = width;
    s.height = height;
    s.components = {{1, lumaH, lumaV, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
    s.huffman = {FullDcTable(0), FullAcTable(0), FullDcTable(1), FullAcTable(1)};
    s.scan = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
    const int mcus =
        ((width + 8 * lumaH - 1) / (8 * lumaH)) * ((height + 8 * lumaV - 1) / (8 * lumaV));
    s.data = NoiseData(mcus * (lumaH * lumaV + 2) * 6, seed);
    return s;
}

}  // namespace linejpeg::hostile
