// The Huffman encoder's fast twin: the same bit stream as EmitBits / EncodeBlock, built in a
// 64-bit accumulator and moved out 32 bits at a time.
//
// Accumulator: the newest bits are the low `count` bits of `bits` (higher bits are stale).
// Before each append count is below 32 and an append adds at most 32 bits (a code of up to
// 16 bits with its value bits), so 63 bits always suffice. A word goes straight into the
// stream buffer when it holds no 0xFF byte and the buffer has room for all four bytes;
// otherwise it goes byte by byte through WriteByte, with the stuffed zero and the buffer
// flush exactly where the plain coder has them. At the end of an MCU the whole bytes go out
// and the remaining 0..7 bits return to bitBuffer in its own layout (from bit 23 down).
#include <bit>

#include "codec/encode/encode_internal.h"
#include "driver/driver.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace linejpeg {
namespace {

struct BitAccumulator {
    uint64_t bits;
    int32_t count;
};

inline void PutByteStuffed(DriverContext& ctx, int byte) {
    WriteByte(ctx, byte);
    if (byte == 0xFF) WriteByte(ctx, 0x00);
}

inline void PutWord(DriverContext& ctx, uint32_t word) {
    StreamBuffer& s = ctx.stream;
    // A zero byte of ~word is a 0xFF byte of word.
    const uint32_t inverted = ~word;
    const bool hasFF = ((inverted - 0x01010101u) & word & 0x80808080u) != 0;
    if (!hasFF && s.count + 4 <= s.capacity) {
        s.position[0] = static_cast<uint8_t>(word >> 24);
        s.position[1] = static_cast<uint8_t>(word >> 16);
        s.position[2] = static_cast<uint8_t>(word >> 8);
        s.position[3] = static_cast<uint8_t>(word);
        s.position += 4;
        s.count += 4;
        return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        PutByteStuffed(ctx, static_cast<int>((word >> shift) & 0xFF));
    }
}

// Appends the low `size` bits of value (0..32; value has no bits above them).
inline void Append(DriverContext& ctx, BitAccumulator& a, uint64_t value, int32_t size) {
    if (a.count >= 32) {
        a.count -= 32;
        PutWord(ctx, static_cast<uint32_t>(a.bits >> a.count));
    }
    a.bits = (a.bits << size) | value;
    a.count += size;
}

// The code of symbol (& 0xFF) followed by valueSize (0..16) low bits of value; a symbol
// without a code contributes nothing, as in EmitBits.
inline void AppendSymbol(DriverContext& ctx, BitAccumulator& a, const HuffmanEncodeTables& t,
                         int32_t symbol, uint32_t value, int32_t valueSize) {
    const int32_t s = symbol & 0xFF;
    const int32_t length = t.lengthOf[s];  // 0..16
    const uint64_t code = t.codeOf[s] & ((1u << length) - 1);
    const uint64_t extra = value & ((1u << valueSize) - 1);
    Append(ctx, a, (code << valueSize) | extra, length + valueSize);
}

inline BitAccumulator LoadAccumulator(const EncoderWork& w) {
    BitAccumulator a;
    a.count = w.bitCount;
    a.bits = w.bitCount > 0 ? (w.bitBuffer >> (24 - w.bitCount)) : 0;
    return a;
}

inline void StoreAccumulator(DriverContext& ctx, BitAccumulator a) {
    while (a.count >= 8) {
        a.count -= 8;
        PutByteStuffed(ctx, static_cast<int>((a.bits >> a.count) & 0xFF));
    }
    EncoderWork& w = ctx.encoder;
    w.bitCount = a.count;
    const auto rest = static_cast<uint32_t>(a.bits & ((1u << a.count) - 1));
    w.bitBuffer = a.count > 0 ? rest << (24 - a.count) : 0;
}

// Bit k set where coefficient k (zig-zag order) is not zero.
inline uint64_t NonzeroMask(const int16_t* coef) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int k = 0; k < 64; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + k + 8));
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(zeros));
        mask |= static_cast<uint64_t>(~bits & 0xFFFFu) << k;
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= static_cast<uint64_t>(coef[k] != 0) << k;
    return mask;
#endif
}

inline int32_t MagnitudeBits(int32_t v) {
    return static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(v < 0 ? -v : v)));
}

void EncodeBlockInto(DriverContext& ctx, BitAccumulator& a, const CoefBlock& block,
                     const HuffmanEncodeTables& dcCodes, const HuffmanEncodeTables& acCodes) {
    const int16_t* coef = block.coef;
    int32_t v = coef[0];
    int32_t s = MagnitudeBits(v);  // at most 16
    // Negative values send the low bits of v - 1 (the one's complement of |v|).
    AppendSymbol(ctx, a, dcCodes, s, static_cast<uint32_t>(v < 0 ? v - 1 : v), s);

    uint64_t nonzero = NonzeroMask(coef) & ~uint64_t{1};
    int32_t last = 0;  // position of the last coefficient coded
    while (nonzero != 0) {
        const int32_t k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        int32_t run = k - last - 1;
        for (; run > 15; run -= 16) AppendSymbol(ctx, a, acCodes, 0xF0, 0, 0);
        v = coef[k];
        s = MagnitudeBits(v);
        AppendSymbol(ctx, a, acCodes, 16 * run + s, static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
        last = k;
    }
    if (last < 63) AppendSymbol(ctx, a, acCodes, 0x00, 0, 0);
}

// A code word of BuildHuffmanCodeWords followed by valueSize (0..16) low bits of value:
// the bits AppendSymbol appends for the same symbol.
inline void AppendCodeWord(DriverContext& ctx, BitAccumulator& a, uint32_t word, uint32_t value,
                           int32_t valueSize) {
    const uint64_t extra = value & ((1u << valueSize) - 1);
    Append(ctx, a, (static_cast<uint64_t>(word >> 8) << valueSize) | extra,
           static_cast<int32_t>(word & 0xFF) + valueSize);
}

// EncodeBlockInto for a block in natural order with its zig-zag non-zero mask, the DC entry
// replaced by dcDiff.
inline void EncodeNaturalBlock(DriverContext& ctx, BitAccumulator& a, const int16_t* natural,
                               uint64_t nonzero, int16_t dcDiff, const uint32_t* dcWords,
                               const uint32_t* acWords) {
    int32_t v = dcDiff;
    int32_t s = MagnitudeBits(v);  // at most 16
    AppendCodeWord(ctx, a, dcWords[s], static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
    nonzero &= ~uint64_t{1};
    int32_t last = 0;  // position of the last coefficient coded
    while (nonzero != 0) {
        const int32_t k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        int32_t run = k - last - 1;
        for (; run > 15; run -= 16) AppendCodeWord(ctx, a, acWords[0xF0], 0, 0);
        v = natural[kZigZagToNatural[k]];
        s = MagnitudeBits(v);
        AppendCodeWord(ctx, a, acWords[(16 * run + s) & 0xFF],
                       static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
        last = k;
    }
    if (last < 63) AppendCodeWord(ctx, a, acWords[0x00], 0, 0);
}

}  // namespace

void BuildHuffmanCodeWords(CompressState& state, EncoderWork& w) {
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        const HuffmanEncodeTables* tables[2] = {&state.dcTables[c.dcSelector]->derived.encode,
                                                &state.acTables[c.acSelector]->derived.encode};
        for (int t = 0; t < 2; ++t) {
            for (int symbol = 0; symbol < 256; ++symbol) {
                const uint32_t length = tables[t]->lengthOf[symbol];  // 0..16
                const uint32_t code = tables[t]->codeOf[symbol] & ((1u << length) - 1);
                w.codeWords[i][t][symbol] = code << 8 | length;
            }
        }
    }
}

void EncodeMcuRowsDirect(DriverContext& ctx, CompressState& state, SampleArray* planes,
                         int32_t count) {
    EncoderWork& w = ctx.encoder;
    alignas(16) int16_t natural[64];
    BitAccumulator a = LoadAccumulator(w);
    for (int32_t m = 0; m < count; ++m) {
        for (int32_t k = 0; k < state.mcusPerRow; ++k) {
            for (int i = 0; i < state.compsInScan; ++i) {
                const ComponentInfo& c = *state.scanComponents[i];
                const QuantDivisors& q = w.quantDivisors[c.quantSelector];
                const SampleRow* plane = planes[c.componentIndex];
                for (int y = 0; y < c.mcuBlocksHigh; ++y) {
                    for (int x = 0; x < c.mcuBlocksWide; ++x) {
                        const uint64_t nonzero =
                            TransformBlockNatural(plane, (m * c.mcuBlocksHigh + y) * 8,
                                                  (k * c.mcuBlocksWide + x) * 8, natural, q);
                        const int16_t dc = natural[0];
                        const auto diff = static_cast<int16_t>(dc - state.lastDc[i]);
                        state.lastDc[i] = dc;
                        EncodeNaturalBlock(ctx, a, natural, nonzero, diff, w.codeWords[i][0],
                                           w.codeWords[i][1]);
                    }
                }
            }
        }
    }
    StoreAccumulator(ctx, a);
}

void EncodeNaturalBlockFast(DriverContext& ctx, const int16_t* natural, uint64_t nonzero,
                            int16_t dcDiff, const uint32_t* dcWords, const uint32_t* acWords) {
    BitAccumulator a = LoadAccumulator(ctx.encoder);
    EncodeNaturalBlock(ctx, a, natural, nonzero, dcDiff, dcWords, acWords);
    StoreAccumulator(ctx, a);
}

void EncodeBlockFast(DriverContext& ctx, const CoefBlock& block, const HuffmanTable& dc,
                     const HuffmanTable& ac) {
    BitAccumulator a = LoadAccumulator(ctx.encoder);
    EncodeBlockInto(ctx, a, block, dc.derived.encode, ac.derived.encode);
    StoreAccumulator(ctx, a);
}

void EncodeHuffmanMcuFast(DriverContext& ctx, CompressState& state, CoefBlock* blocks) {
    BitAccumulator a = LoadAccumulator(ctx.encoder);
    for (int b = 0; b < state.blocksInMcu; ++b) {
        const int i = state.mcuMembership[b];
        const ComponentInfo& c = *state.scanComponents[i];
        CoefBlock& block = blocks[b];
        const int16_t dc = block.coef[0];
        block.coef[0] = static_cast<int16_t>(dc - state.lastDc[i]);
        state.lastDc[i] = dc;
        EncodeBlockInto(ctx, a, block, state.dcTables[c.dcSelector]->derived.encode,
                        state.acTables[c.acSelector]->derived.encode);
    }
    StoreAccumulator(ctx, a);
}

}  // namespace linejpeg
