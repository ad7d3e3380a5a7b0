// Private to codec/memory/: the backing store of a whole-image array whose rows do not all
// fit in memory at once.
//
// Call sequence: OpenBackingStore(store, totalBytes) once, when the array is realised;
// then store->WriteStore / store->ReadStore any number of times; store->CloseStore exactly
// once, when the array is freed. The store lives in an anonymous temporary file (no name
// in any directory, owner-only, gone when closed or when the process ends), created on the
// first write, so an array that never leaves memory never touches the disk.
#pragma once

#include <cstdint>

namespace linejpeg {

struct BackingStore {
    // Each moves exactly `bytes` bytes between `address` and the store at byte `offset`;
    // true on success. A range outside 0 .. sizeBytes is refused (false). Bytes that were
    // never written read as zero, as freshly allocated rows do.
    bool (*ReadStore)(BackingStore* store, void* address, int64_t offset, int64_t bytes);
    bool (*WriteStore)(BackingStore* store, const void* address, int64_t offset, int64_t bytes);
    // Releases the file; the store must not be used afterwards (a second call does nothing).
    void (*CloseStore)(BackingStore* store);

    int64_t sizeBytes;     // capacity, bytes
    int64_t file;          // temporary-file handle, -1 until the first write
    int64_t writtenBytes;  // end of the furthest byte written so far; beyond it reads zero
};

// Sets up a store of totalBytes bytes. Opens no file yet. Returns false (and leaves the
// store unusable) only for a negative size.
[[nodiscard]] bool OpenBackingStore(BackingStore* store, int64_t totalBytes);

}  // namespace linejpeg
