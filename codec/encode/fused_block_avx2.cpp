// The fused block path of fused_block_inl.h compiled for CPUs with AVX2, BMI1/2 and LZCNT:
// the same source, and so the same bits, in VEX encoding with flag-free shifts and
// single-instruction bit counts. Installed only where FusedBlockAvx2Usable().
#include "codec/encode/encode_internal.h"

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <cpuid.h>

#include "codec/encode/fused_block_inl.h"
#include "platform/cpu_features.h"

namespace linejpeg {

#define LINEJPEG_FUSED_AVX2 __attribute__((target("avx2,bmi,bmi2,lzcnt")))

bool FusedBlockAvx2Usable() {
    if (!platform::CpuHasAvx2()) return false;  // also the operating system's YMM support
    // BMI1 and BMI2: leaf 7 EBX bits 3 and 8; LZCNT: leaf 0x80000001 ECX bit 5.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool bmi = ((b >> 3) & 1) != 0 && ((b >> 8) & 1) != 0;
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d) == 0) return false;
    return bmi && ((c >> 5) & 1) != 0;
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
