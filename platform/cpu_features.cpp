// CPU feature queries for the kernel selection. The SIMD kernels exist only on x86 with
// the GNU-style builtins; elsewhere every query answers false and the portable kernels run.
#include "platform/cpu_features.h"

namespace linejpeg::platform {
namespace {

// Written only by tests and the benchmark before they open images; read at method selection.
bool gPortableOnly = false;

}  // namespace

bool CpuHasSse2() {
#if defined(__SSE2__)
    return !gPortableOnly;
#else
    return false;
#endif
}

bool CpuHasAvx2() {
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (gPortableOnly) return false;
    // Asked once per image, so no caching: a function-local static would need the C++
    // runtime's guard functions, which C hosts linking the static library do not bring.
    // __builtin_cpu_supports also checks that the operating system saves the YMM state.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

bool PortableKernelsOnly() {
    return gPortableOnly;
}

void SetPortableKernelsOnly(bool portableOnly) {
    gPortableOnly = portableOnly;
}

}  // namespace linejpeg::platform
