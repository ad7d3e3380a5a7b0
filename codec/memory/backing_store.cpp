// Backing store on an anonymous temporary file.
//
// The file is created by the first write rather than at open: a windowed array whose
// windows are only ever written forward and read back once still needs it, but a caller
// that opens several planes and fails before touching them leaves no file behind. Reads
// past the furthest byte written return zeros without asking the file, because a short
// read there is not a failure of the store but rows that were never stored; every other
// short read or write is reported as a failure.
#include "codec/memory/backing_store.h"

#include <cstring>

#include "platform/platform.h"

namespace linejpeg {
namespace {

bool RangeValid(const BackingStore* store, int64_t offset, int64_t bytes) {
    return offset >= 0 && bytes >= 0 && offset <= store->sizeBytes &&
           bytes <= store->sizeBytes - offset;
}

bool ReadStoreImpl(BackingStore* store, void* address, int64_t offset, int64_t bytes) {
    if (!RangeValid(store, offset, bytes)) return false;
    auto* out = static_cast<unsigned char*>(address);
    int64_t stored = store->writtenBytes - offset;
    if (stored < 0) stored = 0;
    if (stored > bytes) stored = bytes;
    if (stored > 0) {
        if (store->file < 0) return false;  // bytes recorded as written but no file
        if (!platform::TempFileRead(store->file, out, static_cast<uint64_t>(offset),
                                    static_cast<uint64_t>(stored))) {
            return false;
        }
    }
    if (bytes > stored) memset(out + stored, 0, static_cast<size_t>(bytes - stored));
    return true;
}

bool WriteStoreImpl(BackingStore* store, const void* address, int64_t offset, int64_t bytes) {
    if (!RangeValid(store, offset, bytes)) return false;
    if (bytes == 0) return true;
    if (store->file < 0) {
        store->file = platform::TempFileCreate();
        if (store->file < 0) return false;
    }
    if (!platform::TempFileWrite(store->file, address, static_cast<uint64_t>(offset),
                                 static_cast<uint64_t>(bytes))) {
        return false;
    }
    if (offset + bytes > store->writtenBytes) store->writtenBytes = offset + bytes;
    return true;
}

void CloseStoreImpl(BackingStore* store) {
    if (store->file >= 0) platform::TempFileClose(store->file);
    store->file = -1;
    store->writtenBytes = 0;
}

}  // namespace

bool OpenBackingStore(BackingStore* store, int64_t totalBytes) {
    store->ReadStore = ReadStoreImpl;
    store->WriteStore = WriteStoreImpl;
    store->CloseStore = CloseStoreImpl;
    store->file = -1;
    store->writtenBytes = 0;
    store->sizeBytes = totalBytes < 0 ? 0 : totalBytes;
    return totalBytes >= 0;
}

}  // namespace linejpeg
