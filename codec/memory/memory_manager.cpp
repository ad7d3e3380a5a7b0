// Pools of one handle: small and medium blocks, chunked sample and block arrays.
//
// Layout of a small or medium block: an 8-byte hidden header whose first word links the
// block into its list, then the caller's bytes. A sample array of 4,000 rows of 1,000 bytes
// is one small block holding its ArrayRecord and 4,000 row pointers, plus three chunks of
// 1,572, 1,572 and 856 rows (1,572,840 / 1,000 = 1,572 rows per chunk): rows 0..1571 lie back
// to back in chunk 0, and so on. Freeing an array returns the chunks whose starts are the row
// pointers of rows 0, 1572 and 3144.
#include <cstring>

#include "codec/memory/memory.h"
#include "platform/platform.h"

namespace linejpeg {
namespace {

union BlockHeader {
    void* next;
    unsigned char pad[kBlockHeaderBytes];
};
static_assert(sizeof(BlockHeader) == kBlockHeaderBytes);

BlockHeader* HeaderOf(void* block) {
    return static_cast<BlockHeader*>(block) - 1;
}

// Unlinks element (whose link word is at its start) from the list; false if absent.
bool Unlink(void** head, void* element) {
    for (void** link = head; *link != nullptr; link = static_cast<void**>(*link)) {
        if (*link == element) {
            *link = *static_cast<void**>(element);
            return true;
        }
    }
    return false;
}

void* AllocBlock(void** list, void* storage) {
    if (storage == nullptr) return nullptr;
    auto* header = static_cast<BlockHeader*>(storage);
    header->next = *list;
    *list = header;
    return header + 1;
}

void* AllocSmallImpl(MemoryMethods* mm, int64_t bytes) {
    if (bytes < 0 || bytes > INT32_MAX) {
        MemoryErrorHook(1);
        return nullptr;
    }
    uint64_t total = static_cast<uint64_t>(bytes) + kBlockHeaderBytes;
    void* storage = platform::RuntimeAlloc(total);
    if (storage == nullptr) {
        MemoryErrorHook(1);
        return nullptr;
    }
    memset(storage, 0, static_cast<size_t>(total));
    return AllocBlock(&mm->smallList, storage);
}

void FreeSmallImpl(MemoryMethods* mm, void* block) {
    if (block == nullptr) return;
    BlockHeader* header = HeaderOf(block);
    if (Unlink(&mm->smallList, header)) platform::RuntimeFree(header);
}

void* AllocMediumImpl(MemoryMethods* mm, int64_t bytes) {
    if (bytes < 0 || bytes > INT32_MAX) {
        MemoryErrorHook(2);
        return nullptr;
    }
    uint64_t total = static_cast<uint64_t>(bytes) + kBlockHeaderBytes;
    void* storage = AllocCounted(mm, total);
    if (storage == nullptr) {
        MemoryErrorHook(2);
        return nullptr;
    }
    memset(storage, 0, static_cast<size_t>(total));
    return AllocBlock(&mm->mediumList, storage);
}

void FreeMediumImpl(MemoryMethods* mm, void* block) {
    if (block == nullptr) return;
    BlockHeader* header = HeaderOf(block);
    if (Unlink(&mm->mediumList, header)) FreeCounted(header);
}

// Shared by sample and block arrays: rowBytes is the size of one row in bytes.
void** AllocRows(MemoryMethods* mm, void** list, uint64_t rowBytes, int32_t rows, int chunkCode) {
    if (rows < 0 || (rows > 0 && rowBytes == 0) ||
        rowBytes * static_cast<uint64_t>(rows) > UINT32_MAX) {
        MemoryErrorHook(3);
        return nullptr;
    }
    uint64_t perChunk = rowBytes == 0 ? 1 : kChunkLimit / rowBytes;
    if (perChunk == 0) perChunk = 1;
    int64_t recordBytes =
        static_cast<int64_t>(sizeof(ArrayRecord)) + static_cast<int64_t>(rows) * sizeof(void*);
    auto* record = static_cast<ArrayRecord*>(mm->AllocSmall(mm, recordBytes));
    if (record == nullptr) {
        MemoryErrorHook(3);
        return nullptr;
    }
    // The record is a small block (on smallList through its hidden header) and is also
    // linked into the array list through its own next field; FreeAll empties the array
    // lists first, so each array releases its chunks and then its record exactly once.
    record->rowsAllocated = 0;
    record->rowsPerChunk =
        static_cast<int32_t>(perChunk < static_cast<uint64_t>(INT32_MAX) ? perChunk : INT32_MAX);
    record->next = *list;
    *list = record;
    auto** rowVector = reinterpret_cast<void**>(record + 1);
    while (record->rowsAllocated < rows) {
        int32_t n = rows - record->rowsAllocated;
        if (n > record->rowsPerChunk) n = record->rowsPerChunk;
        auto* chunk = static_cast<unsigned char*>(AllocCounted(mm, rowBytes * n));
        if (chunk == nullptr) {
            MemoryErrorHook(chunkCode);
            return nullptr;
        }
        memset(chunk, 0, static_cast<size_t>(rowBytes * n));
        for (int32_t i = 0; i < n; ++i) {
            rowVector[record->rowsAllocated + i] = chunk + rowBytes * static_cast<uint64_t>(i);
        }
        record->rowsAllocated += n;
    }
    return rowVector;
}

void FreeRows(MemoryMethods* mm, void** list, void** rowVector) {
    if (rowVector == nullptr) return;
    ArrayRecord* record = RecordOf(rowVector);
    if (!Unlink(list, record)) return;
    for (int32_t i = 0; i < record->rowsAllocated; i += record->rowsPerChunk) {
        FreeCounted(rowVector[i]);
    }
    FreeSmallImpl(mm, record);
}

SampleArray AllocSampleArrayImpl(MemoryMethods* mm, uint32_t rowBytes, int32_t rows) {
    return reinterpret_cast<SampleArray>(AllocRows(mm, &mm->sampleArrayList, rowBytes, rows, 3));
}

void FreeSampleArrayImpl(MemoryMethods* mm, SampleArray array) {
    FreeRows(mm, &mm->sampleArrayList, reinterpret_cast<void**>(array));
}

BlockArray AllocBlockArrayImpl(MemoryMethods* mm, int32_t blocksPerRow, int32_t rows) {
    if (blocksPerRow < 0) {
        MemoryErrorHook(3);
        return nullptr;
    }
    uint64_t rowBytes = static_cast<uint64_t>(blocksPerRow) * sizeof(CoefBlock);
    if (rowBytes > INT32_MAX) {
        MemoryErrorHook(3);
        return nullptr;
    }
    return reinterpret_cast<BlockArray>(AllocRows(mm, &mm->blockArrayList, rowBytes, rows, 4));
}

void FreeBlockArrayImpl(MemoryMethods* mm, BlockArray array) {
    FreeRows(mm, &mm->blockArrayList, reinterpret_cast<void**>(array));
}

void FreeAllImpl(MemoryMethods* mm) {
    while (mm->bigSampleList != nullptr) mm->FreeBigSampleArray(mm, mm->bigSampleList);
    while (mm->bigBlockList != nullptr) mm->FreeBigBlockArray(mm, mm->bigBlockList);
    while (mm->sampleArrayList != nullptr) {
        FreeSampleArrayImpl(
            mm, reinterpret_cast<SampleArray>(static_cast<ArrayRecord*>(mm->sampleArrayList) + 1));
    }
    while (mm->blockArrayList != nullptr) {
        FreeBlockArrayImpl(
            mm, reinterpret_cast<BlockArray>(static_cast<ArrayRecord*>(mm->blockArrayList) + 1));
    }
    while (mm->smallList != nullptr) {
        FreeSmallImpl(mm, static_cast<BlockHeader*>(mm->smallList) + 1);
    }
    while (mm->mediumList != nullptr) {
        FreeMediumImpl(mm, static_cast<BlockHeader*>(mm->mediumList) + 1);
    }
}

}  // namespace

void MemoryErrorHook(int /*code*/) {}

void* AllocCounted(MemoryMethods* mm, uint64_t bytes) {
    mm->bytesAllocated += static_cast<int64_t>(bytes);
    return platform::RuntimeAlloc(bytes);
}

void FreeCounted(void* block) {
    platform::RuntimeFree(block);
}

void InitMemoryManager(MemoryMethods* mm) {
    *mm = MemoryMethods{};
    mm->AllocSmall = AllocSmallImpl;
    mm->FreeSmall = FreeSmallImpl;
    mm->AllocMedium = AllocMediumImpl;
    mm->FreeMedium = FreeMediumImpl;
    mm->AllocSampleArray = AllocSampleArrayImpl;
    mm->FreeSampleArray = FreeSampleArrayImpl;
    mm->AllocBlockArray = AllocBlockArrayImpl;
    mm->FreeBlockArray = FreeBlockArrayImpl;
    InstallBigArrayMethods(mm);
    mm->FreeAll = FreeAllImpl;
    mm->maxMemory = kMaxMemory;
    mm->bytesAllocated = 0;
}

}  // namespace linejpeg
