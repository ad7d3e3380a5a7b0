#include "support/jpeg_builder.h"

#include <algorithm>

namespace linejpeg::test {
namespace {

// The AC symbol lists of Annex K begin with an irregular run of the most frequent symbols;
// the rest are all remaining run/size symbols (sizes 1..10) in increasing order.
std::vector<uint8_t> AcSymbols(std::vector<uint8_t> prefix) {
    for (int rs = 0; rs < 256; ++rs) {
        const int s = rs & 15;
        if (s < 1 || s > 10) continue;
        if (std::find(prefix.begin(), prefix.end(), rs) != prefix.end()) continue;
        prefix.push_back(static_cast<uint8_t>(rs));
    }
    return prefix;
}

std::vector<uint8_t> DcSymbols() {
    std::vector<uint8_t> v;
    for (int i = 0; i < 12; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
}

}  // namespace

const HuffmanDefinition& LumaDcTable() {
    static const HuffmanDefinition t{{0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                     DcSymbols()};
    return t;
}
const HuffmanDefinition& ChromaDcTable() {
    static const HuffmanDefinition t{{0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                     DcSymbols()};
    return t;
}
const HuffmanDefinition& LumaAcTable() {
    static const HuffmanDefinition t{
        {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
        AcSymbols({0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31,
                   0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
                   0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
                   0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16})};
    return t;
}
const HuffmanDefinition& ChromaAcTable() {
    static const HuffmanDefinition t{
        {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
        AcSymbols({0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12,
                   0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14,
                   0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15,
                   0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1})};
    return t;
}

void BitWriter::Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        acc = (acc << 1) | ((value >> i) & 1);
        if (++count == 8) {
            out->push_back(static_cast<uint8_t>(acc));
            if ((acc & 0xFF) == 0xFF) out->push_back(0);
            acc = 0;
            count = 0;
        }
    }
}

void BitWriter::Flush() {
    if (count > 0) Put((1u << (8 - count)) - 1, 8 - count);
}

HuffmanCodes::HuffmanCodes(const HuffmanDefinition& layout) {
    uint32_t c = 0;
    size_t k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < layout.bits[l]; ++i, ++k) {
            code[layout.values[k]] = static_cast<uint16_t>(c++);
            length[layout.values[k]] = static_cast<uint8_t>(l);
        }
        c <<= 1;
    }
}

namespace {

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
        while (run > 15) {
            PutSymbol(bw, ac, 0xF0);
            run -= 16;
        }
        const int size = Category(zz[k]);
        PutSymbol(bw, ac, (run << 4) | size);
        PutValue(bw, zz[k], size);
        run = 0;
    }
    if (run > 0) PutSymbol(bw, ac, 0x00);
}

void AppendSegment(Bytes& out, int code, const Bytes& payload) {
    const size_t length = payload.size() + 2;
    out.insert(out.end(), {0xFF, static_cast<uint8_t>(code), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length & 0xFF)});
    out.insert(out.end(), payload.begin(), payload.end());
}

namespace {

void AppendTable(Bytes& p, int tc, const HuffmanDefinition& t) {
    p.push_back(static_cast<uint8_t>(tc));
    p.insert(p.end(), t.bits + 1, t.bits + 17);
    p.insert(p.end(), t.values.begin(), t.values.end());
}

}  // namespace

namespace {

// SOS and the entropy-coded data of one scan of the frame components `scan`; records the
// offsets of the scan into *built when it is not null.
void AppendScan(const JpegLayout& layout, const std::vector<int>& scan, int maxH, int maxV,
                Built* built, Bytes& out) {
    Bytes sos = {static_cast<uint8_t>(scan.size())};
    for (int i : scan) {
        const BuildComponent& c = layout.components[static_cast<size_t>(i)];
        sos.insert(sos.end(),
                   {static_cast<uint8_t>(c.id), static_cast<uint8_t>((c.tables << 4) | c.tables)});
    }
    sos.insert(sos.end(), {0, 63, 0});
    AppendSegment(out, 0xDA, sos);
    if (built != nullptr) built->scanStart = out.size();

    const HuffmanCodes dc[2] = {HuffmanCodes(LumaDcTable()), HuffmanCodes(ChromaDcTable())};
    const HuffmanCodes ac[2] = {HuffmanCodes(LumaAcTable()), HuffmanCodes(ChromaAcTable())};
    BitWriter bw{&out};
    std::vector<int> lastDc(scan.size(), 0);
    auto codeBlock = [&](size_t s, int by, int bx) {
        const int comp = scan[s];
        int16_t zz[64] = {};
        if (layout.block) layout.block(comp, by, bx, zz);
        // Table numbers beyond 1 (files the decoder must refuse) are coded with table 1.
        const int t = std::min(layout.components[static_cast<size_t>(comp)].tables, 1);
        EncodeBlock(bw, zz, &lastDc[s], dc[t], ac[t]);
    };
    int mcusPerRow, mcuRows;
    if (scan.size() == 1) {
        const BuildComponent& c = layout.components[static_cast<size_t>(scan[0])];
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
        if (built != nullptr) built->mcuRowStart.push_back(out.size());
        for (int m = 0; m < mcusPerRow; ++m, ++mcu) {
            if (layout.restartInterval > 0 && mcu > 0 && mcu % layout.restartInterval == 0) {
                bw.Flush();
                int number = restarts & 7;
                if (restarts == layout.corruptRestart) number = (number + 1) & 7;
                out.insert(out.end(), {0xFF, static_cast<uint8_t>(0xD0 + number)});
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
                    for (int col = 0; col < c.h; ++col) codeBlock(s, row * c.v + r, m * c.h + col);
                }
            }
        }
    }
    bw.Flush();
}

}  // namespace

Built BuildJpeg(const JpegLayout& layout) {
    Built built;
    Bytes& out = built.bytes;
    out = {0xFF, 0xD8};
    if (layout.jfif) {
        AppendSegment(out, 0xE0,
                      {'J', 'F', 'I', 'F', 0, 1, 2, static_cast<uint8_t>(layout.densityUnit),
                       static_cast<uint8_t>(layout.xDensity >> 8),
                       static_cast<uint8_t>(layout.xDensity & 0xFF),
                       static_cast<uint8_t>(layout.yDensity >> 8),
                       static_cast<uint8_t>(layout.yDensity & 0xFF), 0, 0});
    }
    Bytes dqt;
    for (int t = 0; t < 2; ++t) {
        const bool wide = layout.quantValue > 255;
        dqt.push_back(static_cast<uint8_t>((wide ? 0x10 : 0) | t));
        for (int k = 0; k < 64; ++k) {
            if (wide) dqt.push_back(static_cast<uint8_t>(layout.quantValue >> 8));
            dqt.push_back(static_cast<uint8_t>(layout.quantValue & 0xFF));
        }
    }
    AppendSegment(out, 0xDB, dqt);

    const int n = static_cast<int>(layout.components.size());
    int maxH = 1, maxV = 1;
    for (const BuildComponent& c : layout.components) {
        maxH = std::max(maxH, c.h);
        maxV = std::max(maxV, c.v);
    }
    Bytes sof = {
        static_cast<uint8_t>(layout.precision),     static_cast<uint8_t>(layout.height >> 8),
        static_cast<uint8_t>(layout.height & 0xFF), static_cast<uint8_t>(layout.width >> 8),
        static_cast<uint8_t>(layout.width & 0xFF),  static_cast<uint8_t>(n)};
    for (const BuildComponent& c : layout.components) {
        sof.insert(sof.end(), {static_cast<uint8_t>(c.id), static_cast<uint8_t>((c.h << 4) | c.v),
                               static_cast<uint8_t>(c.quant)});
    }
    AppendSegment(out, layout.sof, sof);
    Bytes dht;
    AppendTable(dht, 0x00, LumaDcTable());
    AppendTable(dht, 0x10, LumaAcTable());
    AppendTable(dht, 0x01, ChromaDcTable());
    AppendTable(dht, 0x11, ChromaAcTable());
    AppendSegment(out, 0xC4, dht);
    if (layout.restartInterval > 0) {
        AppendSegment(out, 0xDD,
                      {static_cast<uint8_t>(layout.restartInterval >> 8),
                       static_cast<uint8_t>(layout.restartInterval & 0xFF)});
    }
    std::vector<std::vector<int>> scans = layout.scans;
    if (scans.empty()) {
        std::vector<int> scan = layout.scanOrder;
        if (scan.empty()) {
            for (int i = 0; i < n; ++i) scan.push_back(i);
        }
        scans.push_back(scan);
    }
    for (size_t si = 0; si < scans.size(); ++si) {
        AppendScan(layout, scans[si], maxH, maxV, si == 0 ? &built : nullptr, out);
    }
    if (layout.eoi) out.insert(out.end(), {0xFF, 0xD9});
    return built;
}

}  // namespace linejpeg::test
