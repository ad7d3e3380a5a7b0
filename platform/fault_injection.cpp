#include "platform/fault_injection.h"

#include "platform/platform.h"

namespace linejpeg::platform {
namespace {

// Test-only state. The library itself never changes it; only the hooks below do.
int64_t gFailAt = 0;
unsigned gHeapMask = 3;
int64_t gRequests = 0;
int64_t gLiveBlocks = 0;
int64_t gTempFailFrom = 0;
int64_t gTempOperations = 0;

}  // namespace

bool HeapRequestFails(HeapKind kind) {
    if ((gHeapMask & kind) == 0) return false;
    ++gRequests;
    if (gFailAt > 0 && gRequests == gFailAt) {
        return true;
    }
    return false;
}

void NoteBlockObtained() {
    ++gLiveBlocks;
}
void NoteBlockReleased() {
    --gLiveBlocks;
}

bool TempFileOperationFails() {
    ++gTempOperations;
    return gTempFailFrom > 0 && gTempOperations >= gTempFailFrom;
}

void SetHeapFailure(int64_t failAt, unsigned heapMask) {
    gFailAt = failAt;
    gHeapMask = heapMask;
    gRequests = 0;
}

HeapStats GetHeapStats() {
    return HeapStats{gRequests, gLiveBlocks};
}

void SetTempFileFailure(int64_t failFrom) {
    gTempFailFrom = failFrom;
    gTempOperations = 0;
}

}  // namespace linejpeg::platform
