// Whole-image arrays under the memory budget.
//
// Worked example: with 600,000 bytes already counted (400,000 available), 50,000 bytes of
// further memory announced and one sample request of 1,000 samples x 1,024 rows read 16
// rows at a time, the whole array plus the extra is 1,074,000 bytes, more than available;
// one window is 16,000 bytes, so (400,000 - 50,000) / 16,000 = 21 windows fit. The array
// has 64 windows, so 21 x 16 = 336 rows stay in memory and the other rows live in a
// backing store of 1,024,000 bytes. A forward access at row 400 moves the window to rows
// 400..735; a backward access at row 100 then moves it to end at row 115 (rows 0..335,
// since 100 + 16 - 336 is negative). An access at row 1,008 holds rows 1,008..1,343 in
// memory, but only rows 1,008..1,023 exist, and only those are ever moved to or from the
// store.
//
// All sizes are computed in 64 bits and the sums saturate, so that a request set for a
// 65,535 x 65,535 image is windowed rather than realised whole after a wrapped sum.
#include "codec/memory/big_arrays.h"

#include <cstdint>

#include "codec/memory/backing_store.h"
#include "codec/memory/memory.h"

namespace linejpeg {
namespace {

// A single array larger than this is refused at request time; it keeps every product and
// sum below in range (65,535 x 65,535 images need a few gigabytes per plane).
constexpr int64_t kMaxArrayBytes = int64_t{1} << 46;
// Announced further memory above this is as good as infinite against a 1,000,000-byte
// budget; clamping keeps 128 x extraBlocks from overflowing.
constexpr int64_t kMaxExtraBytes = int64_t{1} << 40;
constexpr int64_t kUnlimitedWindows = 1000000000;

int64_t SaturatingAdd(int64_t a, int64_t b) {
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

int64_t ClampExtra(int64_t v) {
    return v < 0 ? 0 : (v > kMaxExtraBytes ? kMaxExtraBytes : v);
}

BigArrayRequest* Request(MemoryMethods* mm, BigArrayRequest** list, bool blockArray,
                         int32_t rowWidth, int32_t totalRows, int32_t accessRows) {
    if (rowWidth <= 0 || totalRows < 0 || accessRows <= 0) {
        MemoryErrorHook(3);
        return nullptr;
    }
    int64_t rowBytes = blockArray ? int64_t{rowWidth} * int64_t{sizeof(CoefBlock)} : rowWidth;
    if (totalRows > kMaxArrayBytes / rowBytes || accessRows > kMaxArrayBytes / rowBytes) {
        MemoryErrorHook(3);
        return nullptr;
    }
    auto* request =
        static_cast<BigArrayRequest*>(mm->AllocSmall(mm, int64_t{sizeof(BigArrayRequest)}));
    if (request == nullptr) {
        MemoryErrorHook(3);
        return nullptr;
    }
    *request = BigArrayRequest{};
    request->totalRows = totalRows;
    request->rowWidth = rowWidth;
    request->accessRows = accessRows;
    request->rowBytes = rowBytes;
    request->blockArray = blockArray;
    request->store.file = -1;
    request->next = *list;
    *list = request;
    return request;
}

BigSampleArray RequestBigSampleArrayImpl(MemoryMethods* mm, int32_t rowWidth, int32_t totalRows,
                                         int32_t accessRows) {
    return Request(mm, &mm->bigSampleList, false, rowWidth, totalRows, accessRows);
}

BigBlockArray RequestBigBlockArrayImpl(MemoryMethods* mm, int32_t rowWidth, int32_t totalRows,
                                       int32_t accessRows) {
    return Request(mm, &mm->bigBlockList, true, rowWidth, totalRows, accessRows);
}

void SumPending(const BigArrayRequest* list, int64_t* perWindow, int64_t* whole) {
    for (const BigArrayRequest* r = list; r != nullptr; r = r->next) {
        if (r->inMemory != nullptr) continue;
        *perWindow = SaturatingAdd(*perWindow, int64_t{r->accessRows} * r->rowBytes);
        *whole = SaturatingAdd(*whole, int64_t{r->totalRows} * r->rowBytes);
    }
}

// Realises the pending requests of one list; false at the first that cannot be realised.
bool RealiseList(MemoryMethods* mm, BigArrayRequest* list, int64_t windowLimit) {
    for (BigArrayRequest* r = list; r != nullptr; r = r->next) {
        if (r->inMemory != nullptr) continue;
        int64_t windows = (int64_t{r->totalRows} + r->accessRows - 1) / r->accessRows;
        int64_t rows = r->totalRows;
        if (windows > windowLimit) {
            // windowLimit < windows, so these rows are fewer than totalRows and fit 32 bits.
            rows = windowLimit * r->accessRows;
            if (!r->storeOpen) {
                if (!OpenBackingStore(&r->store, int64_t{r->totalRows} * r->rowBytes)) {
                    return false;
                }
                r->storeOpen = true;
            }
        } else if (r->storeOpen) {
            // An earlier, failed attempt opened a store this array no longer needs.
            r->store.CloseStore(&r->store);
            r->storeOpen = false;
        }
        void** rowVector =
            r->blockArray
                ? reinterpret_cast<void**>(
                      mm->AllocBlockArray(mm, r->rowWidth, static_cast<int32_t>(rows)))
                : reinterpret_cast<void**>(mm->AllocSampleArray(
                      mm, static_cast<uint32_t>(r->rowWidth), static_cast<int32_t>(rows)));
        if (rowVector == nullptr) {
            MemoryErrorHook(3);
            return false;
        }
        r->inMemory = rowVector;
        r->rowsInMemory = static_cast<int32_t>(rows);
        r->rowsPerChunk = RecordOf(rowVector)->rowsPerChunk;
        r->firstRowInMemory = 0;
        r->dirty = false;
    }
    return true;
}

bool AllocBigArraysImpl(MemoryMethods* mm, int64_t extraSampleBytes, int64_t extraBlocks,
                        int64_t extraBytes) {
    int64_t extra = ClampExtra(extraSampleBytes) +
                    ClampExtra(extraBlocks) * int64_t{sizeof(CoefBlock)} + ClampExtra(extraBytes);
    int64_t perWindow = 0;
    int64_t whole = extra;
    SumPending(mm->bigSampleList, &perWindow, &whole);
    SumPending(mm->bigBlockList, &perWindow, &whole);
    if (perWindow <= 0) return true;  // nothing pending

    int64_t available = int64_t{mm->maxMemory} - mm->bytesAllocated;
    int64_t windowLimit = kUnlimitedWindows;
    if (available < whole) {
        windowLimit = (available - extra) / perWindow;  // truncates toward zero
        if (windowLimit <= 0) windowLimit = 1;
    }
    return RealiseList(mm, mm->bigSampleList, windowLimit) &&
           RealiseList(mm, mm->bigBlockList, windowLimit);
}

// Moves the rows in memory to or from the store, one chunk of inMemory per call, never
// beyond the last row of the array.
[[nodiscard]] bool TransferWindow(BigArrayRequest* r, bool writing) {
    int64_t offset = int64_t{r->firstRowInMemory} * r->rowBytes;
    for (int32_t i = 0; i < r->rowsInMemory; i += r->rowsPerChunk) {
        int64_t n = r->rowsPerChunk;
        if (n > r->rowsInMemory - i) n = r->rowsInMemory - i;
        int64_t left = int64_t{r->totalRows} - r->firstRowInMemory - i;
        if (n > left) n = left;
        if (n <= 0) break;
        int64_t bytes = n * r->rowBytes;
        bool ok = writing ? r->store.WriteStore(&r->store, r->inMemory[i], offset, bytes)
                          : r->store.ReadStore(&r->store, r->inMemory[i], offset, bytes);
        if (!ok) return false;
        offset += bytes;
    }
    return true;
}

void** StoreFailed(MemoryMethods* mm, BigArrayRequest* r) {
    r->storeFailed = true;
    mm->storeFailed = true;
    return nullptr;
}

void** Access(MemoryMethods* mm, BigArrayRequest* r, bool blockArray, int32_t first,
              bool writable) {
    if (r == nullptr || r->blockArray != blockArray || r->inMemory == nullptr || r->storeFailed) {
        return nullptr;
    }
    if (first < 0 || int64_t{first} + r->accessRows > r->totalRows) return nullptr;
    int64_t end = int64_t{first} + r->accessRows;
    if (first >= r->firstRowInMemory && end <= int64_t{r->firstRowInMemory} + r->rowsInMemory) {
        if (writable) r->dirty = true;
        return r->inMemory + (first - r->firstRowInMemory);
    }
    // The window moves; only a windowed array (with its store) gets here.
    if (!r->storeOpen) return nullptr;
    if (r->dirty) {
        if (!TransferWindow(r, true)) return StoreFailed(mm, r);
        r->dirty = false;
    }
    if (first > r->firstRowInMemory) {
        r->firstRowInMemory = first;
    } else {
        int64_t start = end - r->rowsInMemory;
        r->firstRowInMemory = start < 0 ? 0 : static_cast<int32_t>(start);
    }
    if (writable) {
        // The caller fills the whole window before reading it, so the store is not read.
        r->dirty = true;
    } else if (!TransferWindow(r, false)) {
        return StoreFailed(mm, r);
    }
    return r->inMemory + (first - r->firstRowInMemory);
}

SampleArray AccessBigSampleArrayImpl(MemoryMethods* mm, BigSampleArray array, int32_t first,
                                     bool writable) {
    return reinterpret_cast<SampleArray>(Access(mm, array, false, first, writable));
}

BlockArray AccessBigBlockArrayImpl(MemoryMethods* mm, BigBlockArray array, int32_t first,
                                   bool writable) {
    return reinterpret_cast<BlockArray>(Access(mm, array, true, first, writable));
}

void FreeBig(MemoryMethods* mm, BigArrayRequest** list, BigArrayRequest* r) {
    if (r == nullptr) return;
    BigArrayRequest** link = list;
    while (*link != nullptr && *link != r) link = &(*link)->next;
    if (*link == nullptr) return;  // not on this list: freed already, or of the other kind
    *link = r->next;
    if (r->storeOpen) {
        r->store.CloseStore(&r->store);
        r->storeOpen = false;
    }
    if (r->inMemory != nullptr) {
        if (r->blockArray) {
            mm->FreeBlockArray(mm, reinterpret_cast<BlockArray>(r->inMemory));
        } else {
            mm->FreeSampleArray(mm, reinterpret_cast<SampleArray>(r->inMemory));
        }
        r->inMemory = nullptr;
    }
    mm->FreeSmall(mm, r);
}

void FreeBigSampleArrayImpl(MemoryMethods* mm, BigSampleArray array) {
    FreeBig(mm, &mm->bigSampleList, array);
}

void FreeBigBlockArrayImpl(MemoryMethods* mm, BigBlockArray array) {
    FreeBig(mm, &mm->bigBlockList, array);
}

}  // namespace

void InstallBigArrayMethods(MemoryMethods* mm) {
    mm->RequestBigSampleArray = RequestBigSampleArrayImpl;
    mm->RequestBigBlockArray = RequestBigBlockArrayImpl;
    mm->AllocBigArrays = AllocBigArraysImpl;
    mm->AccessBigSampleArray = AccessBigSampleArrayImpl;
    mm->AccessBigBlockArray = AccessBigBlockArrayImpl;
    mm->FreeBigSampleArray = FreeBigSampleArrayImpl;
    mm->FreeBigBlockArray = FreeBigBlockArrayImpl;
}

}  // namespace linejpeg
