// The fused path's generic build: each block transformed into natural order and coded at
// once from its zig-zag mask of non-zero coefficients, in the 64-bit accumulator of
// fused_block_inl.h; the same bit stream as TransformBlock with EncodeBlock.
#include "codec/encode/encode_internal.h"
#include "codec/encode/fused_block_inl.h"
#include "driver/driver.h"

namespace linejpeg {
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
        // The bits AppendCodeWord appends for (run, v): a symbol without a code gives the
        // value bits alone, as there.
        uint32_t* joint = w.acJointCodes[c.acSelector];
        for (int32_t run = 0; run < 16; ++run) {
            for (int32_t v = -64; v < 64; ++v) {
                const int32_t size = fused::MagnitudeBits(v);
                const uint32_t word = w.codeWords[i][1][16 * run + size];
                const uint32_t value =
                    static_cast<uint32_t>(v < 0 ? v - 1 : v) & fused::kLowBits[size];
                const uint32_t length = (word & 0xFF) + static_cast<uint32_t>(size);
                joint[128 * run + v + 64] =
                    v == 0 ? 0 : (((word >> 8) << size | value) << 5) | length;
            }
        }
    }
}

void StartFusedCoder(DriverContext& ctx, CompressState& state) {
    StartHuffmanEncoder(ctx, state);
    EncoderWork& w = ctx.encoder;
    for (int t = 0; t < 4; ++t) {
        if (state.quantTables[t] != nullptr &&
            !BuildQuantDivisors(*state.quantTables[t], w.quantDivisors[t])) {
            state.methods->EncodeStripe = EncodeMcuRows;
            return;
        }
    }
    BuildHuffmanCodeWords(state, w);
}

void EncodeMcuRowsFused(DriverContext& ctx, CompressState& state, SampleArray* planes,
                        int32_t count) {
    fused::EncodeMcuRowsFusedInline(ctx, state, planes, count, fused::TransformBlocksOneByOne{});
}

void InstallFusedCoder(EncoderKernels& k) {
    k.encodeStripe = EncodeMcuRowsFused;
    k.startEntropyCoder = StartFusedCoder;
}

}  // namespace linejpeg
