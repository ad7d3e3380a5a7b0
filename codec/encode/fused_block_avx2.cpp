// The fused block path of fused_block_inl.h compiled for CPUs with AVX2, BMI1/2 and LZCNT:
// the same source, and so the same bits, in VEX encoding with flag-free shifts and
// single-instruction bit counts. Installed only where FusedBlockAvx2Usable().
#include "codec/encode/encode_internal.h"

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include "codec/encode/fused_block_inl.h"
#include "platform/cpu_features.h"

namespace linejpeg {

#define LINEJPEG_FUSED_AVX2 __attribute__((target("avx2,bmi,bmi2,lzcnt")))

bool FusedBlockAvx2Usable() {
    if (!platform::CpuHasAvx2()) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0 &&
           __builtin_cpu_supports("lzcnt") != 0;
}

LINEJPEG_FUSED_AVX2 void EncodeMcuRowsDirectAvx2(DriverContext& ctx, CompressState& state,
                                                 SampleArray* planes, int32_t count) {
    fused::EncodeMcuRowsDirectInline(ctx, state, planes, count);
}

LINEJPEG_FUSED_AVX2 uint64_t TransformBlockNaturalAvx2(const SampleRow* rows, int32_t firstRow,
                                                       int32_t firstColumn, int16_t* natural,
                                                       const QuantDivisors& divisors) {
    return fused::TransformBlockNaturalInline(rows, firstRow, firstColumn, natural, divisors);
}

LINEJPEG_FUSED_AVX2 void EncodeNaturalBlockAvx2(DriverContext& ctx, const int16_t* natural,
                                                uint64_t nonzero, int16_t dcDiff,
                                                const uint32_t* dcWords, const uint32_t* acWords) {
    fused::BitAccumulator a = fused::LoadAccumulator(ctx.encoder);
    fused::EncodeNaturalBlock(ctx, a, natural, nonzero, dcDiff, dcWords, acWords);
    fused::StoreAccumulator(ctx, a);
}

}  // namespace linejpeg

#else

namespace linejpeg {

// Without the AVX2 build the entry points exist for linking only and forward to the generic
// path; FusedBlockAvx2Usable keeps them from being chosen.
bool FusedBlockAvx2Usable() {
    return false;
}

void EncodeMcuRowsDirectAvx2(DriverContext& ctx, CompressState& state, SampleArray* planes,
                             int32_t count) {
    EncodeMcuRowsDirect(ctx, state, planes, count);
}

uint64_t TransformBlockNaturalAvx2(const SampleRow* rows, int32_t firstRow, int32_t firstColumn,
                                   int16_t* natural, const QuantDivisors& divisors) {
    return TransformBlockNatural(rows, firstRow, firstColumn, natural, divisors);
}

void EncodeNaturalBlockAvx2(DriverContext& ctx, const int16_t* natural, uint64_t nonzero,
                            int16_t dcDiff, const uint32_t* dcWords, const uint32_t* acWords) {
    EncodeNaturalBlockFast(ctx, natural, nonzero, dcDiff, dcWords, acWords);
}

}  // namespace linejpeg

#endif
