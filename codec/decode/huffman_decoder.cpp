// Huffman entropy decoder of sequential scans: one MCU of dequantised coefficient blocks
// per call.
//
// Bit buffer invariant: inputBits holds inputBitCount unconsumed bits, right-aligned
// (higher bits are stale and masked off when taken). Whole bytes are appended only while
// the count stays at most 15; the low bits of a byte that would overshoot wait in
// pendingBits and are moved in first at the next fill. After that move the count is at
// most 14 + 7 = 21, so 32 bits always suffice.
#include "codec/decode/decode_internal.h"
#include "codec/decode/decoder_steps.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

constexpr int kFillLimit = 15;
constexpr int kLookaheadBits = 8;

constexpr uint32_t kLowBitsMask[17] = {0,   1,    3,    7,    15,   31,    63,    127,  255,
                                       511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};

// Appends bytes until 15 bits are present. At a marker the two bytes are put back so that
// the next reader meets it again; filling then stops once n bits are present, and zero
// bytes stand in for the data that is missing below n.
void FillBitBuffer(DriverContext& ctx, int n) {
    DecoderWork& w = ctx.decoder;
    if (w.pendingBitCount > 0) {
        w.inputBits = (w.inputBits << w.pendingBitCount) | w.pendingBits;
        w.inputBitCount += w.pendingBitCount;
        w.pendingBitCount = 0;
    }
    while (w.inputBitCount < kFillLimit) {
        int b = ReadByte(ctx);
        if (b == 0xFF) {
            const int m = ReadByte(ctx);
            if (m != 0) {
                UnreadByte(ctx, m);
                UnreadByte(ctx, 0xFF);
                if (w.inputBitCount >= n) return;
                b = 0;
            }
        }
        if (w.inputBitCount + 8 <= kFillLimit) {
            w.inputBits = (w.inputBits << 8) | static_cast<uint32_t>(b);
            w.inputBitCount += 8;
        } else {
            const int e = w.inputBitCount + 8 - kFillLimit;  // 1..7
            w.inputBits = (w.inputBits << (8 - e)) | (static_cast<uint32_t>(b) >> e);
            w.inputBitCount = kFillLimit;
            w.pendingBits = static_cast<uint32_t>(b) & kLowBitsMask[e];
            w.pendingBitCount = e;
        }
    }
}

inline uint32_t TakeBits(DecoderWork& w, int s) {
    w.inputBitCount -= s;
    return (w.inputBits >> w.inputBitCount) & kLowBitsMask[s];
}

// Bit-by-bit search from length n (1 or 9) up to 16; 17 bits without a match give symbol 0.
int DecodeLongCode(DriverContext& ctx, const HuffmanTable& table, int n) {
    DecoderWork& w = ctx.decoder;
    const HuffmanDecodeTables& d = table.derived.decode;
    if (w.inputBitCount < n) FillBitBuffer(ctx, n);
    int32_t code = static_cast<int32_t>(TakeBits(w, n));
    int l = n;
    while (code > d.maxCode[l]) {
        if (w.inputBitCount < 1) FillBitBuffer(ctx, 1);
        code = (code << 1) | static_cast<int32_t>(TakeBits(w, 1));
        ++l;
    }
    if (l > 16) return 0;
    // code lies within minCode[l] .. maxCode[l], so the index stays below the table's
    // symbol count (at most 256).
    return table.huffval[(d.valPtr[l] + code - d.minCode[l]) & 0xFF];
}

inline int DecodeSymbol(DriverContext& ctx, const HuffmanTable& table) {
    DecoderWork& w = ctx.decoder;
    if (w.inputBitCount < kLookaheadBits) {
        FillBitBuffer(ctx, 0);
        if (w.inputBitCount < kLookaheadBits) return DecodeLongCode(ctx, table, 1);
    }
    const uint32_t look = (w.inputBits >> (w.inputBitCount - kLookaheadBits)) & 0xFF;
    const int length = table.derived.decode.lookLength[look];
    if (length > 0) {
        w.inputBitCount -= length;
        return table.derived.decode.lookSymbol[look];
    }
    return DecodeLongCode(ctx, table, kLookaheadBits + 1);
}

// EXTEND of s (1..15) received bits.
inline int32_t ReceiveExtend(DriverContext& ctx, int s) {
    DecoderWork& w = ctx.decoder;
    if (w.inputBitCount < s) FillBitBuffer(ctx, s);
    int32_t v = static_cast<int32_t>(TakeBits(w, s));
    if (v < kExtendThreshold[s]) v += kExtendOffset[s];
    return v;
}

void FinishHuffmanDecoder(DriverContext&, DecompressState&) {}

}  // namespace

int ProcessRestart(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    w.inputBitCount = 0;  // the fill bits at the end of the interval
    int m;
    for (;;) {
        int b = ReadByte(ctx);
        while (b != 0xFF) b = ReadByte(ctx);
        do {
            m = ReadByte(ctx);
        } while (m == 0xFF);
        if (m != 0) break;
    }
    if (m != 0xD0 + state.nextRestartNum) return IffErrDataEnded;
    for (int i = 0; i < state.compsInScan; ++i) state.lastDc[i] = 0;
    state.restartsToGo = state.restartInterval;
    state.nextRestartNum = static_cast<int16_t>((state.nextRestartNum + 1) & 7);
    w.pendingBits = 0;
    w.pendingBitCount = 0;
    return IffOk;
}

bool HuffmanTableFits(const HuffmanTable& table) {
    // The codes of length l start where those of length l - 1 ended, shifted left by one;
    // they fit while they stay below 2^l.
    uint32_t next = 0;
    uint32_t total = 0;
    for (int l = 1; l <= 16; ++l) {
        total += table.bits[l];
        if (total > 256) return false;  // more codes than huffval holds
        next += table.bits[l];
        if (next > (1u << l)) return false;
        next <<= 1;
    }
    return true;
}

void BuildDecodeTables(HuffmanTable& table) {
    HuffmanDecodeTables& d = table.derived.decode;
    // Codes in list order (increasing length), Figure C.2 of T.81.
    uint16_t codes[256];
    uint8_t lengths[256];
    int count = 0;
    uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int k = 0; k < table.bits[l] && count < 256; ++k) {
            codes[count] = static_cast<uint16_t>(code++);
            lengths[count] = static_cast<uint8_t>(l);
            ++count;
        }
        code <<= 1;
    }
    int p = 0;
    for (int l = 1; l <= 16; ++l) {
        if (table.bits[l] == 0) {
            d.maxCode[l] = -1;
            continue;
        }
        d.valPtr[l] = p;
        d.minCode[l] = codes[p];
        p += table.bits[l];
        d.maxCode[l] = codes[p - 1];
    }
    d.maxCode[17] = 0xFFFFF;
    for (int i = 0; i < 256; ++i) {
        d.lookLength[i] = 0;
        d.lookSymbol[i] = 0;
    }
    for (int k = 0; k < count && lengths[k] <= kLookaheadBits; ++k) {
        const int spare = kLookaheadBits - lengths[k];
        const int first = codes[k] << spare;
        for (int j = 0; j < (1 << spare); ++j) {
            d.lookLength[first + j] = lengths[k];
            d.lookSymbol[first + j] = table.huffval[k];
        }
    }
}

void SelectEntropyDecoder(DecompressState& state) {
    const DecoderKernels kernels = SelectDecoderKernels();
    state.methods->StartEntropyDecoder = kernels.startEntropyDecoder;
    state.methods->DecodeMcu = DecodeHuffmanMcu;
    state.methods->FinishEntropyDecoder = FinishHuffmanDecoder;
}

int StartHuffmanDecoder(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    w.inputBits = 0;
    w.inputBitCount = 0;
    w.pendingBits = 0;
    w.pendingBitCount = 0;
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        if (c.dcSelector < 0 || c.dcSelector > 3 || c.acSelector < 0 || c.acSelector > 3) {
            return IffErrInvalid;
        }
        HuffmanTable* dc = state.dcTables[c.dcSelector];
        HuffmanTable* ac = state.acTables[c.acSelector];
        if (dc == nullptr || ac == nullptr) return IffErrInvalid;
        // Codes that do not fit their lengths would index the lookahead out of range.
        if (!HuffmanTableFits(*dc) || !HuffmanTableFits(*ac)) return IffErrBadData;
        // Every coefficient is multiplied by this table.
        if (c.quantSelector < 0 || c.quantSelector > 3 ||
            state.quantTables[c.quantSelector] == nullptr) {
            return IffErrBadData;
        }
        BuildDecodeTables(*dc);
        BuildDecodeTables(*ac);
        state.lastDc[i] = 0;
    }
    state.restartsToGo = state.restartInterval;
    state.nextRestartNum = 0;
    return IffOk;
}

int DecodeHuffmanMcu(DriverContext& ctx, DecompressState& state, CoefBlock** blocks) {
    if (state.restartInterval != 0) {
        if (state.restartsToGo == 0) {
            const int r = ProcessRestart(ctx, state);
            if (r != IffOk) return r;
        }
        --state.restartsToGo;
    }
    for (int b = 0; b < state.blocksInMcu; ++b) {
        const int i = state.mcuMembership[b];
        const ComponentInfo& c = *state.scanComponents[i];
        const uint16_t* q = state.quantTables[c.quantSelector]->values;
        int16_t* coef = blocks[b]->coef;

        // DC. Categories above 15 do not occur in 8-bit data and have no extend entries:
        // such a symbol is taken as a difference of 0 and no value bits are read.
        const int s = DecodeSymbol(ctx, *state.dcTables[c.dcSelector]);
        int32_t diff = 0;
        if (s > 0 && s <= 15) diff = ReceiveExtend(ctx, s);
        state.lastDc[i] = static_cast<int16_t>(state.lastDc[i] + diff);
        coef[0] = static_cast<int16_t>(static_cast<int32_t>(state.lastDc[i]) * q[0]);

        // AC.
        const HuffmanTable& acTable = *state.acTables[c.acSelector];
        for (int k = 1; k < 64;) {
            const int rs = DecodeSymbol(ctx, acTable);
            const int r = rs >> 4;
            const int size = rs & 15;
            if (size > 0) {
                k += r;
                const int32_t v = ReceiveExtend(ctx, size);
                // A run past position 63 is corrupt: its value is read and dropped, and
                // the block ends there.
                if (k > 63) break;
                coef[kNaturalOrder[k]] = static_cast<int16_t>(v * q[k]);
                ++k;
            } else if (r == 15) {
                k += 16;
            } else {
                break;  // end of block
            }
        }
    }
    return IffOk;
}

}  // namespace linejpeg
