// The per-handle memory manager.
//
// Call sequence: InitMemoryManager on the handle's zeroed MemoryMethods; then any of the
// allocation operations through the record's slots (mm.AllocSmall(&mm, n), ...); whole-image
// arrays are requested first (RequestBig*), realised together by AllocBigArrays and reached
// only through AccessBig*; finally FreeAll releases everything the handle obtained.
//
// Every allocation returns null on failure; the caller turns that into IffErrNoMemory.
// Nothing obtained from the manager may be used after FreeAll.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linejpeg {

// 64 coefficients in natural (row-major) order on the decoder side, zig-zag order on the
// encoder side.
struct CoefBlock {
    int16_t coef[64];
};
static_assert(sizeof(CoefBlock) == 128);

using SampleRow = uint8_t*;
using SampleArray = SampleRow*;  // vector of row pointers
using BlockRow = CoefBlock*;
using BlockArray = BlockRow*;  // vector of row pointers, each a run of CoefBlocks

struct BigArrayRequest;  // codec/memory/big_arrays.cpp
using BigSampleArray = BigArrayRequest*;
using BigBlockArray = BigArrayRequest*;

inline constexpr int32_t kMaxMemory = 1000000;    // the budget of whole-image arrays, bytes
inline constexpr uint32_t kChunkLimit = 1572840;  // bytes of row storage per heap request
inline constexpr int32_t kBlockHeaderBytes = 8;   // hidden header before small/medium blocks

// Called with a code when a heap request fails (1 small, 2 medium, 3 sample array, record,
// big array, 4 block-array chunk). It takes no action.
void MemoryErrorHook(int code);

struct MemoryMethods {
    // The sixteen operations, in slot order. Sizes are in bytes; rows and widths are counts.
    void* (*AllocSmall)(MemoryMethods* mm, int64_t bytes);
    void (*FreeSmall)(MemoryMethods* mm, void* block);
    void* (*AllocMedium)(MemoryMethods* mm, int64_t bytes);
    void (*FreeMedium)(MemoryMethods* mm, void* block);
    SampleArray (*AllocSampleArray)(MemoryMethods* mm, uint32_t rowBytes, int32_t rows);
    void (*FreeSampleArray)(MemoryMethods* mm, SampleArray array);
    BlockArray (*AllocBlockArray)(MemoryMethods* mm, int32_t blocksPerRow, int32_t rows);
    void (*FreeBlockArray)(MemoryMethods* mm, BlockArray array);
    BigSampleArray (*RequestBigSampleArray)(MemoryMethods* mm, int32_t rowWidth, int32_t totalRows,
                                            int32_t accessRows);
    BigBlockArray (*RequestBigBlockArray)(MemoryMethods* mm, int32_t rowWidth, int32_t totalRows,
                                          int32_t accessRows);
    // Realises every pending request; returns false when some request stayed unrealised
    // (which must then not be accessed; the caller reports IffErrNoMemory).
    bool (*AllocBigArrays)(MemoryMethods* mm, int64_t extraSampleBytes, int64_t extraBlocks,
                           int64_t extraBytes);
    // Returns the view of rows first .. first + accessRows - 1, valid until the next access
    // to the same array. A writable access that moves the window does not read the store:
    // the caller fills every row of the new window before reading any. Returns null for an
    // unrealised array, a handle of the other kind or rows outside 0 .. totalRows - 1, and
    // when a store operation failed (then storeFailed is set, and every later access to
    // that array returns null too).
    SampleArray (*AccessBigSampleArray)(MemoryMethods* mm, BigSampleArray array, int32_t first,
                                        bool writable);
    BlockArray (*AccessBigBlockArray)(MemoryMethods* mm, BigBlockArray array, int32_t first,
                                      bool writable);
    void (*FreeBigSampleArray)(MemoryMethods* mm, BigSampleArray array);
    void (*FreeBigBlockArray)(MemoryMethods* mm, BigBlockArray array);
    void (*FreeAll)(MemoryMethods* mm);

    int32_t maxMemory;  // bytes; 1,000,000
    // Manager state. Lists run from the newest element to the oldest.
    void* smallList;
    void* mediumList;
    void* sampleArrayList;
    void* blockArrayList;
    BigArrayRequest* bigSampleList;
    BigArrayRequest* bigBlockList;
    // Bytes obtained through AllocCounted since initialisation (chunks, medium blocks with
    // their header, refused requests included). Never lowered by freeing. 64-bit so that
    // the budget arithmetic of very large images cannot wrap.
    int64_t bytesAllocated;
    // Set when a backing-store read or write failed; the rows it served are not trusted.
    bool storeFailed;
};

// Installs the operations, empties the lists, sets maxMemory and bytesAllocated.
void InitMemoryManager(MemoryMethods* mm);

// The row-storage layout of a realised array (shared with the big-array windows).
struct ArrayRecord {
    void* next;
    int32_t rowsAllocated;  // rows whose storage has been obtained
    int32_t rowsPerChunk;   // rows per heap chunk, >= 1
};

// The record in front of an array's row-pointer vector.
inline ArrayRecord* RecordOf(void* array) {
    return reinterpret_cast<ArrayRecord*>(static_cast<char*>(array) - sizeof(ArrayRecord));
}

// Heap request counted in bytesAllocated (the size is counted before the heap is asked).
[[nodiscard]] void* AllocCounted(MemoryMethods* mm, uint64_t bytes);
void FreeCounted(void* block);

// Installs the big-array operations into the record (called by InitMemoryManager).
void InstallBigArrayMethods(MemoryMethods* mm);

}  // namespace linejpeg
