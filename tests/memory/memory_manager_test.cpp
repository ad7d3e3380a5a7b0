/*
 * Tests the basic allocations of the memory manager: small and medium blocks, and sample and block
 * arrays whose rows are spread over chunks of limited size. Two measures are compared throughout:
 * the live heap blocks relative to the start of the test, and bytesAllocated, which grows with
 * requests and is not lowered by freeing. What a test leaves allocated is released by the
 * fixture's teardown, which then checks that no heap block remains.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/memory/memory.h"
#include "platform/platform.h"

namespace linejpeg {
namespace {

class MemoryManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitMemoryManager(&mm);
        liveAtStart = platform::GetHeapStats().liveBlocks;
    }
    void TearDown() override {
        mm.FreeAll(&mm);
        platform::SetHeapFailure(0);
        EXPECT_EQ(platform::GetHeapStats().liveBlocks, liveAtStart);
    }
    int64_t Live() const { return platform::GetHeapStats().liveBlocks - liveAtStart; }

    MemoryMethods mm{};
    int64_t liveAtStart = 0;
};

// Counts the runs of consecutive rows lying back to back in memory.
std::vector<int32_t> ChunkRuns(void** rows, int32_t count, size_t rowBytes) {
    std::vector<int32_t> runs;
    for (int32_t i = 0; i < count; ++i) {
        // A row that does not start where the previous one ends opens a new run. For 4,000 rows at
        // 1,572 per chunk the result is 1572, 1572, 856.
        if (i == 0 || static_cast<char*>(rows[i]) != static_cast<char*>(rows[i - 1]) + rowBytes) {
            runs.push_back(0);
        }
        ++runs.back();
    }
    return runs;
}

TEST_F(MemoryManagerTest, SampleArrayIsChunkedAndCounted) {
    SampleArray a = mm.AllocSampleArray(&mm, 1000, 4000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(RecordOf(a)->rowsPerChunk, 1572);
    EXPECT_EQ(RecordOf(a)->rowsAllocated, 4000);
    EXPECT_EQ(ChunkRuns(reinterpret_cast<void**>(a), 4000, 1000),
              (std::vector<int32_t>{1572, 1572, 856}));
    EXPECT_EQ(mm.bytesAllocated, 4000000);
    EXPECT_EQ(Live(), 4);  // record + three chunks
    memset(a[3999], 0x5A, 1000);
    mm.FreeSampleArray(&mm, a);
    EXPECT_EQ(Live(), 0);
    EXPECT_EQ(mm.bytesAllocated, 4000000);  // freeing never lowers the count
}

TEST_F(MemoryManagerTest, ChunkFigures) {
    struct Case {
        const char* label;
        bool blocks;
        uint32_t width;
        int32_t rows;
        int32_t rowsPerChunk;
        int64_t live;
    };
    // 300 rows at 122 per chunk need three chunks: 122 + 122 + 56. A row above the limit gets a
    // chunk of its own. With zero rows only the record is allocated, yet rowsPerChunk is still
    // worked out from the width.
    const Case cases[] = {
        {"100 blocks per row", true, 100, 300, 122, 1 + 3},
        {"row larger than the limit", false, kChunkLimit + 1, 3, 1, 1 + 3},
        {"zero rows", false, 64, 0, 24575, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The count carries over from case to case, so only its growth is compared.
        int64_t before = mm.bytesAllocated;
        void** rows = c.blocks
                          ? reinterpret_cast<void**>(mm.AllocBlockArray(&mm, c.width, c.rows))
                          : reinterpret_cast<void**>(mm.AllocSampleArray(&mm, c.width, c.rows));
        ASSERT_NE(rows, nullptr);
        uint64_t rowBytes = c.blocks ? c.width * 128ull : c.width;
        EXPECT_EQ(RecordOf(rows)->rowsPerChunk, c.rowsPerChunk);
        EXPECT_EQ(Live(), c.live);
        EXPECT_EQ(mm.bytesAllocated - before, static_cast<int64_t>(rowBytes * c.rows));
        if (c.blocks) {
            mm.FreeBlockArray(&mm, reinterpret_cast<BlockArray>(rows));
        } else {
            mm.FreeSampleArray(&mm, reinterpret_cast<SampleArray>(rows));
        }
        EXPECT_EQ(Live(), 0);
    }
}

TEST_F(MemoryManagerTest, MediumBlocksCountTheirHeader) {
    void* m = mm.AllocMedium(&mm, 100);
    ASSERT_NE(m, nullptr);
    // The 100 bytes asked for plus 8 bytes of header.
    EXPECT_EQ(mm.bytesAllocated, 108);
    mm.FreeMedium(&mm, m);
    EXPECT_EQ(mm.bytesAllocated, 108);
    EXPECT_EQ(Live(), 0);
}

TEST_F(MemoryManagerTest, SmallBlocksFreeInAnyOrderAndKeepContents) {
    void* blocks[5];
    for (int i = 0; i < 5; ++i) {
        blocks[i] = mm.AllocSmall(&mm, 32);
        ASSERT_NE(blocks[i], nullptr);
        memset(blocks[i], 'a' + i, 32);
    }
    // Takes out the middle, the first and the last allocation, so that unlinking is tried at each
    // kind of position. Teardown releases the other two.
    mm.FreeSmall(&mm, blocks[2]);
    mm.FreeSmall(&mm, blocks[0]);
    mm.FreeSmall(&mm, blocks[4]);
    EXPECT_EQ(Live(), 2);
    EXPECT_EQ(static_cast<char*>(blocks[1])[31], 'b');
    EXPECT_EQ(static_cast<char*>(blocks[3])[0], 'd');
    EXPECT_EQ(mm.bytesAllocated, 0);  // small blocks are not counted
}

TEST_F(MemoryManagerTest, FreeAllReleasesEveryListOnceAndKeepsTheCount) {
    mm.FreeAll(&mm);  // a fresh manager: nothing to do
    EXPECT_EQ(Live(), 0);
    ASSERT_NE(mm.AllocSmall(&mm, 10), nullptr);
    ASSERT_NE(mm.AllocMedium(&mm, 10), nullptr);
    ASSERT_NE(mm.AllocSampleArray(&mm, 2000000, 2), nullptr);
    ASSERT_NE(mm.AllocBlockArray(&mm, 3, 7), nullptr);
    int64_t counted = mm.bytesAllocated;
    // The medium block counts 10 + 8 header bytes, the samples two rows of 2,000,000, and the
    // blocks 7 rows of 3 x 128 bytes. The small block adds nothing.
    EXPECT_EQ(counted, 18 + 4000000 + 3 * 128 * 7);
    mm.FreeAll(&mm);
    EXPECT_EQ(Live(), 0);
    EXPECT_EQ(mm.smallList, nullptr);
    EXPECT_EQ(mm.mediumList, nullptr);
    EXPECT_EQ(mm.sampleArrayList, nullptr);
    EXPECT_EQ(mm.blockArrayList, nullptr);
    EXPECT_EQ(mm.bytesAllocated, counted);
}

TEST_F(MemoryManagerTest, FailedChunkLeavesAPartialArrayForFreeAll) {
    // Request 1 is the record, 2 and 3 the first chunks; the third chunk fails.
    platform::SetHeapFailure(4, 2);
    EXPECT_EQ(mm.AllocSampleArray(&mm, 1000, 4000), nullptr);
    platform::SetHeapFailure(0);
    ASSERT_NE(mm.sampleArrayList, nullptr);
    // Two full chunks of 1,572 rows were obtained before the refusal. The record stays in the list
    // with this figure, which lets FreeAll release them.
    EXPECT_EQ(static_cast<ArrayRecord*>(mm.sampleArrayList)->rowsAllocated, 3144);
    EXPECT_EQ(mm.bytesAllocated, 4000000);  // the refused request is counted too
    EXPECT_EQ(Live(), 3);
    mm.FreeAll(&mm);
    EXPECT_EQ(Live(), 0);
}

TEST_F(MemoryManagerTest, SizesBeyond32BitsAreRefused) {
    // In 32 bits this product would wrap to 0 and pass for an empty array.
    EXPECT_EQ(mm.AllocSampleArray(&mm, 0x10000, 0x10000), nullptr);  // 2^32 bytes
    EXPECT_EQ(mm.AllocBlockArray(&mm, 0x1000000, 1), nullptr);       // blocks x 128 > 2^31
    EXPECT_EQ(mm.AllocBlockArray(&mm, 65536, 65536), nullptr);
    EXPECT_EQ(mm.AllocSampleArray(&mm, 10, -1), nullptr);
    EXPECT_EQ(mm.AllocSmall(&mm, -1), nullptr);
    EXPECT_EQ(mm.AllocMedium(&mm, int64_t{1} << 40), nullptr);
    EXPECT_EQ(Live(), 0);
    // Impossible sizes are refused before they are counted, unlike a request that fails later in
    // the heap.
    EXPECT_EQ(mm.bytesAllocated, 0);
}

TEST_F(MemoryManagerTest, TwoManagersAreIndependent) {
    MemoryMethods other{};
    InitMemoryManager(&other);
    ASSERT_NE(other.AllocSampleArray(&other, 100, 10), nullptr);
    SampleArray mine = mm.AllocSampleArray(&mm, 100, 10);
    ASSERT_NE(mine, nullptr);
    memset(mine[9], 7, 100);
    other.FreeAll(&other);
    EXPECT_EQ(mine[9][99], 7);
    EXPECT_EQ(mm.bytesAllocated, 1000);
    // The record and the one chunk of mine; the blocks of the other manager are gone.
    EXPECT_EQ(Live(), 2);
}

}  // namespace
}  // namespace linejpeg
