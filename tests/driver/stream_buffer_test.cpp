/*
 * Tests the byte buffer that lies between the JPEG code and the file callbacks, in both
 * directions. Reading refills it through the read callback and, once the file has ended or failed,
 * supplies the end marker FF D9 instead, so readers get bytes rather than an error. Writing
 * collects bytes and passes them on when room runs out or on FlushStreamBuffer. Problems are
 * recorded in the context's lastResult. In the fixture, Attach has to come before any transfer,
 * because it opens the file and creates the buffer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "driver/driver.h"
#include "platform/platform.h"
#include "support/test_io.h"

namespace linejpeg {
namespace {

using test::Bytes;
using test::MemoryFile;

// A context reading or writing a MemoryFile directly, without the entry points.
class StreamBufferTest : public ::testing::Test {
  protected:
    void Attach(MemoryFile& file, bool writing) {
        // Starts from a blank context, so no count, result or decoder progress from an earlier
        // attachment can affect the test.
        ctx = DriverContext{};
        ctx.callbacks = file.callbacks;
        ctx.fileHandle = ctx.callbacks.open(&file, writing ? 0x8302 : 0x8000, 438);
        ASSERT_GE(ctx.fileHandle, 0);
        ASSERT_EQ(CreateStreamBuffer(ctx, kStreamCapacity), IffOk);
    }
    void TearDown() override {
        FreeStreamBuffer(ctx);
        if (ctx.fileHandle >= 0) (void)ctx.callbacks.close(ctx.fileHandle);
    }
    DriverContext ctx{};
};

TEST_F(StreamBufferTest, EmptyFileReadsAsEndOfImageWithoutDataEnded) {
    MemoryFile file;
    Attach(file, false);
    EXPECT_EQ(ReadByte(ctx), 0xFF);
    EXPECT_EQ(ReadByte(ctx), 0xD9);
    EXPECT_EQ(ReadWord(ctx), 0xFFD9);  // every later refill supplies the marker again
    // No scan has begun, so running out of data is not an error here.
    EXPECT_EQ(ctx.lastResult, IffOk);
}

TEST_F(StreamBufferTest, RefillsInCapacityBlocksThenSuppliesTheEndMarker) {
    Bytes data(kStreamCapacity);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    MemoryFile file(data);
    Attach(file, false);
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(ReadByte(ctx), data[i]) << i;
    }
    // The data fills the buffer exactly, so a single callback delivers it all; the end is only
    // discovered by a second read, which the next byte triggers.
    EXPECT_EQ(file.reads, 1);
    EXPECT_EQ(ReadByte(ctx), 0xFF);
    EXPECT_EQ(ReadByte(ctx), 0xD9);
    EXPECT_EQ(file.reads, 2);
}

TEST_F(StreamBufferTest, ShortReadsDeliverTheSameBytes) {
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    MemoryFile file(data);
    // The 1000 bytes arrive in 333 reads of 3 and one of 1. A read that returns less than asked
    // must not be taken for the end of the file.
    file.maxRead = 3;
    Attach(file, false);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(ReadByte(ctx), data[i]);
    EXPECT_EQ(ReadByte(ctx), 0xFF);
}

TEST_F(StreamBufferTest, ReadErrorEndsTheFileForGood) {
    MemoryFile file(Bytes{1, 2, 3, 4});
    file.maxRead = 2;
    // Reads are counted from 0, so the first delivers bytes 1 and 2 and the second fails.
    file.failReadAt = 1;
    Attach(file, false);
    EXPECT_EQ(ReadByte(ctx), 1);
    EXPECT_EQ(ReadByte(ctx), 2);
    EXPECT_EQ(ReadWord(ctx), 0xFFD9);  // the failing read
    EXPECT_EQ(ReadWord(ctx), 0xFFD9);  // bytes 3 and 4 are never delivered
    // The count stays at 2 although more bytes were asked for after the failure: the callback is
    // not called again.
    EXPECT_EQ(file.reads, 2);
}

TEST_F(StreamBufferTest, PutBackReachesBeforeTheBufferStart) {
    MemoryFile file(Bytes{0x12, 0x34});
    // With one byte per refill, the second byte lies at the very start of the buffer, leaving no
    // consumed byte before it to step back over.
    file.maxRead = 1;
    Attach(file, false);
    EXPECT_EQ(ReadByte(ctx), 0x12);
    EXPECT_EQ(ReadByte(ctx), 0x34);  // second refill: 0x34 sits at bufferStart
    // Bytes go back in reverse order, the last one returned being read first. The value need not
    // be the one that was read: 0xD0 takes the place of 0x34.
    UnreadByte(ctx, 0xD0);
    UnreadByte(ctx, 0xFF);  // one byte in front of bufferStart
    EXPECT_EQ(ReadByte(ctx), 0xFF);
    EXPECT_EQ(ReadByte(ctx), 0xD0);
    // Put back two bytes in front of the end-of-file marker, which itself lies in front.
    EXPECT_EQ(ReadByte(ctx), 0xFF);
    EXPECT_EQ(ReadByte(ctx), 0xD9);
    UnreadByte(ctx, 0xD9);
    UnreadByte(ctx, 0xFF);
    EXPECT_EQ(ReadWord(ctx), 0xFFD9);
}

TEST_F(StreamBufferTest, EndOfFileInsideAScanFollowsTheMcuRowRule) {
    struct Case {
        int32_t mcuRows, decoded;
        int32_t expected;
    };
    // The end counts as premature only while more than the last row is outstanding, that is when
    // decoded < mcuRows - 1. With ten rows, 8 is below 9 and gives IffErrDataEnded, but 9 does
    // not; with a single row, 0 is not below 0.
    const Case cases[] = {
        {0, 0, IffOk},             // no scan started
        {10, 2, IffErrDataEnded},  // cut inside the third of ten rows
        {10, 8, IffErrDataEnded},
        {10, 9, IffOk},  // cut inside the last row
        {1, 0, IffOk},
    };
    for (const Case& c : cases) {
        MemoryFile file;
        Attach(file, false);
        ctx.decompress.mcuRows = c.mcuRows;
        ctx.decoder.mcuRowsDecoded = c.decoded;
        EXPECT_EQ(ReadByte(ctx), 0xFF);
        EXPECT_EQ(ctx.lastResult, c.expected) << c.mcuRows << " " << c.decoded;
        TearDown();
    }
}

TEST_F(StreamBufferTest, WritesFlushAtCapacityPlusOne) {
    MemoryFile file;
    Attach(file, true);
    for (int32_t i = 0; i < kStreamCapacity; ++i) WriteByte(ctx, i & 0xFF);
    // A full buffer is not written at once; the flush waits for the byte that no longer fits.
    EXPECT_EQ(file.writes, 0);
    WriteByte(ctx, 0xAB);
    ASSERT_EQ(file.writeSizes, (std::vector<int32_t>{kStreamCapacity}));
    EXPECT_EQ(FlushStreamBuffer(ctx), IffOk);
    ASSERT_EQ(file.writeSizes, (std::vector<int32_t>{kStreamCapacity, 1}));
    ASSERT_EQ(file.data.size(), static_cast<size_t>(kStreamCapacity) + 1);
    EXPECT_EQ(file.data[kStreamCapacity - 1], (kStreamCapacity - 1) & 0xFF);
    EXPECT_EQ(file.data[kStreamCapacity], 0xAB);
}

TEST_F(StreamBufferTest, MarkerMaySplitBetweenFlushes) {
    MemoryFile file;
    Attach(file, true);
    // Leaves room for one byte, so the marker's 0xFF ends the first block and its 0xD9 begins the
    // second.
    for (int32_t i = 0; i < kStreamCapacity - 1; ++i) WriteByte(ctx, 0);
    WriteMarker(ctx, 0xD9);
    EXPECT_EQ(FlushStreamBuffer(ctx), IffOk);
    ASSERT_EQ(file.writeSizes, (std::vector<int32_t>{kStreamCapacity, 1}));
    EXPECT_EQ(file.data[kStreamCapacity - 1], 0xFF);
    EXPECT_EQ(file.data[kStreamCapacity], 0xD9);
}

TEST_F(StreamBufferTest, ShortWriteRecordsWriteFailedAndGoesOn) {
    MemoryFile file;
    file.shortWriteBy = 1;
    Attach(file, true);
    WriteWord(ctx, 0x1234);
    EXPECT_EQ(FlushStreamBuffer(ctx), IffErrWriteFailed);
    EXPECT_EQ(ctx.lastResult, IffErrWriteFailed);
    // The buffer is emptied even though the callback accepted one byte too few, so the lost byte
    // is not sent again and later bytes cannot overrun the buffer.
    EXPECT_EQ(ctx.stream.count, 0);
    WriteByte(ctx, 1);
    EXPECT_EQ(ctx.stream.count, 1);  // writing goes on into the emptied buffer
}

TEST(StreamBufferHeap, RefusedBlockGivesNoMemory) {
    DriverContext ctx{};
    platform::SetHeapFailure(1, 1);
    EXPECT_EQ(CreateStreamBuffer(ctx, kStreamCapacity), IffErrNoMemory);
    platform::SetHeapFailure(0);
    // The pointer stays null after the refusal, which is what lets the free below run without a
    // buffer.
    EXPECT_EQ(ctx.stream.bufferStart, nullptr);
    FreeStreamBuffer(ctx);  // nothing to free
}

}  // namespace
}  // namespace linejpeg
