// Forces the portable decoder kernels for the lifetime of the object (tests that pin which
// function a selection installs); the SIMD twins return when it goes out of scope.
#pragma once

#include "platform/cpu_features.h"

namespace linejpeg::test {

struct PortableKernelsScope {
    PortableKernelsScope() { platform::SetPortableKernelsOnly(true); }
    ~PortableKernelsScope() { platform::SetPortableKernelsOnly(false); }
    PortableKernelsScope(const PortableKernelsScope&) = delete;
    PortableKernelsScope& operator=(const PortableKernelsScope&) = delete;
};

}  // namespace linejpeg::test
