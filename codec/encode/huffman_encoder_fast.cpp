// The Huffman encoder's fast twins: the same bit stream as EmitBits / EncodeBlock, built in
// the 64-bit accumulator of fused_block_inl.h and moved out 32 bits at a time.
#include <bit>

#include "codec/encode/encode_internal.h"
#include "codec/encode/fused_block_inl.h"
#include "driver/driver.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace linejpeg {
namespace {

using fused::Append;
using fused::AppendSymbol;
using fused::BitAccumulator;
using fused::LoadAccumulator;
using fused::MagnitudeBits;
using fused::StoreAccumulator;

// Bit k set where coefficient k (zig-zag order) is not zero.
inline uint64_t NonzeroMask(const int16_t* coef) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int k = 0; k < 64; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + k + 8));
        // Each compare gives -1 (equal to zero) or 0 per 16-bit lane, which the signed pack keeps
        // as 0xFF or 0x00, so movemask yields one bit per coefficient, a's eight in the low half.
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(zeros));
        // The bits mark zeros, so they are inverted; the 0xFFFF mask drops the ones that the
        // inversion sets above bit 15, which would otherwise mark later coefficients.
        mask |= static_cast<uint64_t>(~bits & 0xFFFFu) << k;
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= static_cast<uint64_t>(coef[k] != 0) << k;
    return mask;
#endif
}

// Walks only the nonzero AC coefficients through a bit mask, and finds each zero run from the
// distance between neighbouring positions instead of counting zeros.
void EncodeBlockInto(DriverContext& ctx, BitAccumulator& a, const CoefBlock& block,
                     const HuffmanEncodeTables& dcCodes, const HuffmanEncodeTables& acCodes) {
    const int16_t* coef = block.coef;
    int32_t v = coef[0];
    int32_t s = MagnitudeBits(v);  // at most 16
    // Negative values send the low bits of v - 1 (the one's complement of |v|).
    AppendSymbol(ctx, a, dcCodes, s, static_cast<uint32_t>(v < 0 ? v - 1 : v), s);

    // Bit 0 is the DC term, already coded above; left set, it would be coded again as an AC
    // coefficient.
    uint64_t nonzero = NonzeroMask(coef) & ~uint64_t{1};
    int32_t last = 0;  // position of the last coefficient coded
    while (nonzero != 0) {
        const int32_t k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        int32_t run = k - last - 1;
        // Example: positions 1 and 40 give a run of 38, so two 0xF0 symbols (16 zeros each) leave
        // 6; a value of -3 then has s = 2 and symbol 16 * 6 + 2 = 98.
        for (; run > 15; run -= 16) AppendSymbol(ctx, a, acCodes, 0xF0, 0, 0);
        v = coef[k];
        s = MagnitudeBits(v);
        AppendSymbol(ctx, a, acCodes, 16 * run + s, static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
        last = k;
    }
    // The end-of-block symbol is left out when position 63 was coded. A block without nonzero AC
    // terms keeps last = 0 and gets it.
    if (last < 63) AppendSymbol(ctx, a, acCodes, 0x00, 0, 0);
}

}  // namespace

// Reads the derived tables, so DeriveEncodeTable must have run on them first. Words are indexed by
// position in the scan, then 0 for DC or 1 for AC.
void BuildHuffmanCodeWords(CompressState& state, EncoderWork& w) {
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        const HuffmanEncodeTables* tables[2] = {&state.dcTables[c.dcSelector]->derived.encode,
                                                &state.acTables[c.acSelector]->derived.encode};
        for (int t = 0; t < 2; ++t) {
            for (int symbol = 0; symbol < 256; ++symbol) {
                const uint32_t length = tables[t]->lengthOf[symbol];  // 0..16
                // DeriveEncodeTable resets lengths but not codes, so a symbol without a code may
                // hold an old one; length 0 makes the mask 0 and the whole word 0.
                const uint32_t code = tables[t]->codeOf[symbol] & ((1u << length) - 1);
                // The length takes the low byte and the code starts at bit 8: code 0x1A of 5 bits
                // becomes 0x1A05.
                w.codeWords[i][t][symbol] = code << 8 | length;
            }
        }
    }
}

void EncodeMcuRowsDirect(DriverContext& ctx, CompressState& state, SampleArray* planes,
                         int32_t count) {
    fused::EncodeMcuRowsDirectInline(ctx, state, planes, count, fused::TransformBlocksOneByOne{});
}

// Takes the DC difference, not the DC value; the prediction in lastDc is the caller's to keep.
void EncodeNaturalBlockFast(DriverContext& ctx, const int16_t* natural, uint64_t nonzero,
                            int16_t dcDiff, const uint32_t* dcWords, const uint32_t* acWords) {
    BitAccumulator a = LoadAccumulator(ctx.encoder);
    fused::EncodeNaturalBlock(ctx, a, natural, nonzero, dcDiff, dcWords, acWords);
    StoreAccumulator(ctx, a);
}

void EncodeBlockFast(DriverContext& ctx, const CoefBlock& block, const HuffmanTable& dc,
                     const HuffmanTable& ac) {
    BitAccumulator a = LoadAccumulator(ctx.encoder);
    EncodeBlockInto(ctx, a, block, dc.derived.encode, ac.derived.encode);
    StoreAccumulator(ctx, a);
}

// One accumulator serves the whole MCU, so ctx.encoder is loaded and stored once instead of once
// per block.
void EncodeHuffmanMcuFast(DriverContext& ctx, CompressState& state, CoefBlock* blocks) {
    BitAccumulator a = LoadAccumulator(ctx.encoder);
    for (int b = 0; b < state.blocksInMcu; ++b) {
        const int i = state.mcuMembership[b];
        const ComponentInfo& c = *state.scanComponents[i];
        CoefBlock& block = blocks[b];
        const int16_t dc = block.coef[0];
        // The difference overwrites the DC term in the caller's block, so encoding the same blocks
        // twice would give wrong differences. DC values 50 and 53 after a lastDc of 0 are coded as
        // 50 and 3.
        block.coef[0] = static_cast<int16_t>(dc - state.lastDc[i]);
        state.lastDc[i] = dc;
        EncodeBlockInto(ctx, a, block, state.dcTables[c.dcSelector]->derived.encode,
                        state.acTables[c.acSelector]->derived.encode);
    }
    // Hands the bits still pending to ctx.encoder, where the next MCU or FlushBits picks them up.
    StoreAccumulator(ctx, a);
}

}  // namespace linejpeg
