// Files whose components come in separate scans: the same lines as the image coded in one
// interleaved scan, components no scan reached, the ends of the file between scans,
// delivery past the end, rewinding without the file, images larger than the memory budget
// (windows moving both ways, a failing backing store, peak memory).
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/memory/big_arrays.h"
#include "platform/platform.h"
#include "support/decode_support.h"
#include "support/jpeg_builder.h"
#include "support/test_io.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINEJPEG_TEST_ASAN 1
#endif
#endif
#ifndef LINEJPEG_TEST_ASAN
#define LINEJPEG_TEST_ASAN 0
#endif

namespace linejpeg::test {
namespace {

// Image noise in every coefficient of the first few zig-zag positions, so that neighbouring
// rows and columns differ and any misplaced row group or missing context shows.
void NoisyBlocks(int comp, int by, int bx, int16_t zz[64]) {
    uint32_t seed = static_cast<uint32_t>(comp * 7919 + by * 131 + bx * 17 + 1);
    for (int k = 0; k < 10; ++k) {
        seed = seed * 1103515245u + 12345u;
        zz[k] = static_cast<int16_t>(static_cast<int>((seed >> 16) % 161) - 80);
    }
}

int BlockValue(int by, int bx) {
    return 40 + (by * 37 + bx * 11) % 180;
}

// DC-only luma of BlockValue, chroma flat at 128 (R = Y + 1, G = Y - 1, B = Y + 1).
void LumaBlocks(int comp, int by, int bx, int16_t zz[64]) {
    if (comp == 0) zz[0] = static_cast<int16_t>(8 * (BlockValue(by, bx) - 128));
}

// Line y of a LumaBlocks image whose Y has the frame's largest sampling factors.
Bytes ExpectedLumaLine(int width, int y) {
    Bytes line;
    for (int x = 0; x < width; ++x) {
        const int v = BlockValue(y / 8, x / 8);
        line.insert(line.end(), {static_cast<uint8_t>(v + 1), static_cast<uint8_t>(v - 1),
                                 static_cast<uint8_t>(v + 1)});
    }
    return line;
}

JpegLayout Layout(int width, int height, std::vector<BuildComponent> comps,
                  std::vector<std::vector<int>> scans) {
    JpegLayout s;
    s.width = width;
    s.height = height;
    s.components = std::move(comps);
    s.scans = std::move(scans);
    s.block = NoisyBlocks;
    return s;
}

const std::vector<BuildComponent> k420 = {{1, 2, 2, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}};
const std::vector<BuildComponent> k444 = {{1, 1, 1, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}};

struct Decoded {
    int32_t open = 0;
    int32_t lines = 0;  // IFFGetLine's result
    int32_t last = 0;   // IffCtlGetError after the lines
    int32_t close = 0;
    Bytes pixels;
};

// Opens through the entry points and reads `count` lines (the image height when 0).
Decoded Decode(const Bytes& jpeg, int32_t count = 0) {
    Decoded d;
    MemoryFile file(jpeg);
    int32_t info[IffInfoWords] = {};
    d.open = file.Open(IffModeRead, info);
    if (d.open < 0) return d;
    if (count == 0) count = info[IffInfoHeight];
    const size_t lineBytes =
        static_cast<size_t>(info[IffInfoWidth]) * (info[IffInfoColorType] == IffColorRgb ? 3 : 1);
    d.pixels.resize(lineBytes * static_cast<size_t>(count));
    d.lines = IFFGetLine(d.open, static_cast<uint32_t>(count), d.pixels.data());
    (void)IFFControl(d.open, IffCtlGetError, 0, 0, &d.last);
    d.close = IFFClose(d.open);
    return d;
}

// The same image coded in one interleaved scan: same coefficients, tables and sampling.
Bytes Interleaved(JpegLayout layout) {
    layout.scans.clear();
    return BuildJpeg(layout).bytes;
}

TEST(MultiScan, SameLinesAsOneInterleavedScan) {
    struct Case {
        const char* name;
        JpegLayout layout;
    };
    const Case cases[] = {
        {"4:2:0, one scan per component", Layout(100, 75, k420, {{0}, {1}, {2}})},
        {"4:2:0, Y then Cb and Cr together", Layout(100, 75, k420, {{0}, {1, 2}})},
        {"scans in another order than the frame", Layout(64, 48, k420, {{2}, {1}, {0}})},
        {"Cb and Cr, then Y", Layout(45, 37, k420, {{1, 2}, {0}})},
        {"4:4:4, one MCU row", Layout(33, 8, k444, {{0}, {1}, {2}})},
        {"4:2:2",
         Layout(50, 30, {{1, 2, 1, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, {{0}, {1}, {2}})},
        // Y 2 x 2 alone: 104 padded samples per row against 112 of an upsampled row.
        {"Y 2 x 2 padded narrower than the output row", Layout(100, 16, k420, {{0}, {1}, {2}})},
        // 5 block rows of Y: the last step of Y's scan replicates its last row.
        {"odd Y block rows with vSampling 2", Layout(40, 40, k420, {{0}, {1}, {2}})},
        {"Y 1 x 3 over chroma 1 x 1",
         Layout(24, 50, {{1, 1, 3, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, {{0}, {1}, {2}})},
        {"Y 4 x 1: integral upsampling",
         Layout(70, 20, {{1, 4, 1, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, {{0}, {2}, {1}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded multi = Decode(BuildJpeg(c.layout).bytes);
        const Decoded one = Decode(Interleaved(c.layout));
        ASSERT_EQ(multi.open, 0);
        ASSERT_EQ(one.open, 0);
        EXPECT_EQ(multi.lines, IffOk);
        EXPECT_EQ(multi.last, IffOk);
        EXPECT_EQ(multi.close, IffOk);
        EXPECT_EQ(multi.pixels, one.pixels);
    }
}

// Y sampled 2 x 2 with 5 block rows: the third step of its scan decodes block row 4 and
// fills the missing block row with copies of the last decoded sample row.
TEST(MultiScan, OddBlockRowsReplicateTheLastRow) {
    DecoderHarness h(BuildJpeg(Layout(40, 40, k420, {{0}, {1}, {2}})).bytes);
    ASSERT_EQ(h.Open(), IffOk);
    MemoryMethods* mm = h.state().memory;
    const SampleArray rows = mm->AccessBigSampleArray(mm, h.work().componentPlanes[0], 32, false);
    ASSERT_NE(rows, nullptr);
    const int32_t width = h.work().fullWidth;
    ASSERT_EQ(width, 48);
    for (int r = 9; r < 16; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(Bytes(rows[r], rows[r] + width), Bytes(rows[7], rows[7] + width));
    }
    EXPECT_NE(Bytes(rows[6], rows[6] + width), Bytes(rows[7], rows[7] + width));
}

// Chroma that no scan codes decodes as all-zero blocks (128): with DC-only luma the lines
// are Y + 1, Y - 1, Y + 1, and the early end is the handle's result.
TEST(MultiScan, ComponentsNoScanReachedAreMidGreyAndReportTheEarlyEnd) {
    JpegLayout full = Layout(48, 40, k420, {{0}, {1}, {2}});
    full.block = LumaBlocks;
    const Bytes jpeg = BuildJpeg(full).bytes;
    JpegLayout onlyY = full;
    onlyY.scans = {{0}};
    const Built yScan = BuildJpeg(onlyY);
    const size_t yEnd = yScan.bytes.size() - 2;  // the end of Y's data
    // The second scan's header: FF DA, length, count, id, tables, then three bytes.
    const size_t sos2 = yEnd;
    ASSERT_EQ(jpeg[sos2], 0xFF);
    ASSERT_EQ(jpeg[sos2 + 1], 0xDA);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"only Y is coded, end of image follows", yScan.bytes},
        {"the file ends after Y's data", Bytes(jpeg.begin(), jpeg.begin() + yEnd)},
        {"the file ends inside the next scan header", Bytes(jpeg.begin(), jpeg.begin() + sos2 + 6)},
        {"the file ends in the spectral bytes of the next header",
         Bytes(jpeg.begin(), jpeg.begin() + sos2 + 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = Decode(c.bytes);
        ASSERT_EQ(d.open, 0);
        EXPECT_EQ(d.lines, IffOk);
        EXPECT_EQ(d.last, IffErrDataEnded);
        EXPECT_EQ(d.close, IffErrDataEnded);
        for (int y = 0; y < 40; ++y) {
            SCOPED_TRACE(y);
            const Bytes line(d.pixels.begin() + y * 144, d.pixels.begin() + (y + 1) * 144);
            ASSERT_EQ(line, ExpectedLumaLine(48, y));
        }
    }
    // The file complete but for its end-of-image marker has lost nothing.
    const Decoded noEoi = Decode(Bytes(jpeg.begin(), jpeg.end() - 2));
    EXPECT_EQ(noEoi.open, 0);
    EXPECT_EQ(noEoi.last, IffOk);
    EXPECT_EQ(noEoi.pixels, Decode(jpeg).pixels);
}

// A cut inside a later scan's data: that scan's rows before the cut are kept, the rest
// decode from zero bits, and the early end is reported (as on the single-scan path).
TEST(MultiScan, FileEndingInsideALaterScan) {
    const JpegLayout layout = Layout(64, 64, k444, {{0}, {1}, {2}});
    const Bytes jpeg = BuildJpeg(layout).bytes;
    const Decoded whole = Decode(jpeg);
    const Decoded cut = Decode(Bytes(jpeg.begin(), jpeg.end() - 200));
    ASSERT_EQ(cut.open, 0);
    EXPECT_EQ(cut.lines, IffOk);
    EXPECT_EQ(cut.last, IffErrDataEnded);
    ASSERT_EQ(cut.pixels.size(), whole.pixels.size());
    EXPECT_EQ(Bytes(cut.pixels.begin(), cut.pixels.begin() + 8 * 192),
              Bytes(whole.pixels.begin(), whole.pixels.begin() + 8 * 192));
    EXPECT_NE(cut.pixels, whole.pixels);
}

// A component that a later scan codes again takes the later scan's samples: the file
// decodes as one interleaved scan of each component's last coefficients. The blocks of
// the n-th scan of a component are NoisyBlocks of component + 4 n.
TEST(MultiScan, ComponentCodedAgainTakesTheLaterScan) {
    struct Case {
        const char* name;
        int width, height;
        std::vector<std::vector<int>> scans;
    };
    const Case cases[] = {
        {"Y again after the chroma", 48, 40, {{0}, {1}, {2}, {0}}},
        {"Y three times, Cb and Cr again together", 48, 40, {{0}, {0}, {1, 2}, {2}, {0}, {1, 2}}},
        // 1.5 MB of planes against a budget of 1 MB: windows come back from the backing
        // store to be written again.
        {"planes partly in the backing store", 1024, 512, {{0}, {1}, {2}, {0}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int last[3] = {};  // the last scan of each component
        for (const auto& scan : c.scans) {
            for (int comp : scan) ++last[comp];
        }
        JpegLayout layout = Layout(c.width, c.height, k420, c.scans);
        auto calls = std::make_shared<std::map<std::array<int, 3>, int>>();
        layout.block = [calls](int comp, int by, int bx, int16_t zz[64]) {
            const int n = (*calls)[{comp, by, bx}]++;
            NoisyBlocks(comp + 4 * n, by, bx, zz);
        };
        JpegLayout expected = layout;
        expected.scans.clear();
        expected.block = [last](int comp, int by, int bx, int16_t zz[64]) {
            NoisyBlocks(comp + 4 * (last[comp] - 1), by, bx, zz);
        };
        const Decoded multi = Decode(BuildJpeg(layout).bytes);
        const Decoded one = Decode(BuildJpeg(expected).bytes);
        ASSERT_EQ(multi.open, 0);
        EXPECT_EQ(multi.lines, IffOk);
        EXPECT_EQ(multi.close, IffOk);
        EXPECT_EQ(multi.pixels, one.pixels);
        // Not the first scan's samples.
        JpegLayout first = expected;
        first.block = NoisyBlocks;
        EXPECT_NE(multi.pixels, Decode(BuildJpeg(first).bytes).pixels);
    }
}

TEST(MultiScan, RefusedFiles) {
    JpegLayout bad = Layout(32, 32, k420, {{0}});
    Bytes badBetween = BuildJpeg(bad).bytes;
    badBetween.resize(badBetween.size() - 2);
    // A second frame header between the scans.
    AppendSegment(badBetween, 0xC0, {8, 0, 32, 0, 32, 1, 1, 0x11, 0});
    JpegLayout restart = Layout(32, 32, k420, {{0}, {1}, {2}});
    restart.restartInterval = 2;
    restart.corruptRestart = 1;
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t open;
    };
    const Case cases[] = {
        {"a frame header between scans", badBetween, -IffErrBadData},
        {"a restart marker out of sequence", BuildJpeg(restart).bytes, -IffErrDataEnded},
    };
    const int64_t live = platform::GetHeapStats().liveBlocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.bytes).open, c.open);
        EXPECT_EQ(platform::GetHeapStats().liveBlocks, live);
    }
}

// 100 x 75 in 4:2:0: windows of 16 lines, the last one lines 64..74. Requests past the end
// hand out that window again from its first line.
TEST(MultiScan, LinesPastTheEndRepeatTheLastWindow) {
    const Bytes jpeg = BuildJpeg(Layout(100, 75, k420, {{0}, {1}, {2}})).bytes;
    const Decoded d = Decode(jpeg, 75 + 25);
    ASSERT_EQ(d.lines, IffOk);
    const size_t lineBytes = 300;
    auto line = [&](int y) {
        return Bytes(d.pixels.begin() + y * lineBytes, d.pixels.begin() + (y + 1) * lineBytes);
    };
    for (int k = 0; k < 25; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(line(75 + k), line(64 + k % 11));
    }
}

// A backward seek restarts from the planes: no seek callback is needed and nothing is
// read from the file again.
TEST(MultiScan, BackwardSeekRereadsThePlanesNotTheFile) {
    const Bytes jpeg = BuildJpeg(Layout(45, 37, k420, {{0}, {1, 2}})).bytes;
    const Decoded reference = Decode(jpeg);
    MemoryFile file(jpeg);
    file.noSeek = true;
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    ASSERT_EQ(h, 0);
    const int readsAtOpen = file.reads;
    Bytes lines(reference.pixels.size());
    ASSERT_EQ(IFFGetLine(h, 37, lines.data()), IffOk);
    ASSERT_EQ(IFFSeek(h, 5), IffOk);
    Bytes again(32 * 135);
    ASSERT_EQ(IFFGetLine(h, 32, again.data()), IffOk);
    EXPECT_EQ(again, Bytes(reference.pixels.begin() + 5 * 135, reference.pixels.end()));
    EXPECT_EQ(file.reads, readsAtOpen);
    EXPECT_EQ(file.seeks, 0);
    EXPECT_EQ(IFFClose(h), IffOk);
}

// RGB 1,024 x 1,024 in three scans: 3 MB of planes against the 1,000,000-byte budget, so
// each plane keeps some windows in memory and the rest in its backing store.
class LargeMultiScan : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        JpegLayout layout = Layout(1024, 1024, k444, {{0}, {1}, {2}});
        multi_ = new Bytes(BuildJpeg(layout).bytes);
        reference_ = new Decoded(Decode(Interleaved(layout)));
    }
    static void TearDownTestSuite() {
        delete multi_;
        delete reference_;
    }
    void TearDown() override { platform::SetTempFileFailure(0); }
    static Bytes ReferenceLines(int first, int count) {
        const size_t lineBytes = 3072;
        return Bytes(reference_->pixels.begin() + first * lineBytes,
                     reference_->pixels.begin() + (first + count) * lineBytes);
    }
    static inline Bytes* multi_ = nullptr;
    static inline Decoded* reference_ = nullptr;
};

TEST_F(LargeMultiScan, PlanesAreWindowedAgainstTheBudget) {
    DecoderHarness h(*multi_);
    ASSERT_EQ(h.Open(), IffOk);
    for (int c = 0; c < 3; ++c) {
        const BigArrayRequest* plane = h.work().componentPlanes[c];
        EXPECT_EQ(plane->totalRows, 1024);
        EXPECT_EQ(plane->rowWidth, 1024);
        EXPECT_EQ(plane->accessRows, 8);
        EXPECT_TRUE(plane->storeOpen);
        EXPECT_LT(plane->rowsInMemory, 1024);
        EXPECT_EQ(plane->rowsInMemory % 8, 0);
    }
    EXPECT_LE(h.state().memory->bytesAllocated, kMaxMemory);
}

TEST_F(LargeMultiScan, WindowsMovingForwardAndBackGiveTheWholeImageLines) {
    ASSERT_EQ(reference_->open, 0);
    MemoryFile file(*multi_);
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    ASSERT_EQ(h, 0);
    Bytes lines(1024 * 3072);
    ASSERT_EQ(IFFGetLine(h, 1024, lines.data()), IffOk);
    EXPECT_EQ(lines, reference_->pixels);
    // Back to the start, forward past a stretch, back into the middle.
    const int stops[][2] = {{0, 40}, {700, 100}, {300, 50}, {1000, 24}, {3, 9}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop[0]);
        ASSERT_EQ(IFFSeek(h, stop[0]), IffOk);
        Bytes part(static_cast<size_t>(stop[1]) * 3072);
        ASSERT_EQ(IFFGetLine(h, static_cast<uint32_t>(stop[1]), part.data()), IffOk);
        EXPECT_EQ(part, ReferenceLines(stop[0], stop[1]));
    }
    EXPECT_EQ(IFFClose(h), IffOk);
}

// A store that fails from its n-th operation on: the failure is IffErrNoMemory from
// IFFOpen while the scans are decoded, from IFFGetLine (and every later line) while lines
// are delivered; lines handed out before it are right.
TEST_F(LargeMultiScan, FailingStoreGivesAResultCode) {
    const int64_t live = platform::GetHeapStats().liveBlocks;
    bool failedOpen = false, failedLine = false;
    for (int64_t n = 1;; n += 3) {
        SCOPED_TRACE(n);
        platform::SetTempFileFailure(n);
        MemoryFile file(*multi_);
        int32_t info[IffInfoWords] = {};
        const int32_t h = file.Open(IffModeRead, info);
        if (h < 0) {
            EXPECT_EQ(h, -IffErrNoMemory);
            failedOpen = true;
            EXPECT_EQ(platform::GetHeapStats().liveBlocks, live);
            continue;
        }
        Bytes lines(1024 * 3072);
        int32_t got = 0, r = IffOk;
        while (got < 1024 && (r = IFFGetLine(h, 1, lines.data() + got * 3072)) == IffOk) ++got;
        if (r == IffOk) {
            EXPECT_EQ(IFFSeek(h, 0), IffOk);  // the rewind reads the store once more
            r = IFFGetLine(h, 1024, lines.data());
        }
        if (r == IffOk) {
            EXPECT_EQ(lines, reference_->pixels);
            EXPECT_EQ(IFFClose(h), IffOk);
            break;
        }
        EXPECT_EQ(r, IffErrNoMemory);
        EXPECT_EQ(IFFGetLine(h, 1, lines.data()), IffErrNoMemory);
        if (got > 1) {
            EXPECT_EQ(Bytes(lines.begin() + 3072, lines.begin() + got * 3072),
                      ReferenceLines(1, got - 1));
        }
        EXPECT_EQ(IFFClose(h), IffErrNoMemory);
        EXPECT_EQ(platform::GetHeapStats().liveBlocks, live);
        failedLine = true;
    }
    EXPECT_TRUE(failedOpen);
    EXPECT_TRUE(failedLine);
}

// The process's resident peak, in kB, since the last reset (Linux); -1 when unknown.
long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmHWM:" && status >> value) return value;
    }
    return -1;
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmRSS:" && status >> value) return value;
    }
    return -1;
}

bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return !clear.fail();
}

// 4,096 x 4,096 in 4:2:0, three scans: 48 MB of planes, decoded and delivered within a
// few MB of the 1,000,000-byte budget. The lines are checked against their known values.
TEST(MultiScanMemory, LargeImageStaysWithinTheBudget) {
    JpegLayout layout = Layout(4096, 4096, k420, {{0}, {1}, {2}});
    layout.block = LumaBlocks;
    const Bytes jpeg = BuildJpeg(layout).bytes;
    Bytes line(4096 * 3);
    MemoryFile file(jpeg);
    const bool peakKnown = ResetPeakResident() && PeakResidentKb() > 0;
    const long before = ResidentKb();

    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    ASSERT_EQ(h, 0);
    int mismatches = 0;
    for (int y = 0; y < 4096; ++y) {
        ASSERT_EQ(IFFGetLine(h, 1, line.data()), IffOk);
        if (line != ExpectedLumaLine(4096, y) && mismatches++ < 3) ADD_FAILURE() << "line " << y;
    }
    const long peak = PeakResidentKb();
    EXPECT_EQ(IFFClose(h), IffOk);
    EXPECT_EQ(mismatches, 0);

    // Everything the handle's memory manager ever obtained, freed or not.
    DecoderHarness harness(jpeg);
    ASSERT_EQ(harness.Open(), IffOk);
    for (int y = 0; y < 4096; ++y) ASSERT_EQ(harness.Line(nullptr), IffOk);
    EXPECT_LE(harness.state().memory->bytesAllocated, kMaxMemory);

#if defined(__SANITIZE_ADDRESS__) || LINEJPEG_TEST_ASAN
    GTEST_SKIP() << "the sanitizer's own memory hides the decoder's resident peak";
#endif
    if (!peakKnown) GTEST_SKIP() << "the resident peak cannot be measured here";
    // The budget, the 262,140-byte stream buffer and the per-scan rows, with room to spare:
    // realising the planes whole would take 48 MB.
    EXPECT_LT(peak - before, 4 * 1024) << "peak " << peak << " kB, before " << before << " kB";
}

}  // namespace
}  // namespace linejpeg::test
