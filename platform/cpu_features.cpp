// The feature mask: the CPU examined once through cpuid (and xgetbv for the operating
// system's part of AVX2), limited by the compile-time gates and the test hook.
#include "platform/cpu_features.h"

#include <atomic>

#if LINEJPEG_HAVE_AVX2
#include <cpuid.h>
#endif

namespace linejpeg::platform {
namespace {

// Set in gDetected once the CPU has been examined; never a feature bit.
constexpr uint32_t kExamined = 1u << 31;

// Examined on the first query rather than in a static initialiser or a function-local
// static: the latter needs the C++ runtime's guard functions, which C hosts linking the
// static library do not bring. Two first queries at once compute the same value.
std::atomic<uint32_t> gDetected{0};

// Written only by tests and the benchmark before they open images.
std::atomic<uint32_t> gLimit{kCpuAll};

#if LINEJPEG_HAVE_AVX2
// XCR0, the register state the operating system saves on a switch: bits 1 and 2 the XMM
// and YMM registers, bits 5 to 7 the opmask registers and the ZMM registers.
uint32_t OsSavedState() {
    uint32_t low = 0;
    uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}
#endif

uint32_t Examine() {
    uint32_t mask = kCpuWide;
#if LINEJPEG_HAVE_SSE2
    mask |= kCpuSse2;  // the baseline of the target: the program runs only where it is
#endif
#if LINEJPEG_HAVE_AVX2
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return mask;
    // Leaf 1 ECX: bit 27 OSXSAVE (xgetbv is available), bit 28 AVX.
    const bool xsave = ((c >> 27) & 1) != 0;
    const uint32_t saved = xsave ? OsSavedState() : 0;
    const bool avx = xsave && ((c >> 28) & 1) != 0 && (saved & 0x06u) == 0x06u;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
        // Leaf 7 EBX: bit 3 BMI1, bit 5 AVX2, bit 8 BMI2, bit 16 AVX512F, bit 30 AVX512BW.
        const bool avx2 = avx && ((b >> 5) & 1) != 0;
        if (avx2) mask |= kCpuAvx2;
        if (((b >> 3) & 1) != 0) mask |= kCpuBmi1;
        if (((b >> 8) & 1) != 0) mask |= kCpuBmi2;
#if LINEJPEG_HAVE_AVX512
        if (avx2 && ((b >> 16) & 1) != 0 && ((b >> 30) & 1) != 0 && (saved & 0xE0u) == 0xE0u) {
            mask |= kCpuAvx512;
        }
#endif
    }
    // Leaf 0x80000001 ECX bit 5: LZCNT.
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && ((c >> 5) & 1) != 0) mask |= kCpuLzcnt;
#endif
    return mask;
}

}  // namespace

uint32_t CpuFeaturesDetected() {
    uint32_t detected = gDetected.load(std::memory_order_relaxed);
    if (detected == 0) {
        detected = Examine() | kExamined;
        gDetected.store(detected, std::memory_order_relaxed);
    }
    return detected & ~kExamined;
}

uint32_t CpuFeatures() {
    return CpuFeaturesDetected() & gLimit.load(std::memory_order_relaxed);
}

void SetCpuFeatureLimit(uint32_t limit) {
    gLimit.store(limit, std::memory_order_relaxed);
}

}  // namespace linejpeg::platform
