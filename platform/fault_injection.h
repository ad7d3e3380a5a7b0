// Private to platform/: the counters behind SetHeapFailure and SetTempFileFailure.
#pragma once

#include <cstdint>

namespace linejpeg::platform {

enum HeapKind : unsigned { kProcessHeap = 1, kRuntimeHeap = 2 };

// Counts a heap request of the given kind; true when the test hook makes it fail.
[[nodiscard]] bool HeapRequestFails(HeapKind kind);
void NoteBlockObtained();
void NoteBlockReleased();
// Counts a temporary-file operation; true when the test hook makes it fail.
[[nodiscard]] bool TempFileOperationFails();

}  // namespace linejpeg::platform
