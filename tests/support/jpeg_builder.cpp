/*
 * Builds JPEG files in memory for tests, at two levels. One BuildJpeg writes a JpegFile segment by
 * segment as its fields say, and those fields can also make lengths and counts wrong. The other
 * takes a JpegLayout, codes its blocks through CodeScan, EncodeBlock and BitWriter, and hands the
 * result to the first as finished scan data. ZeroData and NoiseData give scan data without coding
 * blocks, and ColourFile joins noise with Huffman tables in which each bit pattern leads to a
 * symbol. Entropy-coded bytes get a zero stuffed after 0xFF; markers are written directly.
 */
#include "support/jpeg_builder.h"

#include <algorithm>

namespace linejpeg::test {

// High byte first, as JPEG stores its 16-bit fields: 0x0123 becomes 0x01, 0x23. Bits above the low
// 16 are dropped.
void PutWord(Bytes& out, int v) {
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

void PutMarker(Bytes& out, int code) {
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(code));
}

void AppendSegment(Bytes& out, int code, const Bytes& payload) {
    PutMarker(out, code);
    // The length field counts its own two bytes but not the marker, so the 14-byte JFIF payload is
    // written with length 16.
    PutWord(out, static_cast<int>(payload.size() + 2));
    out.insert(out.end(), payload.begin(), payload.end());
}

namespace {

// The AC symbol lists of Annex K begin with an irregular run of the most frequent symbols;
// the rest are all remaining run/size symbols (sizes 1..10) in increasing order.
std::vector<uint8_t> AcSymbols(std::vector<uint8_t> prefix) {
    for (int rs = 0; rs < 256; ++rs) {
        const int s = rs & 15;
        // Symbols of size 0 are skipped here, so 0x00 (end of block) and 0xF0 (16 zeros) must be
        // in the prefix. With them the list has 16 x 10 + 2 = 162 symbols, the sum of the code
        // counts in each AC table.
        if (s < 1 || s > 10) continue;
        if (std::find(prefix.begin(), prefix.end(), rs) != prefix.end()) continue;
        prefix.push_back(static_cast<uint8_t>(rs));
    }
    return prefix;
}

// The twelve size categories 0 to 11, which match the twelve codes counted in each DC table.
std::vector<uint8_t> DcSymbols() {
    std::vector<uint8_t> v;
    for (int i = 0; i < 12; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
}

}  // namespace

const HuffTable& LumaDcTable() {
    // The count list may stop before 16 lengths; the code that reads it takes the missing ones as
    // 0.
    static const HuffTable t{0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1}, DcSymbols()};
    return t;
}

const HuffTable& ChromaDcTable() {
    static const HuffTable t{0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1}, DcSymbols()};
    return t;
}

const HuffTable& LumaAcTable() {
    static const HuffTable t{
        0x10,
        {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
        AcSymbols({0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31,
                   0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
                   0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
                   0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16})};
    return t;
}

const HuffTable& ChromaAcTable() {
    static const HuffTable t{
        0x11,
        {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
        AcSymbols({0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12,
                   0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14,
                   0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15,
                   0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1})};
    return t;
}

// Four codes of 3 bits and eight of 4 bits use up the code space, 4/8 + 8/16 = 1, so arbitrary
// bits always decode to one of the symbols.
HuffTable FullDcTable(int number) {
    HuffTable t{number, std::vector<uint8_t>(16, 0), DcSymbols()};
    t.bits[2] = 4;
    t.bits[3] = 8;
    return t;
}

// One code of 2 bits, one of 3 bits and 160 of 8 bits also fill the code space: 1/4 + 1/8 +
// 160/256 = 1. The end-of-block symbol 0x00 gets the shortest code, so blocks of random bits tend
// to end early.
HuffTable FullAcTable(int number) {
    HuffTable t{0x10 | number, std::vector<uint8_t>(16, 0), {0x00, 0x01}};
    t.bits[1] = 1;
    t.bits[2] = 1;
    for (int r = 0; r < 16; ++r) {
        for (int s = 1; s <= 10; ++s) {
            const int rs = r << 4 | s;
            // 0x01 already has the 3-bit code, and a second entry would give it two codes.
            if (rs != 0x01) t.values.push_back(static_cast<uint8_t>(rs));
        }
    }
    t.values.push_back(0xF0);
    t.bits[7] = static_cast<uint8_t>(t.values.size() - 2);  // 160 codes of 8 bits
    return t;
}

// The symbol gets the one-bit code 0, which leaves a 1 bit without a meaning.
HuffTable OneCodeTable(int classAndNumber, uint8_t symbol) {
    HuffTable t{classAndNumber, std::vector<uint8_t>(16, 0), {symbol}};
    t.bits[0] = 1;
    return t;
}

// Writes the low bits of value, highest first, and keeps an unfinished byte in acc until later
// calls complete it. With bits equal to 0 nothing is written.
void BitWriter::Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        acc = (acc << 1) | ((value >> i) & 1);
        if (++count == 8) {
            out->push_back(static_cast<uint8_t>(acc));
            // A zero follows each 0xFF so that a decoder does not take the byte for the start of a
            // marker.
            if ((acc & 0xFF) == 0xFF) out->push_back(0);
            acc = 0;
            count = 0;
        }
    }
}

void BitWriter::Flush() {
    // Fills the last byte with 1 bits: with 3 bits pending it adds five, the value 31. On a byte
    // boundary nothing is added. Going through Put means that a final 0xFF is stuffed too.
    if (count > 0) Put((1u << (8 - count)) - 1, 8 - count);
}

// Gives out codes in increasing order within a length and appends a 0 bit when going to the next
// length. For the luma DC table symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets
// 1110.
HuffmanCodes::HuffmanCodes(const HuffTable& table) {
    uint32_t c = 0;
    size_t k = 0;
    for (size_t l = 1; l <= 16; ++l) {
        const int count = l <= table.bits.size() ? table.bits[l - 1] : 0;
        for (int i = 0; i < count && k < table.values.size(); ++i, ++k) {
            code[table.values[k]] = static_cast<uint16_t>(c++);
            length[table.values[k]] = static_cast<uint8_t>(l);
        }
        c <<= 1;
    }
}

namespace {

// Number of bits in the magnitude: 0 for 0, and 3 for both 5 and -5.
int Category(int v) {
    int a = v < 0 ? -v : v;
    int s = 0;
    while (a > 0) {
        ++s;
        a >>= 1;
    }
    return s;
}

void PutValue(BitWriter& bw, int v, int s) {
    if (s == 0) return;
    // A negative value is sent as v + 2^s - 1, whose top bit is 0, which is how a decoder tells
    // the sign. With s = 3, 5 becomes 101 and -5 becomes 2, or 010.
    const uint32_t bits =
        v < 0 ? static_cast<uint32_t>(v + (1 << s) - 1) : static_cast<uint32_t>(v);
    bw.Put(bits, s);
}

void PutSymbol(BitWriter& bw, const HuffmanCodes& t, int symbol) {
    bw.Put(t.code[symbol], t.length[symbol]);
}

}  // namespace

void EncodeBlock(BitWriter& bw, const int16_t zz[64], int* lastDc, const HuffmanCodes& dc,
                 const HuffmanCodes& ac) {
    // The DC value is coded as the difference from the previous block of the same component. The
    // caller owns lastDc and must set it to 0 at the start of a scan and after each restart
    // marker.
    const int diff = zz[0] - *lastDc;
    *lastDc = zz[0];
    const int s = Category(diff);
    PutSymbol(bw, dc, s);
    PutValue(bw, diff, s);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        if (zz[k] == 0) {
            ++run;
            continue;
        }
        // A symbol has only four bits for the run. 17 zeros before a value become one 0xF0 for 16
        // of them and a run of 1.
        while (run > 15) {
            PutSymbol(bw, ac, 0xF0);
            run -= 16;
        }
        const int size = Category(zz[k]);
        PutSymbol(bw, ac, (run << 4) | size);
        PutValue(bw, zz[k], size);
        run = 0;
    }
    // One end-of-block symbol covers all trailing zeros, which is why 0xF0 is written only once a
    // non-zero value has been found. If the last coefficient is non-zero, run is 0 and the block
    // ends without this symbol.
    if (run > 0) PutSymbol(bw, ac, 0x00);
}

namespace {

void PutScanHeader(Bytes& out, const std::vector<ScanComponent>& scan, int lengthAdjust,
                   int countAdjust) {
    PutMarker(out, 0xDA);
    // Two bytes of length, one of count, two per component and three closing bytes make 6 + 2n.
    // The adjustments change only the stated length and count; the components written stay the
    // same.
    PutWord(out, 6 + 2 * static_cast<int>(scan.size()) + lengthAdjust);
    out.push_back(static_cast<uint8_t>(static_cast<int>(scan.size()) + countAdjust));
    for (const auto& c : scan) {
        out.push_back(static_cast<uint8_t>(c.id));
        out.push_back(static_cast<uint8_t>(c.dc << 4 | c.ac));
    }
    // The closing bytes select coefficients 0 to 63 with no successive approximation, the fixed
    // values of a sequential scan.
    out.push_back(0);
    out.push_back(63);
    out.push_back(0);
}

}  // namespace

Bytes BuildJpeg(const JpegFile& s) {
    Bytes out;
    PutMarker(out, 0xD8);
    if (s.jfif) {
        AppendSegment(
            out, 0xE0,
            {'J', 'F', 'I', 'F', 0, static_cast<uint8_t>(s.jfifMajor), 2,
             static_cast<uint8_t>(s.densityUnit), static_cast<uint8_t>(s.xDensity >> 8),
             static_cast<uint8_t>(s.xDensity & 0xFF), static_cast<uint8_t>(s.yDensity >> 8),
             static_cast<uint8_t>(s.yDensity & 0xFF), 0, 0});
    }
    for (const auto& q : s.quant) {
        // A non-zero high nibble means 16-bit entries, so the 64 values take 128 bytes instead of
        // 64.
        const bool wide = (q.precisionAndNumber >> 4) != 0;
        Bytes dqt = {static_cast<uint8_t>(q.precisionAndNumber)};
        for (int i = 0; i < 64; ++i) {
            if (wide) dqt.push_back(static_cast<uint8_t>(q.value >> 8));
            dqt.push_back(static_cast<uint8_t>(q.value & 0xFF));
        }
        AppendSegment(out, 0xDB, dqt);
    }
    if (!s.huffman.empty()) {
        // All tables go into one segment, one after the other, each with its 16 counts padded with
        // zeros.
        Bytes dht;
        for (const auto& t : s.huffman) {
            dht.push_back(static_cast<uint8_t>(t.classAndNumber));
            for (size_t i = 0; i < 16; ++i) dht.push_back(i < t.bits.size() ? t.bits[i] : 0);
            dht.insert(dht.end(), t.values.begin(), t.values.end());
        }
        AppendSegment(out, 0xC4, dht);
    }
    if (s.restartInterval > 0) {
        PutMarker(out, 0xDD);
        PutWord(out, s.driLength);
        PutWord(out, s.restartInterval);
        // The length and the interval take four bytes, so a longer stated length is filled up with
        // zeros and stays true to the bytes present.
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
    PutScanHeader(out, s.scan, s.sosLengthAdjust, s.sosCountAdjust);
    out.insert(out.end(), s.data.begin(), s.data.end());
    if (s.eoi) PutMarker(out, 0xD9);
    return out;
}

void AppendScan(Bytes& out, const std::vector<ScanComponent>& scan, const Bytes& data) {
    PutScanHeader(out, scan, 0, 0);
    out.insert(out.end(), data.begin(), data.end());
}

Bytes ZeroData(int n, int every, int firstMarker) {
    Bytes out;
    int marker = firstMarker;
    for (int i = 0; i < n; ++i) {
        // With n = 10 and every = 4, markers stand before bytes 4 and 8, never before the first
        // byte or after the last. Their numbers wrap from 7 to 0.
        if (every > 0 && i > 0 && i % every == 0) {
            PutMarker(out, 0xD0 + (marker & 7));
            ++marker;
        }
        out.push_back(0);
    }
    return out;
}

Bytes NoiseData(int n, uint32_t seed) {
    Bytes out;
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on each platform.
    uint32_t x = seed * 2654435761u + 12345u;
    for (int i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const auto b = static_cast<uint8_t>(x >> 24);
        out.push_back(b);
        // Stuffed zeros come on top of n, so the result can be longer than n, but it never
        // contains a marker.
        if (b == 0xFF) out.push_back(0);
    }
    return out;
}

JpegFile ColourFile(int width, int height, int lumaH, int lumaV, uint32_t seed) {
    JpegFile s;
    s.width = width;
    s.height = height;
    s.components = {{1, lumaH, lumaV, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
    s.huffman = {FullDcTable(0), FullAcTable(0), FullDcTable(1), FullAcTable(1)};
    s.scan = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
    // Partly covered MCUs count as whole: 17 x 16 pixels with 2 x 2 luma sampling give 2 x 1 MCUs.
    // Each has 4 + 2 blocks at 6 bytes, so 72 noise bytes are made.
    const int mcus =
        ((width + 8 * lumaH - 1) / (8 * lumaH)) * ((height + 8 * lumaV - 1) / (8 * lumaV));
    s.data = NoiseData(mcus * (lumaH * lumaV + 2) * 6, seed);
    return s;
}

namespace {

// The entropy-coded data of one scan of the frame components `scan`, with the offset of
// each MCU row within it.
Bytes CodeScan(const JpegLayout& layout, const std::vector<int>& scan, int maxH, int maxV,
               std::vector<size_t>* rowStarts) {
    Bytes out;
    const HuffmanCodes dc[2] = {HuffmanCodes(LumaDcTable()), HuffmanCodes(ChromaDcTable())};
    const HuffmanCodes ac[2] = {HuffmanCodes(LumaAcTable()), HuffmanCodes(ChromaAcTable())};
    BitWriter bw{&out};
    // One DC predictor for each component in the scan, indexed by its position there and not by
    // its number in the frame.
    std::vector<int> lastDc(scan.size(), 0);
    auto codeBlock = [&](size_t s, int by, int bx) {
        const int comp = scan[s];
        int16_t zz[64] = {};
        // Without a block function all coefficients stay 0.
        if (layout.block) layout.block(comp, by, bx, zz);
        // Table numbers beyond 1 (files the decoder must refuse) are coded with table 1.
        const int t = std::min(layout.components[static_cast<size_t>(comp)].tables, 1);
        EncodeBlock(bw, zz, &lastDc[s], dc[t], ac[t]);
    };
    int mcusPerRow, mcuRows;
    if (scan.size() == 1) {
        const BuildComponent& c = layout.components[static_cast<size_t>(scan[0])];
        // A scan with one component has one block per MCU and covers only that component's own
        // size, without padding to full MCUs. At width 17 a luma component with h = 2 of maxH = 2
        // has 3 blocks per row, while an interleaved scan codes 2 MCUs, or 4 blocks.
        const int cw = (c.h * layout.width + maxH - 1) / maxH;
        const int ch = (c.v * layout.height + maxV - 1) / maxV;
        mcusPerRow = (cw + 7) / 8;
        mcuRows = (ch + 7) / 8;
    } else {
        mcusPerRow = (layout.width + 8 * maxH - 1) / (8 * maxH);
        mcuRows = (layout.height + 8 * maxV - 1) / (8 * maxV);
    }
    int mcu = 0, restarts = 0;
    for (int row = 0; row < mcuRows; ++row) {
        // Bits still pending in bw go into the byte at this offset, so a row can start inside that
        // byte. A restart marker due at the row start comes after the offset.
        rowStarts->push_back(out.size());
        for (int m = 0; m < mcusPerRow; ++m, ++mcu) {
            if (layout.restartInterval > 0 && mcu > 0 && mcu % layout.restartInterval == 0) {
                // The pending bits must be out before the marker, which has to start on a byte
                // boundary. The predictors are then cleared, as a decoder does at a restart.
                bw.Flush();
                int number = restarts & 7;
                // Gives the chosen restart, counted from 0, the number after the right one.
                if (restarts == layout.corruptRestart) number = (number + 1) & 7;
                PutMarker(out, 0xD0 + number);
                ++restarts;
                std::fill(lastDc.begin(), lastDc.end(), 0);
            }
            if (scan.size() == 1) {
                codeBlock(0, row, m);
                continue;
            }
            for (size_t s = 0; s < scan.size(); ++s) {
                const BuildComponent& c = layout.components[static_cast<size_t>(scan[s])];
                for (int r = 0; r < c.v; ++r) {
                    // Block positions count across the whole component, and in the last MCUs they
                    // can lie beyond the image edge, so the block function is also asked for
                    // padding blocks.
                    for (int col = 0; col < c.h; ++col) codeBlock(s, row * c.v + r, m * c.h + col);
                }
            }
        }
    }
    bw.Flush();
    return out;
}

std::vector<ScanComponent> ScanComponents(const JpegLayout& layout, const std::vector<int>& scan) {
    std::vector<ScanComponent> out;
    for (int i : scan) {
        const BuildComponent& c = layout.components[static_cast<size_t>(i)];
        out.push_back({c.id, c.tables, c.tables});
    }
    return out;
}

}  // namespace

Built BuildJpeg(const JpegLayout& layout) {
    JpegFile file;
    file.sof = layout.sof;
    file.precision = layout.precision;
    file.width = layout.width;
    file.height = layout.height;
    file.components.clear();
    int maxH = 1, maxV = 1;
    for (const BuildComponent& c : layout.components) {
        file.components.push_back({c.id, c.h, c.v, c.quant});
        maxH = std::max(maxH, c.h);
        maxV = std::max(maxV, c.v);
    }
    file.jfif = layout.jfif;
    file.densityUnit = layout.densityUnit;
    file.xDensity = layout.xDensity;
    file.yDensity = layout.yDensity;
    // Values above 255 need 16-bit table entries, marked by 1 in the high nibble.
    const int wide = layout.quantValue > 255 ? 0x10 : 0;
    file.quant = {{wide | 0, layout.quantValue}, {wide | 1, layout.quantValue}};
    file.huffman = {LumaDcTable(), LumaAcTable(), ChromaDcTable(), ChromaAcTable()};
    file.restartInterval = layout.restartInterval;

    std::vector<std::vector<int>> scans = layout.scans;
    // If no scans are listed there is a single one, in scanOrder if that is given and otherwise
    // with the components in frame order.
    if (scans.empty()) {
        std::vector<int> scan = layout.scanOrder;
        if (scan.empty()) {
            for (int i = 0; i < static_cast<int>(layout.components.size()); ++i) scan.push_back(i);
        }
        scans.push_back(scan);
    }
    Built built;
    file.scan = ScanComponents(layout, scans[0]);
    file.data = CodeScan(layout, scans[0], maxH, maxV, &built.mcuRowStart);
    // The end marker is held back so that the scan data closes the file. The next lines can then
    // find scanStart by subtracting its size, and further scans can be appended.
    file.eoi = false;
    built.bytes = BuildJpeg(file);
    built.scanStart = built.bytes.size() - file.data.size();
    // Turns offsets within the scan data into offsets within the file. Only the first scan has its
    // rows recorded.
    for (size_t& start : built.mcuRowStart) start += built.scanStart;
    for (size_t si = 1; si < scans.size(); ++si) {
        std::vector<size_t> ignored;
        AppendScan(built.bytes, ScanComponents(layout, scans[si]),
                   CodeScan(layout, scans[si], maxH, maxV, &ignored));
    }
    if (layout.eoi) PutMarker(built.bytes, 0xD9);
    return built;
}

}  // namespace linejpeg::test
