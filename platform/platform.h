// The platform layer: the one place where the library reaches the operating system.
//
// Call sequence: the driver obtains its per-handle records with ProcessHeapAlloc, the
// memory manager uses RuntimeAlloc; the default I/O callbacks
// use the File* functions; the backing store of whole-image arrays uses the TempFile*
// functions. Linux builds platform_posix.cpp, Windows builds platform_win32.cpp.
#pragma once

#include <cstdint>

namespace linejpeg::platform {

// Process heap (the per-handle DriverContext and StreamBuffer). Returns null on failure,
// for a size of 0, or for a size the address space cannot hold. The block is not cleared.
[[nodiscard]] void* ProcessHeapAlloc(uint64_t bytes);
void ProcessHeapFree(void* block);  // null is ignored

// C runtime heap (memory-manager chunks and blocks). Same rules.
[[nodiscard]] void* RuntimeAlloc(uint64_t bytes);
void RuntimeFree(void* block);  // null is ignored

// Files for the default callbacks. flags follow the C runtime's open convention: bit 1
// (2) read-write, bit 8 (0x100) create/truncate; otherwise open an existing file for
// reading. The name is used exactly as given. Each returns -1 on failure.
[[nodiscard]] int32_t FileOpen(const char* name, int32_t flags);
[[nodiscard]] int32_t FileClose(int32_t file);  // 0 on success
[[nodiscard]] int32_t FileRead(int32_t file, void* buffer, int32_t count);
[[nodiscard]] int32_t FileWrite(int32_t file, const void* buffer, int32_t count);
[[nodiscard]] int32_t FileSeek(int32_t file, int32_t offset, int32_t origin);

// A temporary file for a backing store: unpredictable name, created exclusively and
// closed to others (POSIX: an unnamed file, owner-only; Windows:
// %TEMP%\linejpeg-<32 hex>.tmp without sharing), and removed by the system once closed (or
// when the process ends). Returns an opaque handle >= 0, or -1.
[[nodiscard]] int64_t TempFileCreate();
// Writes or reads exactly count bytes at offset; true on success.
[[nodiscard]] bool TempFileWrite(int64_t file, const void* data, uint64_t offset, uint64_t count);
[[nodiscard]] bool TempFileRead(int64_t file, void* data, uint64_t offset, uint64_t count);
void TempFileClose(int64_t file);

// Test hooks (not exported from the shared library). Heap requests of both heaps are
// counted from 1; when failAt is n > 0, the n-th request from now fails (once).
// heapMask: bit 0 process heap, bit 1 runtime heap; a request of a heap outside the mask
// is neither counted nor failed.
struct HeapStats {
    int64_t requests;    // requests counted since the last SetHeapFailure
    int64_t liveBlocks;  // blocks handed out and not yet freed, both heaps
};
void SetHeapFailure(int64_t failAt, unsigned heapMask = 3);
[[nodiscard]] HeapStats GetHeapStats();
// When set, every TempFile operation from the n-th on fails (0: never).
void SetTempFileFailure(int64_t failFrom);

}  // namespace linejpeg::platform
