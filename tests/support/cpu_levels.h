// The CPU feature mask as tests set it: the mask levels this CPU and build offer, and a scope
// that lowers the mask while it lives. Kernel tests run each level through the real method
// selections and compare its kernels with those of level 0, the plain ones.
#pragma once

#include <vector>

#include "platform/cpu_features.h"

namespace linejpeg::test {

// The levels of platform::kCpuLevels whose every bit CpuFeaturesDetected() holds, lowest
// first (always at least "plain").
inline std::vector<platform::CpuLevel> OfferedCpuLevels() {
    std::vector<platform::CpuLevel> levels;
    const uint32_t detected = platform::CpuFeaturesDetected();
    for (const platform::CpuLevel& level : platform::kCpuLevels) {
        if ((detected & level.mask) == level.mask) levels.push_back(level);
    }
    return levels;
}

// Limits CpuFeatures() to mask until the object goes out of scope, then lifts the limit.
struct CpuLevelScope {
    explicit CpuLevelScope(uint32_t mask) { platform::SetCpuFeatureLimit(mask); }
    ~CpuLevelScope() { platform::SetCpuFeatureLimit(platform::kCpuAll); }
    CpuLevelScope(const CpuLevelScope&) = delete;
    CpuLevelScope& operator=(const CpuLevelScope&) = delete;
};

}  // namespace linejpeg::test
