/*
 * Drives the library's public entry points through whole handle lifetimes, mostly against a
 * MemoryFile whose callbacks count their calls and can be told to fail. IFFOpen folds two results
 * into one number, a handle from 0 up or a negated error code, while the other calls return the
 * code itself. Handles come from a table of four slots shared by the whole process, so a test that
 * left one open would shift the slot numbers that the first test expects. Headers reach the file
 * with the first IFFPutLine, which decides what a close leaves behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "linejpeg/linejpeg.h"
#include "platform/platform.h"
#include "support/jpeg_builder.h"
#include "support/test_io.h"

namespace linejpeg {
namespace {

using test::Bytes;
using test::MemoryFile;

// Wraps the array in a struct so that it can be returned and copied by value. Tests need fresh
// copies because IFFOpen writes into the words it is given.
struct WriteInfo {
    int32_t words[IffInfoWords];
};

WriteInfo MakeInfo(int32_t width, int32_t height, int32_t colorType, int32_t bits = 8,
                   int32_t format = 1) {
    // The trailing 99 is a nonzero start value, so that the later checks for 0 can tell a reserved
    // word cleared by IFFOpen from one left alone.
    return WriteInfo{{0, width, height, colorType, bits, format, 99}};
}

TEST(HandleTable, FourSlotsFreedSlotReusedInvalidHandlesRefused) {
    MemoryFile files[5];
    WriteInfo info = MakeInfo(8, 8, IffColorGray);
    for (int i = 0; i < 4; ++i) {
        // Free slots are handed out lowest first, so the i-th open returns i.
        EXPECT_EQ(files[i].Open(IffModeWrite, info.words), i);
        EXPECT_EQ(info.words[IffInfoReserved], 0);
    }
    EXPECT_EQ(files[4].Open(IffModeWrite, info.words), -IffErrNoHandle);
    // The full table is noticed before the open callback runs, so a refused open leaves no file to
    // close.
    EXPECT_EQ(files[4].opens, 0);
    EXPECT_EQ(IFFClose(1), IffOk);
    // Slot 1 is the only free one at this point, so the handle number is certain.
    EXPECT_EQ(files[4].Open(IffModeWrite, info.words), 1);

    uint8_t line[24] = {};
    int32_t out = 0;
    EXPECT_EQ(IFFClose(1), IffOk);
    // The values -1 and 4 lie just outside the slots 0 to 3, while 1 is in range but closed, so a
    // range check alone would not refuse it.
    for (int32_t bad : {-1, 4, 1 /* closed */, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(IFFClose(bad), IffErrInvalid);
        EXPECT_EQ(IFFGetLine(bad, 1, line), IffErrInvalid);
        EXPECT_EQ(IFFPutLine(bad, 1, line), IffErrInvalid);
        EXPECT_EQ(IFFSeek(bad, 0), IffErrInvalid);
        EXPECT_EQ(IFFControl(bad, IffCtlGetError, 0, 0, &out), IffErrInvalid);
    }
    // Slot 1 is already closed, and these three closes empty the table for the tests that follow.
    for (int h : {0, 2, 3}) EXPECT_EQ(IFFClose(h), IffOk);
}

TEST(IFFOpen, RefusesBadModesAndImageInfoWithoutCreatingAFile) {
    struct Case {
        const char* label;
        int32_t mode;
        WriteInfo info;
        int32_t expected;
    };
    // Two kinds of refusal are kept apart. Format 5 gives IffErrUnsupported, whereas 9 and -1 give
    // IffErrInvalid, and mode 2 differs from mode 0x101 in the same way. Height 65536 is one more
    // than the largest accepted size, 65535.
    const Case cases[] = {
        {"mode 2", 2, MakeInfo(8, 8, IffColorRgb), -IffErrUnsupported},
        {"16 bits per sample", IffModeWrite, MakeInfo(8, 8, IffColorRgb, 16), -IffErrUnsupported},
        {"colour type 2", IffModeWrite, MakeInfo(8, 8, 2), -IffErrUnsupported},
        {"format code 5", IffModeWrite, MakeInfo(8, 8, IffColorGray, 8, 5), -IffErrUnsupported},
        {"format code 9", IffModeWrite, MakeInfo(8, 8, IffColorGray, 8, 9), -IffErrInvalid},
        {"format code -1", IffModeWrite, MakeInfo(8, 8, IffColorGray, 8, -1), -IffErrInvalid},
        {"width 0", IffModeWrite, MakeInfo(0, 8, IffColorGray), -IffErrInvalid},
        {"height 65536", IffModeWrite, MakeInfo(8, 65536, IffColorGray), -IffErrInvalid},
        {"negative width", IffModeWrite, MakeInfo(-5, 8, IffColorRgb), -IffErrInvalid},
        {"mode 0x101", 0x101, MakeInfo(8, 8, IffColorGray), -IffErrInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryFile file;
        WriteInfo info = c.info;
        EXPECT_EQ(file.Open(c.mode, info.words), c.expected);
        EXPECT_EQ(file.opens, 0);
        // The reserved word is cleared even when the open is refused.
        EXPECT_EQ(info.words[IffInfoReserved], 0);
        // The same through a file name: nothing appears on disk.
        test::TempPath path("refused.jpg");
        // Restores the words, since the refused open above has already changed its copy.
        info = c.info;
        EXPECT_EQ(IFFOpen(path.path.c_str(), c.mode, info.words), c.expected);
        // access returns nonzero when the path does not exist, so the arguments must be checked
        // before the file is created.
        EXPECT_NE(access(path.path.c_str(), F_OK), 0);
    }
    // Formats 0, 1 and 8 and the 16-bit limits are accepted.
    for (WriteInfo info :
         {MakeInfo(65535, 1, IffColorGray, 8, 0), MakeInfo(1, 65535, IffColorRgb, 8, 8)}) {
        MemoryFile file;
        int32_t h = file.Open(IffModeWrite, info.words);
        ASSERT_GE(h, 0);
        EXPECT_EQ(IFFClose(h), IffOk);
    }
}

TEST(IFFOpen, RefusesNullArgumentsWithoutCallingBack) {
    MemoryFile file;
    WriteInfo info = MakeInfo(8, 8, IffColorGray);
    EXPECT_EQ(IFFOpen(&file, IffModeWrite | IffModeCallbacks, nullptr), -IffErrInvalid);
    EXPECT_EQ(IFFOpen(nullptr, IffModeRead, info.words), -IffErrInvalid);
    EXPECT_EQ(IFFOpen(nullptr, IffModeRead | IffModeCallbacks, info.words), -IffErrInvalid);
    // Each round removes one callback from a fresh MemoryFile, so that the refusal can only come
    // from that one. The seek callback is not among the four.
    for (int entry = 0; entry < 4; ++entry) {
        MemoryFile broken;
        switch (entry) {
            case 0:
                broken.callbacks.open = nullptr;
                break;
            case 1:
                broken.callbacks.close = nullptr;
                break;
            case 2:
                broken.callbacks.read = nullptr;
                break;
            case 3:
                broken.callbacks.write = nullptr;
                break;
        }
        // The mode is write, yet a null read callback is refused as well: the four are required
        // whatever the direction.
        EXPECT_EQ(IFFOpen(&broken, IffModeWrite | IffModeCallbacks, info.words), -IffErrInvalid);
        EXPECT_EQ(broken.opens, 0);
    }
    EXPECT_EQ(file.opens, 0);
}

TEST(IFFOpen, OpenFailuresGiveOpenFailed) {
    int32_t info[IffInfoWords] = {};
    EXPECT_EQ(IFFOpen("/nonexistent/dir/missing.jpg", IffModeRead, info), -IffErrOpenFailed);
    WriteInfo w = MakeInfo(8, 8, IffColorGray);
    EXPECT_EQ(IFFOpen("/nonexistent/dir/out.jpg", IffModeWrite, w.words), -IffErrOpenFailed);
    MemoryFile file;
    file.failOpen = true;
    EXPECT_EQ(file.Open(IffModeRead, info), -IffErrOpenFailed);
    EXPECT_EQ(file.Open(IffModeWrite, w.words), -IffErrOpenFailed);
    // Both attempts got as far as the callback, unlike opens refused for their arguments, which
    // leave this count at 0.
    EXPECT_EQ(file.opens, 2);
    // The write attempt came last, so the flags and permission checked here are the ones it
    // passed.
    EXPECT_EQ(file.openFlags, 0x8302);
    EXPECT_EQ(file.openPermission, 438);
}

TEST(IFFControl, CodesOnAWriteHandle) {
    MemoryFile file;
    WriteInfo info = MakeInfo(21, 8, IffColorRgb);
    int32_t h = file.Open(IffModeWrite, info.words);
    ASSERT_GE(h, 0);
    struct Case {
        int32_t code;
        int32_t expected;
        int32_t output;  // expected value at output, -1: untouched
    };
    // The codes 0x8000 and 0x8001 must act like the named codes beside them. A line takes 63
    // bytes, 21 pixels of 3 samples each. Codes that store nothing must leave the -1 in place.
    const Case cases[] = {
        {IffCtlGetError, IffOk, IffOk},  {0x8000, IffOk, IffOk},
        {IffCtlGetLineBytes, IffOk, 63}, {0x8001, IffOk, 63},
        {IffCtlNoOp, IffOk, -1},         {2, IffErrUnsupported, -1},
        {4, IffErrUnsupported, -1},      {0x1234, IffErrUnsupported, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        int32_t out = -1;
        EXPECT_EQ(IFFControl(h, c.code, 0, 0, &out), c.expected);
        // The upper half of out keeps the ones of its initial -1, so the raw value would be
        // 0xFFFF003F; the mask leaves 0x3F, which is 63.
        if (c.code == IffCtlGetLineBytes || c.code == 0x8001) out &= 0xFFFF;  // a 16-bit store
        EXPECT_EQ(out == -1 ? -1 : out, c.output);
    }
    EXPECT_EQ(IFFControl(h, IffCtlGetError, 0, 0, nullptr), IffErrInvalid);
    int32_t res[2] = {200, 150};
    EXPECT_EQ(IFFControl(h, IffCtlResolution, 3, 0, res), IffOk);
    // Bits set above the low 16 do not make the quality request fail.
    EXPECT_EQ(IFFControl(h, IffCtlJpegQuality, 50 | 0x70000, 0, nullptr), IffOk);
    uint8_t line[63] = {};
    // A write handle refuses to read or seek, but the refusals do not stick to it: the close below
    // still returns IffOk.
    EXPECT_EQ(IFFGetLine(h, 1, line), IffErrInvalid);
    EXPECT_EQ(IFFSeek(h, 0), IffErrInvalid);
    EXPECT_EQ(IFFClose(h), IffOk);
}

// Dots per centimetre are reported as x × 2.54 truncated, the same in every build (both
// Windows DLLs run this suite too); a density of 0 stays 0.
TEST(IFFControl, DotsPerCentimetreReportedAsTruncatedDotsPerInch) {
    struct Case {
        int x, y;
        int32_t dpiX, dpiY;
    };
    // Truncation shows in 118, where 299.72 becomes 299, and in 3937, where 9999.98 becomes 9999.
    // The exact products 127 and 254 guard the other side: a result a hair too low would be cut to
    // 126 or 253.
    const Case cases[] = {{0, 0, 0, 0},        {0, 1, 0, 2},           {1, 0, 2, 0},
                          {50, 100, 127, 254}, {118, 3937, 299, 9999}, {65535, 0, 166458, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " x " << c.y << " per cm");
        test::JpegFile f;
        f.densityUnit = 2;
        f.xDensity = c.x;
        f.yDensity = c.y;
        MemoryFile file(test::BuildJpeg(f));
        int32_t info[IffInfoWords] = {};
        const int32_t h = file.Open(IffModeRead, info);
        ASSERT_GE(h, 0);
        // Starting from -1 tells a value that was never stored from a reported density of 0.
        int32_t dpi[2] = {-1, -1};
        EXPECT_EQ(IFFControl(h, IffCtlResolution, IffResHorizontal | IffResVertical, 0, dpi),
                  IffOk);
        EXPECT_EQ(dpi[0], c.dpiX);
        EXPECT_EQ(dpi[1], c.dpiY);
        EXPECT_EQ(IFFClose(h), IffOk);
    }
}

TEST(IFFClose, WriteHandleWithoutLinesHoldsOnlyTheEndMarker) {
    MemoryFile file;
    WriteInfo info = MakeInfo(5, 5, IffColorRgb);
    int32_t h = file.Open(IffModeWrite, info.words);
    ASSERT_GE(h, 0);
    EXPECT_EQ(IFFClose(h), IffOk);
    // Opening writes no headers, so without an IFFPutLine the end marker FF D9 is the whole file.
    // No scan was begun either, so the close reports no missing lines.
    EXPECT_EQ(file.data, (Bytes{0xFF, 0xD9}));
    EXPECT_EQ(file.closes, 1);
}

// Once the headers are in the file, any count of lines short of the height (0 too: a
// request for no lines still writes the headers) leaves an incomplete scan.
TEST(IFFClose, WriteHandleClosedBeforeItsLastLineReportsDataEnded) {
    const test::Image image = test::MakeTestImage(9, 20, 1);
    for (uint32_t lines : {0u, 5u, 19u}) {
        SCOPED_TRACE(lines);
        MemoryFile file;
        WriteInfo info = MakeInfo(image.width, image.height, IffColorGray);
        int32_t h = file.Open(IffModeWrite, info.words);
        ASSERT_GE(h, 0);
        ASSERT_EQ(IFFPutLine(h, lines, image.pixels.data()), IffOk);
        EXPECT_EQ(IFFClose(h), IffErrDataEnded);
        // Stops the test before the indexing from the end could run in front of the data.
        ASSERT_GE(file.data.size(), 4u);
        EXPECT_EQ(file.data[0], 0xFF);
        EXPECT_EQ(file.data[1], 0xD8);
        // Even the incomplete file is finished with an end marker, so it is still framed by FF D8
        // and FF D9.
        EXPECT_EQ(file.data[file.data.size() - 2], 0xFF);
        EXPECT_EQ(file.data.back(), 0xD9);
    }
}

TEST(IFFClose, FailingCloseCallbackIsReportedAndTheSlotFreed) {
    MemoryFile file;
    file.failClose = true;
    WriteInfo info = MakeInfo(5, 5, IffColorGray);
    int32_t h = file.Open(IffModeWrite, info.words);
    ASSERT_GE(h, 0);
    EXPECT_EQ(IFFClose(h), IffErrCloseFailed);
    // The slot is given up although the callback failed, so a second close finds no handle and
    // cannot retry.
    EXPECT_EQ(IFFClose(h), IffErrInvalid);
}

TEST(IFFClose, ShortFinalWriteIsReported) {
    MemoryFile file;
    // The two bytes of the end marker stay buffered until the close, so the short write first
    // shows in IFFClose's result.
    file.shortWriteBy = 1;
    WriteInfo info = MakeInfo(5, 5, IffColorGray);
    int32_t h = file.Open(IffModeWrite, info.words);
    ASSERT_GE(h, 0);
    EXPECT_EQ(IFFClose(h), IffErrWriteFailed);
}

// Makes each heap request of an open / put / close cycle fail in turn: every failure is
// IffErrNoMemory, nothing leaks, and another open handle keeps working.
TEST(AllocationFailure, EveryRequestOfAWriteCycleFailsCleanly) {
    // Neither 37 nor 21 is a multiple of 8, so the cycle also covers blocks cut by the right and
    // bottom edges.
    const test::Image image = test::MakeTestImage(37, 21, 3);
    auto cycle = [&](MemoryFile& file, int32_t* openResult, int32_t* putResult) {
        WriteInfo info = MakeInfo(image.width, image.height, IffColorRgb);
        *openResult = file.Open(IffModeWrite, info.words);
        *putResult = IffOk;
        // A refused open leaves no handle to close. The braces make this return an int32_t like
        // the last one, because a lambda with a deduced return type needs both to agree.
        if (*openResult < 0) return int32_t{IffOk};
        *putResult =
            IFFPutLine(*openResult, static_cast<uint32_t>(image.height), image.pixels.data());
        return IFFClose(*openResult);
    };
    MemoryFile bystanderFile;
    WriteInfo bystanderInfo = MakeInfo(8, 8, IffColorGray);
    int32_t bystander = bystanderFile.Open(IffModeWrite, bystanderInfo.words);
    ASSERT_GE(bystander, 0);
    // Taken after the bystander is open, so that its blocks belong to the baseline and only the
    // cycle's own leftovers would show.
    const int64_t live = platform::GetHeapStats().liveBlocks;
    // The loop has no fixed end: n grows until the cycle finishes with fewer than n requests,
    // which means that each of its requests has failed once.
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        MemoryFile file;
        int32_t openResult, putResult;
        platform::SetHeapFailure(n);
        int32_t closeResult = cycle(file, &openResult, &putResult);
        // Read before the failure is switched off. The test below relies on this count starting
        // when SetHeapFailure(n) was called.
        int64_t requests = platform::GetHeapStats().requests;
        platform::SetHeapFailure(0);
        EXPECT_EQ(platform::GetHeapStats().liveBlocks, live);
        if (requests < n) {  // the cycle needed fewer requests: nothing failed
            EXPECT_GE(openResult, 0);
            EXPECT_EQ(putResult, IffOk);
            EXPECT_EQ(closeResult, IffOk);
            break;
        }
        if (openResult < 0) {
            EXPECT_EQ(openResult, -IffErrNoMemory);
        } else {
            // A failure after the open is met in IFFPutLine, and the handle keeps it, so IFFClose
            // reports the same code again.
            EXPECT_EQ(putResult, IffErrNoMemory);
            EXPECT_EQ(closeResult, IffErrNoMemory);
        }
    }
    // The 64 bytes are the full 8 lines of 8 grey pixels, so the bystander's scan is complete and
    // its close can return IffOk.
    uint8_t lines[64] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(IFFPutLine(bystander, 8, lines), IffOk);
    EXPECT_EQ(IFFClose(bystander), IffOk);
}

}  // namespace
}  // namespace linejpeg
