// Fault injection: heap requests that fail one at a time, files cut at every byte, read
// callbacks that return little or fail, write callbacks that fail, and a backing store
// that fails. Each must end in a defined result code, leave no block behind and leave
// other handles working.
#include <gtest/gtest.h>

#include <string>

#include "hardening/decode_run.h"
#include "platform/platform.h"
#include "support/jpeg_builder.h"

namespace linejpeg {
namespace {

using hardening::DecodeBytes;
using hardening::DecodeRun;
using hardening::ReadStyle;
using test::Bytes;

int64_t LiveBlocks() {
    return platform::GetHeapStats().liveBlocks;
}

Bytes Encoded(int32_t width, int32_t height, int channels, int quality = 75) {
    Bytes jpeg;
    const int32_t r =
        test::EncodeToMemory(test::MakeTestImage(width, height, channels), quality, &jpeg);
    EXPECT_EQ(r, IffOk);
    return jpeg;
}

// A decode fixture's bytes; a missing or empty file fails the test.
Bytes Fixture(const std::string& name) {
    Bytes bytes = test::ReadFile(test::FixturesDir() + "/decode/" + name);
    EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
    return bytes;
}

// A grey 64 x 64 file of eight MCU rows whose entropy-coded data is exactly two bytes per
// MCU row (one-code tables, eight blocks of two bits), without an end-of-image marker.
Bytes ExactRowsGrey(size_t* dataStart) {
    test::JpegFile s;
    s.width = 64;
    s.height = 64;
    s.data = test::ZeroData(16);
    s.eoi = false;
    Bytes b = test::BuildJpeg(s);
    *dataStart = b.size() - 16;
    return b;
}

// The offset of the first SOS marker, and the offset just after its segment (where the
// entropy-coded data begins).
size_t ScanStart(const Bytes& b) {
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xDA) return i;
    }
    return b.size();
}

size_t ScanDataStart(const Bytes& b) {
    const size_t i = ScanStart(b);
    return i + 3 < b.size() ? i + 2 + (static_cast<size_t>(b[i + 2]) << 8 | b[i + 3]) : b.size();
}

class FaultInjection : public ::testing::Test {
  protected:
    void TearDown() override {
        platform::SetHeapFailure(0);
        platform::SetTempFileFailure(0);
    }
};

// Heap request n fails, for every n the decode needs; a bystander read handle open the
// whole time still delivers its own lines afterwards.
void FailEachDecodeRequest(const Bytes& jpeg) {
    const DecodeRun reference = DecodeBytes(jpeg);
    ASSERT_EQ(reference.open, 0);
    const Bytes otherBytes = Encoded(24, 24, 3);
    const DecodeRun otherReference = DecodeBytes(otherBytes);
    test::MemoryFile other(otherBytes);
    int32_t otherInfo[IffInfoWords] = {};
    const int32_t bystander = other.Open(IffModeRead, otherInfo);
    ASSERT_EQ(bystander, 0);
    std::vector<uint8_t> otherPixels(otherReference.pixels.size());
    ASSERT_EQ(IFFGetLine(bystander, 5, otherPixels.data()), IffOk);

    const int64_t live = LiveBlocks();
    int64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE("failing heap request " + std::to_string(n));
        platform::SetHeapFailure(n);
        const DecodeRun run = DecodeBytes(jpeg);
        const int64_t requests = platform::GetHeapStats().requests;
        platform::SetHeapFailure(0);
        EXPECT_EQ(LiveBlocks(), live);
        if (requests < n) {  // nothing failed: the whole image as without the hook
            EXPECT_EQ(run.open, 1);
            EXPECT_EQ(run.lines, IffOk);
            EXPECT_EQ(run.pixels, reference.pixels);
            break;
        }
        if (run.open < 0) {
            EXPECT_EQ(run.open, -IffErrNoMemory);
        } else {
            EXPECT_EQ(run.lines, IffErrNoMemory);
            EXPECT_EQ(run.close, IffErrNoMemory);
        }
    }
    EXPECT_GT(n, 3);
    const size_t lineBytes = otherPixels.size() / static_cast<size_t>(otherReference.height);
    ASSERT_EQ(IFFGetLine(bystander, static_cast<uint32_t>(otherReference.height - 5),
                         otherPixels.data() + 5 * lineBytes),
              IffOk);
    EXPECT_EQ(IFFClose(bystander), IffOk);
    EXPECT_EQ(otherPixels, otherReference.pixels);
}

TEST_F(FaultInjection, EachHeapRequestFailsWhileDecoding) {
    {
        SCOPED_TRACE("RGB 4:2:0");
        FailEachDecodeRequest(Encoded(40, 33, 3));
    }
    {
        SCOPED_TRACE("grey");
        FailEachDecodeRequest(Encoded(19, 70, 1));
    }
    {
        SCOPED_TRACE("restart intervals");
        const Bytes restart = Fixture("isoedit-fill-rst2-100x75.jpg");
        FailEachDecodeRequest(restart);
    }
}

TEST_F(FaultInjection, EachHeapRequestFailsWhileDecodingMultiScan) {
    const Bytes jpeg = Fixture("multiscan_y_cb_cr.jpg");
    ASSERT_EQ(DecodeBytes(jpeg).open, 0);
    FailEachDecodeRequest(jpeg);
}

// A backward seek reads the headers again; a heap failure then leaves a handle that only
// reports the failure, and closing it frees everything.
TEST_F(FaultInjection, EachHeapRequestFailsDuringBackwardSeek) {
    const Bytes jpeg = Encoded(30, 40, 3);
    const DecodeRun reference = DecodeBytes(jpeg);
    ASSERT_EQ(reference.open, 0);
    const size_t lineBytes = 90;
    const int64_t live = LiveBlocks();
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        test::MemoryFile file(jpeg);
        int32_t info[IffInfoWords] = {};
        const int32_t h = file.Open(IffModeRead, info);
        ASSERT_GE(h, 0);
        std::vector<uint8_t> lines(reference.pixels.size());
        ASSERT_EQ(IFFGetLine(h, 20, lines.data()), IffOk);
        platform::SetHeapFailure(n);
        const int32_t seek = IFFSeek(h, 3);
        const int64_t requests = platform::GetHeapStats().requests;
        platform::SetHeapFailure(0);
        if (requests < n) {
            ASSERT_EQ(seek, IffOk);
            ASSERT_EQ(IFFGetLine(h, 37, lines.data() + 3 * lineBytes), IffOk);
            EXPECT_EQ(IFFClose(h), IffOk);
            EXPECT_EQ(lines, reference.pixels);
            EXPECT_EQ(LiveBlocks(), live);
            break;
        }
        EXPECT_EQ(seek, IffErrNoMemory);
        EXPECT_EQ(IFFGetLine(h, 1, lines.data()), IffErrNoMemory);
        EXPECT_EQ(IFFClose(h), IffErrNoMemory);
        EXPECT_EQ(LiveBlocks(), live);
    }
}

// Heap request n fails while encoding; a successful run writes a file that decodes.
TEST_F(FaultInjection, EachHeapRequestFailsWhileEncoding) {
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        const test::Image image = test::MakeTestImage(37, 29, channels);
        const int64_t live = LiveBlocks();
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(n);
            test::MemoryFile file;
            int32_t info[IffInfoWords] = {
                0, image.width, image.height, channels == 1 ? IffColorGray : IffColorRgb, 8, 1, 0};
            platform::SetHeapFailure(n);
            const int32_t h = file.Open(IffModeWrite, info);
            int32_t quality = IffOk, put = IffOk, closed = IffOk;
            if (h >= 0) {
                quality = IFFControl(h, IffCtlJpegQuality, 90, 0, nullptr);
                put = IFFPutLine(h, static_cast<uint32_t>(image.height), image.pixels.data());
                closed = IFFClose(h);
            }
            const int64_t requests = platform::GetHeapStats().requests;
            platform::SetHeapFailure(0);
            EXPECT_EQ(LiveBlocks(), live);
            if (requests < n) {
                ASSERT_GE(h, 0);
                EXPECT_EQ(put, IffOk);
                EXPECT_EQ(closed, IffOk);
                const DecodeRun back = DecodeBytes(file.data);
                EXPECT_EQ(back.open, 0);
                EXPECT_EQ(back.width, image.width);
                EXPECT_EQ(back.lines, IffOk);
                EXPECT_GT(test::Psnr(test::Image{image.width, image.height, channels, back.pixels},
                                     image),
                          30.0);
                break;
            }
            if (h < 0) {
                EXPECT_EQ(h, -IffErrNoMemory);
            } else if (quality != IffOk) {
                EXPECT_EQ(quality, IffErrNoMemory);
            } else {
                EXPECT_EQ(put, IffErrNoMemory);
                EXPECT_EQ(closed, IffErrNoMemory);
            }
        }
    }
}

// Cut at every byte offset: before the scan data the open fails with IffErrBadData (or
// IffErrInvalid inside a scan header); from there on every line is delivered, and IffErrDataEnded
// is reported up to some cut and never after it (the cut that keeps the last MCU row's data).
void CutAtEveryOffset(const Bytes& jpeg) {
    const size_t sosStart = ScanStart(jpeg);
    const size_t dataStart = ScanDataStart(jpeg);
    ASSERT_LT(dataStart, jpeg.size());
    const DecodeRun whole = DecodeBytes(jpeg);
    ASSERT_EQ(whole.open, 0);
    const int64_t live = LiveBlocks();
    bool ended = false;  // a cut gave a complete result
    for (size_t cut = 0; cut < jpeg.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(jpeg.size()));
        const Bytes part(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
        const DecodeRun run = DecodeBytes(part);
        ASSERT_EQ(LiveBlocks(), live);
        if (cut < sosStart + 2) {  // no scan at all
            ASSERT_EQ(run.open, -IffErrBadData);
            continue;
        }
        if (cut < dataStart && (run.open < 0 || cut + 3 < dataStart)) {
            // Inside the first scan header the missing bytes read as 0xFF 0xD9: a short
            // header, or table numbers 15 that the decoder refuses. Only the last three
            // bytes (spectral selection and approximation) are not used, so such a cut
            // opens. (A cut inside a later scan header is an end between scans: the
            // file opens with what the earlier scans decoded.)
            ASSERT_TRUE(run.open == -IffErrBadData || run.open == -IffErrInvalid) << run.open;
            continue;
        }
        ASSERT_EQ(run.open, 0);
        ASSERT_EQ(run.width, whole.width);
        const int32_t result = run.lines != IffOk ? run.lines : run.last;
        ASSERT_TRUE(result == IffOk || result == IffErrDataEnded) << result;
        ASSERT_EQ(run.close, run.last);
        if (ended) {
            ASSERT_EQ(result, IffOk);
        }
        ended = result == IffOk;
    }
    // Without its end-of-image marker the file still decodes completely.
    EXPECT_TRUE(ended);
    const DecodeRun noEoi = DecodeBytes(Bytes(jpeg.begin(), jpeg.end() - 2));
    EXPECT_EQ(noEoi.last, IffOk);
    EXPECT_EQ(noEoi.pixels, whole.pixels);
}

TEST_F(FaultInjection, CutAtEveryByteOffset) {
    {
        SCOPED_TRACE("RGB 4:2:0");
        CutAtEveryOffset(Encoded(40, 48, 3));
    }
    {
        SCOPED_TRACE("grey");
        CutAtEveryOffset(Encoded(24, 41, 1));
    }
    {
        SCOPED_TRACE("restart intervals");
        const Bytes restart = Fixture("isoedit-fill-rst2-100x75.jpg");
        CutAtEveryOffset(restart);
    }
}

TEST_F(FaultInjection, CutMultiScanAtEveryByteOffset) {
    const Bytes jpeg = Fixture("pvrgs-y-cb-then-cr-17x33.jpg");
    ASSERT_EQ(DecodeBytes(jpeg).open, 0);
    CutAtEveryOffset(jpeg);
}

// Where the early end is recorded, on a file whose rows lie at known bytes: a cut in the
// first five of eight MCU rows reports IffErrDataEnded, the complete data does not.
TEST_F(FaultInjection, EarlyEndFollowsTheLastMcuRow) {
    size_t dataStart = 0;
    const Bytes jpeg = ExactRowsGrey(&dataStart);
    for (size_t kept = 0; kept <= 16; ++kept) {
        SCOPED_TRACE(kept);
        const DecodeRun run = DecodeBytes(
            Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(dataStart + kept)));
        ASSERT_EQ(run.open, 0);
        EXPECT_EQ(run.lines, IffOk);
        if (kept <= 10) {
            EXPECT_EQ(run.last, IffErrDataEnded);
        }
        if (kept == 16) {
            EXPECT_EQ(run.last, IffOk);
        }
    }
}

// Short reads, single bytes and a read error after the last byte give the same lines as
// a whole-file read; a read error inside the file is the same as the file ending there.
TEST_F(FaultInjection, ReadCallbackStyles) {
    std::vector<std::pair<std::string, Bytes>> files = {
        {"RGB 4:2:0", Encoded(53, 31, 3)},
        {"grey", Encoded(40, 9, 1)},
        {"larger than the stream buffer", Encoded(900, 640, 3, 100)},
    };
    for (const char* name :
         {"restart_every_3.jpg", "sampling_42x10blocks.jpg", "multiscan_y_cbcr.jpg"}) {
        files.emplace_back(name, Fixture(name));
    }
    ASSERT_GT(files[2].second.size(), 262140u);
    for (const auto& [name, jpeg] : files) {
        SCOPED_TRACE(name);
        const DecodeRun whole = DecodeBytes(jpeg);
        ASSERT_EQ(whole.open, 0);
        struct Style {
            int32_t maxRead;
            uint32_t batch;
        };
        for (const Style style : {Style{1, 0}, Style{7, 3}, Style{4093, 1}, Style{262139, 0}}) {
            SCOPED_TRACE(style.maxRead);
            ReadStyle rs;
            rs.maxRead = style.maxRead;
            rs.batch = style.batch;
            const DecodeRun run = DecodeBytes(jpeg, rs);
            EXPECT_EQ(run.open, 0);
            EXPECT_EQ(run.last, whole.last);
            EXPECT_EQ(run.pixels, whole.pixels);
        }
        ReadStyle errorAtEnd;
        errorAtEnd.failReadAt =
            static_cast<int>((jpeg.size() + 262139) / 262140);  // after the last byte
        const DecodeRun afterEnd = DecodeBytes(jpeg, errorAtEnd);
        EXPECT_EQ(afterEnd.last, whole.last);
        EXPECT_EQ(afterEnd.pixels, whole.pixels);

        // A read error ends the file for good, as a cut there does: inside the headers
        // and inside the entropy-coded data.
        for (const size_t errorAt : {size_t{100}, (ScanDataStart(jpeg) / 100 + 2) * 100}) {
            if (errorAt + 2 >= jpeg.size()) continue;
            SCOPED_TRACE("read error at " + std::to_string(errorAt));
            ReadStyle errorInside;
            errorInside.maxRead = 100;
            errorInside.failReadAt = static_cast<int>(errorAt / 100);
            const DecodeRun inside = DecodeBytes(jpeg, errorInside);
            const DecodeRun cut = DecodeBytes(
                Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(errorAt)));
            EXPECT_EQ(inside.open, cut.open);
            EXPECT_EQ(inside.lines, cut.lines);
            EXPECT_EQ(inside.last, cut.last);
            EXPECT_EQ(inside.pixels, cut.pixels);
        }
    }
}

// A write that fails at the first, a middle and the last flush: the failing call and every
// later one report IffErrWriteFailed, and nothing leaks.
TEST_F(FaultInjection, WriteCallbackFailsAtEachFlush) {
    const test::Image image = test::MakeTestImage(1600, 1000, 3);
    auto encode = [&](test::MemoryFile& file, std::vector<int32_t>* results) {
        int32_t info[IffInfoWords] = {0, image.width, image.height, IffColorRgb, 8, 1, 0};
        const int32_t h = file.Open(IffModeWrite, info);
        EXPECT_GE(h, 0);
        EXPECT_EQ(IFFControl(h, IffCtlJpegQuality, 100, 0, nullptr), IffOk);
        for (int32_t y = 0; y < image.height; ++y) {
            results->push_back(
                IFFPutLine(h, 1, image.pixels.data() + static_cast<size_t>(y) * 4800));
        }
        return IFFClose(h);
    };
    test::MemoryFile clean;
    std::vector<int32_t> cleanResults;
    ASSERT_EQ(encode(clean, &cleanResults), IffOk);
    const int writes = clean.writes;
    ASSERT_GE(writes, 3) << "the image must need several flushes";

    const int64_t live = LiveBlocks();
    for (int failing : {0, writes / 2, writes - 1}) {
        SCOPED_TRACE("failing write " + std::to_string(failing) + " of " + std::to_string(writes));
        test::MemoryFile file;
        file.failWriteAt = failing;
        std::vector<int32_t> results;
        EXPECT_EQ(encode(file, &results), IffErrWriteFailed);
        EXPECT_EQ(LiveBlocks(), live);
        size_t firstFailure = results.size();
        for (size_t i = 0; i < results.size(); ++i) {
            if (results[i] != IffOk) {
                firstFailure = i;
                break;
            }
        }
        for (size_t i = firstFailure; i < results.size(); ++i)
            ASSERT_EQ(results[i], IffErrWriteFailed) << i;
        if (failing == writes - 1) {
            EXPECT_EQ(firstFailure, results.size());  // the last flush is the one at close
        } else {
            EXPECT_LT(firstFailure, results.size());
            EXPECT_LE(file.writes, failing + 2);  // after the failure only the close writes
        }
    }
    test::MemoryFile shortWrites;
    shortWrites.shortWriteBy = 1;
    std::vector<int32_t> results;
    EXPECT_EQ(encode(shortWrites, &results), IffErrWriteFailed);
    EXPECT_EQ(results.front(), IffOk);
    EXPECT_EQ(results.back(), IffErrWriteFailed);
}

// A multi-scan file whose planes exceed the memory budget lives partly in a backing store;
// a store that fails from its n-th operation on ends the decoding with IffErrNoMemory
// (never wrong lines reported as success) and frees everything.
TEST_F(FaultInjection, BackingStoreFails) {
    test::JpegFile s;
    s.width = 640;
    s.height = 600;
    s.components = {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}};
    s.huffman = {test::FullDcTable(0), test::FullAcTable(0)};
    s.scan = {{1, 0, 0}};
    s.data = test::NoiseData(80 * 75 * 3, 21);
    s.eoi = false;
    Bytes jpeg = test::BuildJpeg(s);
    test::AppendScan(jpeg, {{2, 0, 0}, {3, 0, 0}}, test::NoiseData(80 * 75 * 6, 22));
    test::PutMarker(jpeg, 0xD9);

    const DecodeRun whole = DecodeBytes(jpeg);
    ASSERT_EQ(whole.open, 0);
    ASSERT_EQ(whole.lines, IffOk);
    const int64_t live = LiveBlocks();
    bool reachedEnd = false;
    int failures = 0;
    for (int64_t n = 1; n < 400 && !reachedEnd; ++n) {
        SCOPED_TRACE(n);
        platform::SetTempFileFailure(n);
        const DecodeRun run = DecodeBytes(jpeg);
        platform::SetTempFileFailure(0);
        EXPECT_EQ(LiveBlocks(), live);
        if (run.open >= 0 && run.lines == IffOk && run.last == IffOk) {
            EXPECT_EQ(run.pixels, whole.pixels);  // success means the right lines
            reachedEnd = true;
            continue;
        }
        ++failures;
        if (run.open < 0) {
            EXPECT_EQ(run.open, -IffErrNoMemory);
        } else {
            EXPECT_EQ(run.lines, IffErrNoMemory);
            EXPECT_EQ(run.last, IffErrNoMemory);
            EXPECT_EQ(run.close, run.last);
        }
    }
    EXPECT_TRUE(reachedEnd) << "a store failing late enough is never reached";
    EXPECT_GT(failures, 0) << "the planes never went to the backing store";
}

}  // namespace
}  // namespace linejpeg
