#include "platform/fault_injection.h"

#include <atomic>

#include "platform/platform.h"

namespace linejpeg::platform {
namespace {

// Test-only state. The library itself never changes the settings; only the hooks below do.
// Every heap request of the shipped library passes through here, from whatever thread its
// host uses, so the counters are atomic: relaxed operations, one locked add per request,
// and no data race between handles used on different threads.
std::atomic<int64_t> gFailAt{0};
std::atomic<unsigned> gHeapMask{3};
std::atomic<int64_t> gRequests{0};
std::atomic<int64_t> gLiveBlocks{0};
std::atomic<int64_t> gTempFailFrom{0};
std::atomic<int64_t> gTempOperations{0};

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

bool HeapRequestFails(HeapKind kind) {
    if ((gHeapMask.load(kRelaxed) & kind) == 0) return false;
    const int64_t request = gRequests.fetch_add(1, kRelaxed) + 1;
    const int64_t failAt = gFailAt.load(kRelaxed);
    return failAt > 0 && request == failAt;
}

void NoteBlockObtained() {
    gLiveBlocks.fetch_add(1, kRelaxed);
}
void NoteBlockReleased() {
    gLiveBlocks.fetch_sub(1, kRelaxed);
}

bool TempFileOperationFails() {
    const int64_t operation = gTempOperations.fetch_add(1, kRelaxed) + 1;
    const int64_t failFrom = gTempFailFrom.load(kRelaxed);
    return failFrom > 0 && operation >= failFrom;
}

void SetHeapFailure(int64_t failAt, unsigned heapMask) {
    gFailAt.store(failAt, kRelaxed);
    gHeapMask.store(heapMask, kRelaxed);
    gRequests.store(0, kRelaxed);
}

HeapStats GetHeapStats() {
    return HeapStats{gRequests.load(kRelaxed), gLiveBlocks.load(kRelaxed)};
}

void SetTempFileFailure(int64_t failFrom) {
    gTempFailFrom.store(failFrom, kRelaxed);
    gTempOperations.store(0, kRelaxed);
}

}  // namespace linejpeg::platform
