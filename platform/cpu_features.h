// Which kernel variants this build contains and which of them this process may run.
//
// Call sequence: the method selections of the decoder and the encoder call CpuFeatures()
// once per image or scan and install the variants whose bits it holds; nothing is asked per
// row or per sample. The CPU is examined once, on the first call. Tests and the benchmark
// call SetCpuFeatureLimit to lower the mask (0: the plain kernels alone) and
// SetCpuFeatureLimit(kCpuAll) to return to what the CPU offers; the limit is read when a
// method table is filled, so images opened before a change keep their kernels.
//
// Two kinds of gate:
//   compile time  LINEJPEG_HAVE_SSE2 / _AVX2 / _AVX512 say whether the compiler's target
//                 can build the SSE2, AVX2 and AVX-512 variants at all (they follow the
//                 target, not the operating system: the 32-bit x86 builds have the SSE2 and
//                 AVX2 ones as the 64-bit ones do, once SSE2 is the target's baseline; the
//                 AVX-512 ones are 64-bit only). A file of variants compiles its kernels
//                 only under its gate.
//   run time      the mask: the CPU (and for AVX2 and AVX-512 the operating system's saving
//                 of the YMM, opmask and ZMM registers) must offer the feature, and the
//                 limit must allow it.
#pragma once

#include <cstdint>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define LINEJPEG_HAVE_SSE2 1
#else
#define LINEJPEG_HAVE_SSE2 0
#endif

// The AVX2 variants are compiled with a target attribute beside the baseline code, which
// the GNU-style compilers (g++, clang) provide.
#if LINEJPEG_HAVE_SSE2 && (defined(__GNUC__) || defined(__clang__))
#define LINEJPEG_HAVE_AVX2 1
// The attribute of a function compiled for AVX2 CPUs.
#define LINEJPEG_TARGET_AVX2 __attribute__((target("avx2")))
// The attribute of a function compiled for AVX2 CPUs that also have BMI1, BMI2 and LZCNT
// (the flag-free shifts and single-instruction bit counts of the fused encoder path).
#define LINEJPEG_TARGET_AVX2_BMI2 __attribute__((target("avx2,bmi,bmi2,lzcnt")))
#else
#define LINEJPEG_HAVE_AVX2 0
#endif

// The AVX-512 variants (AVX512F and AVX512BW) are built for 64-bit x86 only: they need the
// 32 vector registers of the 64-bit mode, with which the four-block transforms keep all
// their values in registers.
#if LINEJPEG_HAVE_AVX2 && defined(__x86_64__)
#define LINEJPEG_HAVE_AVX512 1
#define LINEJPEG_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))
#else
#define LINEJPEG_HAVE_AVX512 0
#endif

namespace linejpeg::platform {

// Bits of the feature mask.
enum CpuFeature : uint32_t {
    // The wide scalar paths: 64-bit bit windows and accumulators in place of the plain
    // 32-bit bit buffers. Every CPU runs them; the bit exists so that the plain twins can
    // be chosen for comparison.
    kCpuWide = 1u << 0,
    kCpuSse2 = 1u << 1,
    kCpuAvx2 = 1u << 2,  // the CPU's AVX2 and the operating system's YMM state saving
    kCpuBmi1 = 1u << 3,
    kCpuBmi2 = 1u << 4,
    kCpuLzcnt = 1u << 5,
    // AVX512F and AVX512BW, with the operating system's saving of the opmask and ZMM registers
    kCpuAvx512 = 1u << 6,
    kCpuAll = 0xFFFFFFFFu,
};

// The steps by which tests and the benchmark lower the mask, each adding to the one before.
// A level is offered where (CpuFeaturesDetected() & mask) == mask.
struct CpuLevel {
    const char* name;
    uint32_t mask;
};
inline constexpr CpuLevel kCpuLevels[] = {
    {"plain", 0},
    {"wide", kCpuWide},
    {"sse2", kCpuWide | kCpuSse2},
    {"avx2", kCpuWide | kCpuSse2 | kCpuAvx2},
    {"avx2+bmi2", kCpuWide | kCpuSse2 | kCpuAvx2 | kCpuBmi1 | kCpuBmi2 | kCpuLzcnt},
    {"avx512", kCpuWide | kCpuSse2 | kCpuAvx2 | kCpuBmi1 | kCpuBmi2 | kCpuLzcnt | kCpuAvx512},
};

// What this build and CPU offer: the bits whose variants are compiled in and which the CPU
// supports. Detected on the first call and kept.
[[nodiscard]] uint32_t CpuFeaturesDetected();

// CpuFeaturesDetected() limited by SetCpuFeatureLimit: the bits the method selections use.
[[nodiscard]] uint32_t CpuFeatures();

// Test and benchmark hook (not exported from the shared library): from now on CpuFeatures()
// holds only the bits of limit as well. kCpuAll lifts the limit.
void SetCpuFeatureLimit(uint32_t limit);

}  // namespace linejpeg::platform
