/*
 * Tests the large sample and block arrays that hold a window of their rows in memory and the rest
 * in a temporary backing store. Arrays are requested, realised together by AllocBigArrays, and
 * then reached through the access calls, which move the window when the wanted rows lie outside
 * it. Some tests replace the store's read and write functions with recorders and compare the exact
 * transfers; others use the real store and compare contents. The fixture's teardown frees the
 * manager and checks that heap blocks and open files are back at their starting counts, so a leak
 * in a test shows there.
 */
#include "codec/memory/big_arrays.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#endif

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/memory/backing_store.h"
#include "codec/memory/memory.h"
#include "platform/platform.h"

namespace linejpeg {
namespace {

// Open descriptors of this process (on Windows its handles), or -1 where they cannot be
// counted (no /proc; wine answers 0 handles).
int OpenFileCount() {
#if defined(_WIN32)
    // The value stays 0 if the call fails, and a count of 0 is taken as not counted, so both cases
    // give -1.
    DWORD handles = 0;
    const bool counted = GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0;
    return counted ? static_cast<int>(handles) : -1;
#else
    // The count takes in the entries for the directory itself, its parent and the descriptor that
    // opendir holds. They are there on each call, so only the difference between two counts has a
    // meaning.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
#endif
}

// Remembers the heap blocks and files that existed before the test. A test that runs
// InitMemoryManager again in a loop calls FreeAll at the end of each pass, because teardown can
// release only what the manager still lists.
class BigArraysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        liveAtStart = platform::GetHeapStats().liveBlocks;
        filesAtStart = OpenFileCount();
        InitMemoryManager(&mm);
    }
    void TearDown() override {
        // Injected failures are lifted first, so a test that an ASSERT ended early does not pass
        // them on to the next one.
        platform::SetHeapFailure(0);
        platform::SetTempFileFailure(0);
        mm.FreeAll(&mm);
        EXPECT_EQ(mm.bigSampleList, nullptr);
        EXPECT_EQ(mm.bigBlockList, nullptr);
        EXPECT_EQ(mm.smallList, nullptr);
        EXPECT_EQ(platform::GetHeapStats().liveBlocks, liveAtStart);
        // Where files cannot be counted both sides are -1 and the comparison holds.
        EXPECT_EQ(OpenFileCount(), filesAtStart);  // every store file closed
    }

    MemoryMethods mm{};
    int64_t liveAtStart = 0;
    int filesAtStart = 0;
};

// The store calls of one TransferWindow run, as seen by a recording store.
struct Transfer {
    bool writing;
    int64_t offset;
    int64_t bytes;
    // Lets EXPECT_EQ compare whole vectors, so the number, order, offsets and lengths of the
    // transfers must all match.
    bool operator==(const Transfer&) const = default;
};
// Shared by both recorders so that reads and writes keep their relative order. It outlives a test,
// so it is cleared before the accesses that are to be checked.
std::vector<Transfer> gTransfers;

// Reports success without touching the buffer, so tests that install it can check offsets and
// lengths but not row contents.
bool RecordRead(BackingStore*, void*, int64_t offset, int64_t bytes) {
    gTransfers.push_back({false, offset, bytes});
    return true;
}
bool RecordWrite(BackingStore*, const void*, int64_t offset, int64_t bytes) {
    gTransfers.push_back({true, offset, bytes});
    return true;
}

// 1,000 samples x 1,024 rows, 16 rows per access.
BigSampleArray RequestExample(MemoryMethods& mm) {
    // These 1,024,000 bytes exceed the budget of 1,000,000 even when nothing else is counted, so
    // the array needs a store.
    return mm.RequestBigSampleArray(&mm, 1000, 1024, 16);
}

TEST_F(BigArraysTest, BudgetDecidesRowsInMemory) {
    struct Case {
        const char* label;
        int64_t counted;  // bytesAllocated before AllocBigArrays
        int64_t extraSamples, extraBlocks, extraBytes;
        int32_t rowsInMemory;
    };
    // What the counted and extra bytes leave of the 1,000,000-byte budget is divided by the 16,000
    // bytes of one 16-row window: 1,000,000 - 600,000 - 50,000 = 350,000 gives 21 whole windows,
    // or 336 rows. In the second case 390 blocks of 128 bytes plus 80 bytes make the same 50,000.
    // When nothing is left one window is still granted, because an access needs its rows in
    // memory.
    const Case cases[] = {
        {"worked example: 350,000 / 16,000 = 21 windows", 600000, 50000, 0, 0, 336},
        {"extra given as blocks and bytes", 600000, 0, 390, 80, 336},
        {"nothing counted: 62 windows", 0, 0, 0, 0, 992},
        {"available below extra: one window", 600000, 500000, 0, 0, 16},
        {"available negative: one window", 2000000, 0, 0, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The byte count survives FreeAll, so each case starts from a newly initialised manager
        // before setting its own count.
        InitMemoryManager(&mm);
        mm.bytesAllocated = c.counted;
        BigSampleArray a = RequestExample(mm);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(mm.AllocBigArrays(&mm, c.extraSamples, c.extraBlocks, c.extraBytes));
        EXPECT_EQ(a->rowsInMemory, c.rowsInMemory);
        EXPECT_EQ(a->firstRowInMemory, 0);
        EXPECT_EQ(a->rowsPerChunk, 1572);
        EXPECT_TRUE(a->storeOpen);
        EXPECT_EQ(a->store.sizeBytes, 1024000);
        // Only the rows held in memory are added to the count, not the full array: 336,000 bytes
        // in the first case.
        EXPECT_EQ(mm.bytesAllocated, c.counted + int64_t{c.rowsInMemory} * 1000);
        mm.FreeAll(&mm);
    }
}

TEST_F(BigArraysTest, RequestsThatFitAreHeldWholeWithoutStore) {
    BigSampleArray s = mm.RequestBigSampleArray(&mm, 1000, 480, 16);
    BigBlockArray b = mm.RequestBigBlockArray(&mm, 10, 300, 3);  // 384,000 bytes
    ASSERT_NE(s, nullptr);
    ASSERT_NE(b, nullptr);
    // 480,000 + 384,000 + 136,000 extra is exactly the budget.
    ASSERT_TRUE(mm.AllocBigArrays(&mm, 8000, 1000, 0));
    platform::SetTempFileFailure(1);  // any use of a store would now fail
    // Both handle types are the same pointer type, so one loop can take them together.
    for (BigArrayRequest* r : {s, b}) {
        EXPECT_EQ(r->rowsInMemory, r->totalRows);
        EXPECT_FALSE(r->storeOpen);
    }
    for (int32_t first : {0, 464, 16, 200}) {
        SampleArray view = mm.AccessBigSampleArray(&mm, s, first, first % 2 == 0);
        EXPECT_EQ(view, reinterpret_cast<SampleArray>(s->inMemory) + first);
    }
    for (int32_t first : {297, 0, 150}) {
        BlockArray view = mm.AccessBigBlockArray(&mm, b, first, true);
        EXPECT_EQ(view, reinterpret_cast<BlockArray>(b->inMemory) + first);
    }
    EXPECT_EQ(s->store.file, -1);
    EXPECT_FALSE(mm.storeFailed);

    // With nothing pending, a second call changes nothing whatever it is told.
    void** before = s->inMemory;
    // Three extras of INT64_MAX cannot be summed in 64 bits, so they must have no effect when no
    // request is waiting. The row pointers must stay where they are, since a caller may still hold
    // a view into them.
    EXPECT_TRUE(mm.AllocBigArrays(&mm, INT64_MAX, INT64_MAX, INT64_MAX));
    EXPECT_EQ(s->inMemory, before);
    EXPECT_EQ(s->rowsInMemory, 480);
}

TEST_F(BigArraysTest, WindowMovesFollowTheRules) {
    // Gives the 336-row window of the worked example in BudgetDecidesRowsInMemory.
    mm.bytesAllocated = 600000;
    BigSampleArray a = RequestExample(mm);
    ASSERT_TRUE(mm.AllocBigArrays(&mm, 50000, 0, 0));
    ASSERT_EQ(a->rowsInMemory, 336);
    // From here on transfers are recorded and nothing reaches the file.
    a->store.ReadStore = RecordRead;
    a->store.WriteStore = RecordWrite;

    struct Step {
        const char* label;
        int32_t first;
        bool writable;
        int32_t firstRowInMemory;
        std::vector<Transfer> transfers;
    };
    // Each step starts from the window and dirty state that the previous one left. A forward move
    // begins the window at the requested row. A backward move ends it with the last requested row,
    // 700 + 16 - 336 = 380, or begins it at 0 when that is negative, as for 100 + 16 - 336 = -220.
    // A window at 1,008 has only 16 real rows before the end at 1,024, hence 16,000 bytes. A
    // writable move reads nothing, so the caller has to fill the window.
    const Step steps[] = {
        {"write inside the first window", 0, true, 0, {}},
        {"forward: dirty window saved, new one starts at the row",
         400,
         false,
         400,
         {{true, 0, 336000}, {false, 400000, 336000}}},
        {"backward to near the start: window begins at row 0", 100, false, 0, {{false, 0, 336000}}},
        {"forward writable: nothing read", 1008, true, 1008, {}},
        {"backward: dirty last window saved only up to the end, requested rows end the window",
         700,
         false,
         380,
         {{true, 1008000, 16000}, {false, 380000, 336000}}},
        {"inside the window: no transfer", 600, false, 380, {}},
        {"forward read of the last window: read only up to the end",
         1008,
         false,
         1008,
         {{false, 1008000, 16000}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        gTransfers.clear();
        SampleArray view = mm.AccessBigSampleArray(&mm, a, s.first, s.writable);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(a->firstRowInMemory, s.firstRowInMemory);
        // The view points into the window at the requested row, for example 700 - 380 = 320 rows
        // in.
        EXPECT_EQ(view,
                  reinterpret_cast<SampleArray>(a->inMemory) + (s.first - s.firstRowInMemory));
        EXPECT_EQ(gTransfers, s.transfers);
    }
}

TEST_F(BigArraysTest, TransfersFollowTheChunks) {
    // 100 blocks per row (12,800 bytes): 122 rows per chunk; one 200-row window.
    BigBlockArray a = mm.RequestBigBlockArray(&mm, 100, 600, 200);
    // A 200-row window takes 2,560,000 bytes, more than the whole budget, so just the one window
    // is held.
    ASSERT_TRUE(mm.AllocBigArrays(&mm, 0, 0, 0));
    ASSERT_EQ(a->rowsInMemory, 200);
    ASSERT_EQ(a->rowsPerChunk, 122);
    a->store.ReadStore = RecordRead;
    a->store.WriteStore = RecordWrite;
    gTransfers.clear();
    ASSERT_NE(mm.AccessBigBlockArray(&mm, a, 0, true), nullptr);
    ASSERT_NE(mm.AccessBigBlockArray(&mm, a, 400, false), nullptr);
    // Rows are contiguous only within a chunk, so each transfer covers one chunk: 200 rows split
    // into 122 and 78. The second chunk of the window at row 400 starts at row 400 + 122 = 522.
    EXPECT_EQ(gTransfers, (std::vector<Transfer>{{true, 0, 122 * 12800},
                                                 {true, 122 * 12800, 78 * 12800},
                                                 {false, 400 * 12800, 122 * 12800},
                                                 {false, 522 * 12800, 78 * 12800}}));
}

// Drives random reads and writes through the windows against a reference copy of the
// whole array, on the real backing store. A writable access that moves the window fills
// the whole window, as callers do.
void RandomRoundTrip(MemoryMethods& mm, BigArrayRequest* a, bool blocks, uint32_t seed) {
    const int64_t rowBytes = a->rowBytes;
    std::vector<uint8_t> reference(static_cast<size_t>(a->totalRows * rowBytes));
    std::mt19937 rng(seed);
    // The call has to match the kind of the array, since a handle of the other kind is refused.
    auto access = [&](int32_t first, bool writable) -> uint8_t** {
        void** view =
            blocks ? reinterpret_cast<void**>(mm.AccessBigBlockArray(&mm, a, first, writable))
                   : reinterpret_cast<void**>(mm.AccessBigSampleArray(&mm, a, first, writable));
        return reinterpret_cast<uint8_t**>(view);
    };
    // Puts the same random bytes in the array row and in the reference, which keeps the two equal
    // after each write.
    auto fillRow = [&](uint8_t* row, int32_t r) {
        for (int64_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(rng());
        memcpy(&reference[static_cast<size_t>(r * rowBytes)], row, static_cast<size_t>(rowBytes));
    };
    // Fill the array window by window first, so every row has known contents.
    for (int32_t first = 0; first < a->totalRows; first += a->accessRows) {
        // Only the requested rows are filled, although a writable move leaves the whole window
        // unread. This is enough because a forward move starts the window at first, and the next
        // passes fill its other rows before it is saved. The loop needs totalRows to be a multiple
        // of accessRows, or its last access would run past the end.
        uint8_t** view = access(first, true);
        ASSERT_NE(view, nullptr);
        for (int32_t i = 0; i < a->accessRows; ++i) fillRow(view[i], first + i);
    }
    // One more than the last valid first row: 1,024 - 16 + 1 = 1,009 gives positions 0 to 1,008.
    const int32_t positions = a->totalRows - a->accessRows + 1;
    for (int step = 0; step < 200; ++step) {
        int32_t first = static_cast<int32_t>(rng() % positions);
        bool writable = rng() % 3 == 0;
        // Taken before the access, which may change it.
        int32_t oldFirst = a->firstRowInMemory;
        uint8_t** view = access(first, writable);
        ASSERT_NE(view, nullptr) << "step " << step;
        // The window stays where it was only if all requested rows lie inside the old one.
        bool moved = !(first >= oldFirst && first + a->accessRows <= oldFirst + a->rowsInMemory);
        if (writable && moved) {
            // After a writable move the rows still hold what the previous window left there, and
            // the whole window is saved later. Each of its rows is refilled here, or stale bytes
            // would replace good rows in the store.
            auto** rows = reinterpret_cast<uint8_t**>(a->inMemory);
            // A window near the end can reach past the last row of the array. At first row 1,008
            // of 1,024 only 16 rows exist, in the array as in the reference.
            int32_t end = std::min(a->rowsInMemory, a->totalRows - a->firstRowInMemory);
            for (int32_t i = 0; i < end; ++i) fillRow(rows[i], a->firstRowInMemory + i);
        } else if (writable) {
            for (int32_t i = 0; i < a->accessRows; ++i) fillRow(view[i], first + i);
        } else {
            for (int32_t i = 0; i < a->accessRows; ++i) {
                ASSERT_EQ(memcmp(view[i], &reference[static_cast<size_t>((first + i) * rowBytes)],
                                 static_cast<size_t>(rowBytes)),
                          0)
                    << "step " << step << " row " << first + i;
            }
        }
    }
    // Reads the array once more from its end, so the windows move backward and rows that the
    // random steps did not read are checked too.
    for (int32_t first = a->totalRows - a->accessRows; first >= 0; first -= a->accessRows) {
        uint8_t** view = access(first, false);
        ASSERT_NE(view, nullptr);
        for (int32_t i = 0; i < a->accessRows; ++i) {
            ASSERT_EQ(memcmp(view[i], &reference[static_cast<size_t>((first + i) * rowBytes)],
                             static_cast<size_t>(rowBytes)),
                      0)
                << "final row " << first + i;
        }
    }
}

TEST_F(BigArraysTest, WindowedContentsSurviveRandomAccess) {
    mm.bytesAllocated = 600000;
    BigSampleArray samples = RequestExample(mm);                     // 288 of 1,024 rows
    BigBlockArray blocks = mm.RequestBigBlockArray(&mm, 3, 400, 8);  // 144 of 400 rows
    // The two arrays share 350,000 bytes. One window of each takes 16,000 + 8 x 384 = 19,072
    // bytes, so 18 fit: 18 x 16 = 288 sample rows and 18 x 8 = 144 block rows.
    ASSERT_TRUE(mm.AllocBigArrays(&mm, 50000, 0, 0));
    ASSERT_TRUE(samples->storeOpen);
    ASSERT_TRUE(blocks->storeOpen);
    ASSERT_LT(blocks->rowsInMemory, blocks->totalRows);
    RandomRoundTrip(mm, samples, false, 1);
    RandomRoundTrip(mm, blocks, true, 2);
    EXPECT_FALSE(mm.storeFailed);
}

TEST_F(BigArraysTest, FailedStoreIsReportedNotDelivered) {
    // Operation order on the temporary file: 1 create and 2 write (first move), 3 write and
    // 4 read (second move).
    struct Case {
        const char* label;
        int64_t failFrom;
        int failingStep;
    };
    // The second value is the number of the first file operation to fail, with 0 for none. The
    // third is the index in steps where the failure must show; -1 matches no step.
    const Case cases[] = {
        {"file cannot be created", 1, 1},
        {"first write fails", 2, 1},
        {"later write fails", 3, 2},
        {"read fails", 4, 2},
        {"no failure", 0, -1},
    };
    struct Step {
        int32_t first;
        bool writable;
    };
    // Step 0 stays in the first window and touches no file. Step 1 saves that window and, being
    // writable, reads nothing. Step 2 saves the window at row 400 and reads the first one back.
    // Step 3 lies inside the window of step 2 and needs no transfer, yet it must still return null
    // after an earlier failure.
    const Step steps[] = {{0, true}, {400, true}, {0, false}, {10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        InitMemoryManager(&mm);
        mm.bytesAllocated = 600000;
        BigSampleArray a = RequestExample(mm);
        ASSERT_TRUE(mm.AllocBigArrays(&mm, 50000, 0, 0));
        platform::SetTempFileFailure(c.failFrom);
        bool failed = false;
        for (int i = 0; i < 4; ++i) {
            SampleArray view = mm.AccessBigSampleArray(&mm, a, steps[i].first, steps[i].writable);
            // Never reset within a case: after one failure all later accesses must return null as
            // well.
            if (i == c.failingStep) failed = true;
            EXPECT_EQ(view == nullptr, failed) << "step " << i;
            EXPECT_EQ(mm.storeFailed, failed) << "step " << i;
            if (view != nullptr && steps[i].writable) {
                // Values follow the array row, so a window left stale shows up.
                for (int32_t r = 0; r < a->rowsInMemory; ++r) {
                    // Row 400 gets 400 & 0xFF = 144, so if step 2 handed out the old window, row 0
                    // would read 144 instead of 0.
                    memset(a->inMemory[r], (a->firstRowInMemory + r) & 0xFF, 1000);
                }
            }
            if (view != nullptr && !steps[i].writable) {
                EXPECT_EQ(view[0][0], steps[i].first & 0xFF);
            }
        }
        platform::SetTempFileFailure(0);
        mm.FreeAll(&mm);
    }
}

TEST_F(BigArraysTest, UnrealisedRequestsAreReportedAndNeverAccessed) {
    // Realised in list order, newest first: the block request, then the two sample requests.
    auto requestAll = [&](BigArrayRequest** all) {
        mm.bytesAllocated = 600000;
        all[2] = mm.RequestBigSampleArray(&mm, 1000, 1024, 16);  // windowed, with a store
        // A new request goes to the front of its list, so this one is realised before all[2]
        // although it was made later.
        all[1] = mm.RequestBigSampleArray(&mm, 100, 16, 16);
        all[0] = mm.RequestBigBlockArray(&mm, 2, 8, 8);
    };
    bool completed = false;
    int failedCalls = 0;
    // Lets the first heap request fail, then the second, and so on until AllocBigArrays gets
    // through. The bound of 20 ends the loop if it never does.
    for (int64_t failAt = 1; !completed && failAt < 20; ++failAt) {
        SCOPED_TRACE(failAt);
        InitMemoryManager(&mm);
        BigArrayRequest* all[3];
        requestAll(all);
        platform::SetHeapFailure(failAt, 2);
        completed = mm.AllocBigArrays(&mm, 50000, 0, 0);
        platform::SetHeapFailure(0);
        // Realisation order: bigSampleList (all[1], all[2]), then bigBlockList (all[0]).
        BigArrayRequest* order[3] = {all[1], all[2], all[0]};
        // Realisation stops at the first failure: arrays ahead of it in the order can be used, and
        // those from there on have no rows. Once true this therefore stays true, and each access
        // after that must return null.
        bool seenUnrealised = false;
        for (BigArrayRequest* r : order) {
            bool isBlock = r == all[0];
            void* view = isBlock ? static_cast<void*>(mm.AccessBigBlockArray(&mm, r, 0, false))
                                 : static_cast<void*>(mm.AccessBigSampleArray(&mm, r, 0, false));
            if (r->inMemory == nullptr) seenUnrealised = true;
            EXPECT_EQ(r->inMemory == nullptr, seenUnrealised);
            EXPECT_EQ(view == nullptr, seenUnrealised);
        }
        EXPECT_EQ(seenUnrealised, !completed);
        if (!completed) {
            ++failedCalls;
            // Once the heap recovers, a further call realises the rest.
            EXPECT_TRUE(mm.AllocBigArrays(&mm, 50000, 0, 0));
            // Moves the window to rows that were never written; reading them must still succeed.
            EXPECT_NE(mm.AccessBigSampleArray(&mm, all[2], 1008, false), nullptr);
            EXPECT_NE(mm.AccessBigBlockArray(&mm, all[0], 0, true), nullptr);
        }
        mm.FreeAll(&mm);
        EXPECT_EQ(platform::GetHeapStats().liveBlocks, liveAtStart);
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(failedCalls, 6);  // a record and a chunk per array, each refused once
}

TEST_F(BigArraysTest, InvalidOrRefusedRequestsReturnNull) {
    struct Case {
        const char* label;
        int32_t rowWidth, totalRows, accessRows;
    };
    const Case cases[] = {
        {"zero width", 0, 16, 16},
        {"negative rows", 100, -1, 16},
        {"zero access rows", 100, 16, 0},
        {"beyond any store", INT32_MAX, INT32_MAX, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mm.RequestBigSampleArray(&mm, c.rowWidth, c.totalRows, c.accessRows), nullptr);
        EXPECT_EQ(mm.RequestBigBlockArray(&mm, c.rowWidth, c.totalRows, c.accessRows), nullptr);
    }
    platform::SetHeapFailure(1, 2);
    EXPECT_EQ(mm.RequestBigSampleArray(&mm, 100, 16, 16), nullptr);
    platform::SetHeapFailure(0);
    // A request whose own record could not be allocated must not leave an entry in either list.
    EXPECT_EQ(mm.bigSampleList, nullptr);
    EXPECT_EQ(mm.bigBlockList, nullptr);

    // Out-of-range rows and a handle of the other kind are refused too.
    BigSampleArray s = mm.RequestBigSampleArray(&mm, 100, 32, 16);
    ASSERT_TRUE(mm.AllocBigArrays(&mm, 0, 0, 0));
    // With 32 rows and 16 per access the last valid first row is 16; 17 + 16 = 33 would pass the
    // end.
    EXPECT_EQ(mm.AccessBigSampleArray(&mm, s, 17, false), nullptr);
    EXPECT_EQ(mm.AccessBigSampleArray(&mm, s, -1, false), nullptr);
    // The compiler accepts this because the two handle types are the same, so the call has to
    // check the kind at run time.
    EXPECT_EQ(mm.AccessBigBlockArray(&mm, s, 0, false), nullptr);
    EXPECT_NE(mm.AccessBigSampleArray(&mm, s, 16, false), nullptr);
}

TEST_F(BigArraysTest, HugeImagePlanesAreWindowedWithin64BitArithmetic) {
    // Three planes of a 65,535 x 65,535 image padded to 65,536 x 65,536, 16 rows a window:
    // each plane is 2^32 bytes, so a 32-bit sum of the three would wrap to 0 and "fit".
    // A block array of the same image (8,192 x 8,192 blocks) is 2^33 bytes.
    BigSampleArray planes[3];
    for (auto& p : planes) {
        p = mm.RequestBigSampleArray(&mm, 65536, 65536, 16);
        ASSERT_NE(p, nullptr);
    }
    BigBlockArray coefs = mm.RequestBigBlockArray(&mm, 8192, 8192, 2);
    ASSERT_NE(coefs, nullptr);
    ASSERT_TRUE(mm.AllocBigArrays(&mm, 0, 0, 0));
    for (auto& p : planes) {
        // One window is the least an array can work with, so each gets one even though together
        // they take 5,242,880 bytes, far above the budget.
        EXPECT_EQ(p->rowsInMemory, 16);
        EXPECT_TRUE(p->storeOpen);
        EXPECT_EQ(p->store.sizeBytes, int64_t{1} << 32);
    }
    EXPECT_EQ(coefs->rowsInMemory, 2);
    EXPECT_EQ(coefs->store.sizeBytes, int64_t{1} << 33);
    EXPECT_EQ(mm.bytesAllocated, 3 * 16 * 65536 + 2 * 8192 * 128);

    // Rows stored beyond 4 GiB into the file come back intact.
    BlockArray view = mm.AccessBigBlockArray(&mm, coefs, 8190, true);
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < 2; ++i) {
        // Marks the first coefficient of the first block and the last one of the last block, so a
        // wrong offset or a shortened row shows at one of the ends. The values differ by row,
        // which reveals swapped rows.
        view[i][0].coef[0] = static_cast<int16_t>(-1000 - i);
        view[i][8191].coef[63] = static_cast<int16_t>(2000 + i);
    }
    // Moves the window away, which forces the marked rows into the store; the next access has to
    // read them back.
    ASSERT_NE(mm.AccessBigBlockArray(&mm, coefs, 0, false), nullptr);
    view = mm.AccessBigBlockArray(&mm, coefs, 8190, false);
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(view[i][0].coef[0], -1000 - i);
        EXPECT_EQ(view[i][8191].coef[63], 2000 + i);
    }
    EXPECT_FALSE(mm.storeFailed);
}

TEST_F(BigArraysTest, FreeingUnlinksEachArrayOnce) {
    // Leaves 100,000 bytes. One window of each array takes 3 x 16,000 + 8 x 512 = 52,096, so each
    // array gets a single window and needs a store.
    mm.bytesAllocated = 900000;
    BigSampleArray a = mm.RequestBigSampleArray(&mm, 1000, 64, 16);
    BigSampleArray b = mm.RequestBigSampleArray(&mm, 1000, 64, 16);
    BigSampleArray c = mm.RequestBigSampleArray(&mm, 1000, 64, 16);
    BigBlockArray d = mm.RequestBigBlockArray(&mm, 4, 64, 8);
    ASSERT_TRUE(mm.AllocBigArrays(&mm, 0, 0, 0));
    for (BigSampleArray s : {a, b, c}) {
        ASSERT_TRUE(s->storeOpen);
        // The writable access makes the window dirty, so the move to row 48 has to save it.
        ASSERT_NE(mm.AccessBigSampleArray(&mm, s, 0, true), nullptr);
        ASSERT_NE(mm.AccessBigSampleArray(&mm, s, 48, false), nullptr);  // opens the file
    }
    ASSERT_NE(mm.AccessBigBlockArray(&mm, d, 0, true), nullptr);
    ASSERT_NE(mm.AccessBigBlockArray(&mm, d, 56, false), nullptr);
    if (filesAtStart >= 0) {  // no /proc: not counted
        EXPECT_GT(OpenFileCount(), filesAtStart);
    }

    mm.FreeBigSampleArray(&mm, b);  // from the middle of the list
    // The list runs from newest to oldest, c, b, a, so taking out b must link c to a.
    EXPECT_EQ(mm.bigSampleList, c);
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(a->next, nullptr);
    // TearDown's FreeAll releases the rest; it checks the heap blocks and the files.
}

}  // namespace
}  // namespace linejpeg
