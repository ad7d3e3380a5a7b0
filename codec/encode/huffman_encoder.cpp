// Huffman entropy encoder for sequential DCT scans (T.81 F.1.2).
//
// Bit accumulator: the pending bits sit in bits 23 downwards of bitBuffer, the oldest at
// bit 23. At most 7 bits are pending between calls and a code is at most 16 bits, so a new
// code always fits below bit 24 (7 + 16 = 23); each call then moves out at most two whole
// bytes. Example: 3 pending bits 101 and the code 0x1A of 5 bits give total 8, buffer bits
// 23..16 = 10111010, and the byte 0xBA goes out.
#include <bit>

#include "codec/encode/encode_internal.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

// Moves every whole byte of the accumulator into the stream buffer, stuffing a zero byte
// after each 0xFF so that the data can never read as a marker.
inline int32_t PutWholeBytes(DriverContext& ctx, uint32_t& buffer, int32_t total) {
    while (total >= 8) {
        const int byte = static_cast<int>((buffer >> 16) & 0xFF);
        WriteByte(ctx, byte);
        if (byte == 0xFF) WriteByte(ctx, 0x00);
        buffer <<= 8;
        total -= 8;
    }
    return total;
}

// Number of bits of |v|: 0 for 0.
inline int32_t MagnitudeBits(int32_t v) {
    const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
    return static_cast<int32_t>(std::bit_width(magnitude));
}

inline void EmitSymbol(DriverContext& ctx, const HuffmanEncodeTables& t, int32_t symbol) {
    const int32_t s = symbol & 0xFF;
    EmitBits(ctx, t.codeOf[s], t.lengthOf[s]);
}

void EncodeHuffmanMcu(DriverContext& ctx, CompressState& state, CoefBlock* blocks) {
    for (int b = 0; b < state.blocksInMcu; ++b) {
        const int i = state.mcuMembership[b];
        const ComponentInfo& c = *state.scanComponents[i];
        CoefBlock& block = blocks[b];
        const int16_t dc = block.coef[0];
        block.coef[0] = static_cast<int16_t>(dc - state.lastDc[i]);
        state.lastDc[i] = dc;
        EncodeBlock(ctx, block, *state.dcTables[c.dcSelector], *state.acTables[c.acSelector]);
    }
}

void FinishHuffmanEncoder(DriverContext& ctx, CompressState& /*state*/) {
    FlushBits(ctx);
}

}  // namespace

void StartHuffmanEncoder(DriverContext& ctx, CompressState& state) {
    ctx.encoder.bitBuffer = 0;
    ctx.encoder.bitCount = 0;
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        DeriveEncodeTable(*state.dcTables[c.dcSelector]);
        DeriveEncodeTable(*state.acTables[c.acSelector]);
        state.lastDc[i] = 0;
    }
}

int SelectHuffmanEncoder(CompressState& state) {
    const EncoderKernels kernels = SelectEncoderKernels();
    state.methods->StartEntropyCoder = kernels.startEntropyCoder;
    state.methods->EncodeMcu = EncodeHuffmanMcu;
    state.methods->EncodeStripe = kernels.encodeStripe;
    state.methods->FinishEntropyCoder = FinishHuffmanEncoder;
    return IffOk;
}

void DeriveEncodeTable(HuffmanTable& table) {
    // Code lengths in symbol order (Figure C.1); a table claiming more than 256 codes is cut
    // at 256 so that no entry is written outside the arrays.
    uint8_t lengths[256];
    int32_t n = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int k = 0; k < table.bits[l] && n < 256; ++k) lengths[n++] = static_cast<uint8_t>(l);
    }
    HuffmanEncodeTables& e = table.derived.encode;
    for (int s = 0; s < 256; ++s) e.lengthOf[s] = 0;
    // Canonical codes (Figure C.2) assigned straight to the symbols (Figure C.3).
    uint32_t code = 0;
    int32_t p = 0;
    int32_t length = n > 0 ? lengths[0] : 0;
    while (p < n) {
        while (p < n && lengths[p] == length) {
            const uint8_t symbol = table.huffval[p];
            e.codeOf[symbol] = static_cast<uint16_t>(code);
            e.lengthOf[symbol] = static_cast<uint8_t>(length);
            ++code;
            ++p;
        }
        code <<= 1;
        ++length;
    }
}

void EncodeBlock(DriverContext& ctx, const CoefBlock& block, const HuffmanTable& dc,
                 const HuffmanTable& ac) {
    const HuffmanEncodeTables& dcCodes = dc.derived.encode;
    const HuffmanEncodeTables& acCodes = ac.derived.encode;

    int32_t v = block.coef[0];
    int32_t s = MagnitudeBits(v);
    EmitSymbol(ctx, dcCodes, s);
    // Negative values send the low bits of v - 1 (the one's complement of |v|).
    if (s > 0) EmitBits(ctx, static_cast<uint32_t>(v < 0 ? v - 1 : v), s);

    int32_t run = 0;
    for (int k = 1; k < 64; ++k) {
        v = block.coef[k];
        if (v == 0) {
            ++run;
            continue;
        }
        while (run > 15) {
            EmitSymbol(ctx, acCodes, 0xF0);
            run -= 16;
        }
        s = MagnitudeBits(v);
        EmitSymbol(ctx, acCodes, 16 * run + s);
        EmitBits(ctx, static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
        run = 0;
    }
    if (run > 0) EmitSymbol(ctx, acCodes, 0x00);
}

void EmitBits(DriverContext& ctx, uint32_t code, int32_t size) {
    if (size <= 0) return;
    if (size > 16) size = 16;
    EncoderWork& w = ctx.encoder;
    const uint32_t value = (code & 0xFFFF) & ((1u << size) - 1);
    const int32_t total = w.bitCount + size;
    w.bitBuffer |= value << (24 - total);
    w.bitCount = PutWholeBytes(ctx, w.bitBuffer, total);
}

void FlushBits(DriverContext& ctx) {
    EncoderWork& w = ctx.encoder;
    const int32_t total = w.bitCount + 7;
    w.bitBuffer |= 0x7Fu << (24 - total);
    (void)PutWholeBytes(ctx, w.bitBuffer, total);
    w.bitBuffer = 0;
    w.bitCount = 0;
}

}  // namespace linejpeg
