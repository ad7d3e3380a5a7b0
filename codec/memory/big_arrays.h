// Private to codec/memory/: the request record behind a BigSampleArray or BigBlockArray.
// Other directories see only the opaque handle and the operations of MemoryMethods.
#pragma once

#include <cstdint>

#include "codec/memory/backing_store.h"
#include "codec/memory/memory.h"

namespace linejpeg {

// A small block on bigSampleList or bigBlockList. Rows firstRowInMemory ..
// firstRowInMemory + rowsInMemory - 1 of the array are in inMemory; the array is held whole
// when rowsInMemory == totalRows (firstRowInMemory then stays 0 and the store is unused).
struct BigArrayRequest {
    int32_t totalRows;         // rows of the whole array, >= 0
    int32_t rowWidth;          // samples (sample array) or CoefBlocks (block array) per row, >= 1
    int32_t accessRows;        // rows made available by one access, >= 1
    void** inMemory;           // the realised SampleArray or BlockArray; null until realised
    int32_t rowsInMemory;      // rows held by inMemory: totalRows, or whole windows fewer
    int32_t rowsPerChunk;      // copied from inMemory's ArrayRecord
    int32_t firstRowInMemory;  // the array row held in row 0 of inMemory
    bool dirty;                // rows in memory were handed out for writing since last stored
    bool storeOpen;            // the array has a BackingStore
    bool storeFailed;          // a store operation failed: the array is not accessed any more
    bool blockArray;           // on bigBlockList, rows of CoefBlocks
    int64_t rowBytes;          // rowWidth, or rowWidth * 128 for a block array
    BigArrayRequest* next;     // next request of the same list
    BackingStore store;
};

}  // namespace linejpeg
