// Which instruction-set variants of the decoder's kernels this process may use.
//
// Call sequence: the decoder's method selection asks CpuHasSse2 / CpuHasAvx2 once per image
// (or scan) and installs the matching kernel; nothing is asked per row or per sample.
// Tests and the benchmark call SetPortableKernelsOnly(true) to force the portable kernels,
// and false to return to the fastest the CPU offers. The switch is process-wide and is
// read when a method table is filled, so images opened before a change keep their kernels.
#pragma once

namespace linejpeg::platform {

// True when the SSE2 kernels are built in (x86-64, or 32-bit x86 compiled with SSE2) and
// the portable switch is off.
[[nodiscard]] bool CpuHasSse2();

// True when the AVX2 kernels are built in, the CPU reports AVX2, and the portable switch
// is off.
[[nodiscard]] bool CpuHasAvx2();

// True while SetPortableKernelsOnly(true) is in force: the scalar fast paths (wide bit
// buffers, reciprocal quantiser) step aside for their plain twins as well.
[[nodiscard]] bool PortableKernelsOnly();

// Test hook (not exported from the shared library): true forces the portable kernels.
void SetPortableKernelsOnly(bool portableOnly);

}  // namespace linejpeg::platform
