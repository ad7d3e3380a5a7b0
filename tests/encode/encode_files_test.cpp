// Whole files through the six entry points: the reference files byte for byte, round trips
// through our decoder and through stb_image, write failures, memory use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "support/cpu_levels.h"
#include "support/test_io.h"

#ifdef LINEJPEG_HAVE_STB
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image.h>
#pragma GCC diagnostic pop
#endif

namespace linejpeg::test {
namespace {

struct EncodeCase {
    std::string source;
    int quality;
    int32_t dpiX, dpiY;  // 0: not set
    std::string expected;
};

// Fields are separated by tabs in the order source, quality, dpi, expected; dpi is "-" or two
// numbers such as "300,150". A manifest that can't be opened gives an empty list, which the caller
// must test for, and a quality that isn't a number makes std::stoi throw.
std::vector<EncodeCase> ReadEncodeManifest(const std::string& dir) {
    std::vector<EncodeCase> cases;
    std::ifstream in(dir + "/manifest.tsv");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        EncodeCase c;
        std::string quality, dpi;
        std::getline(fields, c.source, '\t');
        std::getline(fields, quality, '\t');
        std::getline(fields, dpi, '\t');
        std::getline(fields, c.expected, '\t');
        c.quality = std::stoi(quality);
        c.dpiX = c.dpiY = 0;
        if (dpi != "-") {
            // For "300,150" the comma is at 3, giving 300 and 150. Without a comma, find returns
            // npos and npos + 1 wraps to 0, so both values are read from the whole string and come
            // out equal.
            size_t comma = dpi.find(',');
            c.dpiX = std::stoi(dpi.substr(0, comma));
            c.dpiY = std::stoi(dpi.substr(comma + 1));
        }
        cases.push_back(c);
    }
    return cases;
}

// Writes the image to a named file with the default callbacks, as a host would.
int32_t EncodeToPath(const Image& image, const EncodeCase& c, const std::string& path,
                     Bytes* jpeg) {
    int32_t info[IffInfoWords] = {
        0, image.width, image.height, image.channels == 1 ? IffColorGray : IffColorRgb, 8, 1, 0};
    int32_t h = IFFOpen(path.c_str(), IffModeWrite, info);
    // A negative value is a failed open: there is no handle to close, and jpeg is left as it was.
    if (h < 0) return h;
    // Quality and resolution have to be set before the first line is put; after that the encoder
    // refuses them.
    EXPECT_EQ(IFFControl(h, IffCtlJpegQuality, c.quality, 0, nullptr), IffOk);
    if (c.dpiX > 0) {
        int32_t res[2] = {c.dpiX, c.dpiY};
        EXPECT_EQ(IFFControl(h, IffCtlResolution, 3, 0, res), IffOk);
    }
    // The cast makes this product, and y * lineBytes below, a size_t, so the offset into a large
    // image doesn't overflow 32 bits.
    const size_t lineBytes = static_cast<size_t>(image.width) * image.channels;
    int32_t r = IffOk;
    // Lines go in one at a time and stop at the first failure, but the handle is closed either
    // way.
    for (int32_t y = 0; y < image.height && r == IffOk; ++y) {
        r = IFFPutLine(h, 1, image.pixels.data() + y * lineBytes);
    }
    // Closing has to come before the file is read back: the coded bytes still in the stream buffer
    // reach the file only then. A failure of the lines takes precedence over the result of the
    // close.
    int32_t closed = IFFClose(h);
    *jpeg = ReadFile(path);
    return r != IffOk ? r : closed;
}

// Index of the first differing byte, or -1.
long FirstDifference(const Bytes& a, const Bytes& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    // When one array is a prefix of the other, the difference lies at the end of the shorter one:
    // {1, 2} against {1, 2, 3} gives 2.
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// At every CPU level the machine offers: the bytes are the same whatever kernels run.
TEST(EncodeFiles, MatchReferenceBytesThroughCallbacksAndFileNames) {
    const std::string dir = FixturesDir() + "/encode";
    auto cases = ReadEncodeManifest(dir);
    ASSERT_FALSE(cases.empty());
    // Each case runs again at each level, and the trace carries the level's name, so a mismatch
    // points to the set of kernels that caused it.
    for (const platform::CpuLevel& level : test::OfferedCpuLevels()) {
        const test::CpuLevelScope scope(level.mask);
        for (const EncodeCase& c : cases) {
            SCOPED_TRACE(std::string(level.name) + " " + c.expected);
            Image image;
            ASSERT_TRUE(ReadPnm(dir + "/" + c.source, &image));
            const Bytes expected = ReadFile(dir + "/" + c.expected);
            ASSERT_FALSE(expected.empty());

            Bytes viaCallbacks;
            ASSERT_EQ(EncodeToMemory(image, c.quality, &viaCallbacks, c.dpiX, c.dpiY), IffOk);
            EXPECT_EQ(FirstDifference(viaCallbacks, expected), -1)
                << "sizes " << viaCallbacks.size() << " / " << expected.size();

            TempPath path(c.expected);
            Bytes viaFile;
            ASSERT_EQ(EncodeToPath(image, c, path.path, &viaFile), IffOk);
            EXPECT_EQ(FirstDifference(viaFile, expected), -1);
        }
    }
}

// Random RGB bytes: about two bytes of coded data per sample at quality 100.
Image MakeNoiseImage(int32_t width, int32_t height, uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (uint8_t& v : image.pixels) {
        // A linear congruential generator; unsigned arithmetic wraps modulo 2^32 by definition, so
        // a seed gives the same image on each run. The sample is taken from the top byte because
        // the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(seed >> 24);
    }
    return image;
}

// Gradients and slow waves only: no edge, no noise, so that 2 x 2 chroma sampling loses
// little and the quality of the coding shows in the PSNR.
Image MakeSmoothImage(int32_t width, int32_t height, int channels) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.resize(static_cast<size_t>(width) * height * channels);
    size_t i = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // The waves stay within 90 of 128, and the ramp falls with x in channel 0, is
                // absent in channel 1 and rises in channel 2. In a wide image the ramp wins: once
                // x - y reaches 436, channel 0 stays at 0 and channel 2 at 255. The clamp is
                // needed because converting a double outside the range of uint8_t is undefined.
                const double v = 128 + 50 * std::sin(0.11 * x + 0.7 * c) +
                                 40 * std::cos(0.07 * y - 0.4 * c) + 0.5 * (x - y) * (c - 1);
                image.pixels[i++] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return image;
}

#ifdef LINEJPEG_HAVE_STB
// stb_image's reading of a file we wrote, with as many channels as the source.
bool DecodeWithStb(const Bytes& jpeg, int channels, Image* out) {
    // n receives the channel count stored in the file and isn't used: stb_image converts to the
    // number of channels asked for, which is therefore the right factor for the buffer size.
    int w = 0, h = 0, n = 0;
    unsigned char* p =
        stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &n, channels);
    // On failure there is no buffer to free, and out stays untouched.
    if (p == nullptr) return false;
    out->width = w;
    out->height = h;
    out->channels = channels;
    // The pixels must be copied before the next call frees the buffer that p points to.
    out->pixels.assign(p, p + static_cast<size_t>(w) * h * channels);
    stbi_image_free(p);
    return true;
}
#endif

// Both decoders run over the same list. Sizes off the grid force padding: 37 x 29 is coded as 48 x
// 32 in RGB and as 40 x 32 in grey. The list also takes in a single pixel and 65535, the widest
// frame the format can describe.
struct RoundTripCase {
    int32_t width, height;
    int channels, quality;
    double minPsnr;  // against the source
};

// Sizes on and off the MCU grid (16 x 16 for RGB, 8 x 8 for grey).
const RoundTripCase kRoundTrips[] = {
    {64, 48, 3, 75, 30}, {37, 29, 3, 75, 30},   {64, 48, 1, 75, 30},  {37, 29, 1, 75, 30},
    {1, 1, 3, 75, 30},   {48, 32, 3, 100, 45},  {33, 17, 3, 100, 45}, {40, 24, 1, 100, 45},
    {19, 3, 1, 100, 45}, {65535, 2, 3, 75, 30}, {3, 1000, 1, 75, 30},
};

TEST(EncodeFiles, OurDecoderReadsBackCloseToTheSource) {
    for (const RoundTripCase& c : kRoundTrips) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << "x" << c.channels << " q" << c.quality);
        const Image source = MakeSmoothImage(c.width, c.height, c.channels);
        Bytes jpeg;
        ASSERT_EQ(EncodeToMemory(source, c.quality, &jpeg), IffOk);
        Image decoded;
        ASSERT_EQ(DecodeFromMemory(jpeg, &decoded), IffOk);
        // The dimensions have to match before the samples are compared, since the PSNR pairs them
        // by position.
        ASSERT_EQ(decoded.width, c.width);
        ASSERT_EQ(decoded.height, c.height);
        ASSERT_EQ(decoded.channels, c.channels);
        EXPECT_GT(Psnr(source, decoded), c.minPsnr);
    }
}

#ifdef LINEJPEG_HAVE_STB
TEST(EncodeFiles, StbImageDecodesWhatWeWrite) {
    for (const RoundTripCase& c : kRoundTrips) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << "x" << c.channels << " q" << c.quality);
        const Image source = MakeSmoothImage(c.width, c.height, c.channels);
        Bytes jpeg;
        ASSERT_EQ(EncodeToMemory(source, c.quality, &jpeg), IffOk);
        Image theirs;
        ASSERT_TRUE(DecodeWithStb(jpeg, c.channels, &theirs)) << stbi_failure_reason();
        ASSERT_EQ(theirs.width, c.width);
        ASSERT_EQ(theirs.height, c.height);
        // stb upsamples chroma its own way, so compare against the source with some margin.
        EXPECT_GT(Psnr(source, theirs), c.minPsnr - 3);
        Image ours;
        ASSERT_EQ(DecodeFromMemory(jpeg, &ours), IffOk);
        // Both images come from the same coded bytes, so the coding loss is common to both and
        // only differences in the inverse transform, chroma upsampling and colour conversion
        // remain. That is why one limit serves each quality; 40 dB stands for a mean squared error
        // of about 6.5.
        EXPECT_GT(Psnr(ours, theirs), 40.0);
    }
}

TEST(EncodeFiles, StbImageDecodesEveryQualityAndSixteenBitTables) {
    const Image source = MakeTestImage(40, 40, 3);
    // Qualities 1, 10 and 23 give luminance entries up to 6050, 605 and 263, which need 16-bit
    // tables; at 50, 90 and 100 all entries fit a byte. Only successful decoding is checked here,
    // not closeness to the source.
    for (int quality : {1, 10, 23, 50, 90, 100}) {
        Bytes jpeg;
        ASSERT_EQ(EncodeToMemory(source, quality, &jpeg), IffOk);
        Image theirs;
        EXPECT_TRUE(DecodeWithStb(jpeg, 3, &theirs)) << quality << ": " << stbi_failure_reason();
    }
}
#endif

TEST(EncodeFiles, FullBufferIsWrittenInOneCallWhenTheNextByteArrives) {
    // Noise at quality 100 hardly compresses, so the 786432 source bytes still code to more than
    // one buffer of 262140 bytes, which the checks on the write sizes need.
    const Image image = MakeNoiseImage(512, 512, 3);
    MemoryFile file;
    int32_t info[IffInfoWords] = {0, image.width, image.height, IffColorRgb, 8, 1, 0};
    const int32_t h = file.Open(IffModeWrite, info);
    ASSERT_GE(h, 0);
    ASSERT_EQ(IFFControl(h, IffCtlJpegQuality, 100, 0, nullptr), IffOk);
    ASSERT_EQ(IFFPutLine(h, 512, image.pixels.data()), IffOk);
    ASSERT_EQ(IFFClose(h), IffOk);
    // Needed by the checks below: with no writes at all, back() would be undefined and size() - 1
    // would wrap around.
    ASSERT_GE(file.writeSizes.size(), 2u);
    for (size_t i = 0; i + 1 < file.writeSizes.size(); ++i) EXPECT_EQ(file.writeSizes[i], 262140);
    // The last write, made on closing, takes whatever is left. It may be a full buffer too,
    // because a buffer that has just filled waits for one more byte or for the close.
    EXPECT_LE(file.writeSizes.back(), 262140);
    // The sum of the writes must equal the data held, so nothing is lost or overlaps between
    // buffers.
    EXPECT_EQ(file.data.size(), 262140u * (file.writeSizes.size() - 1) + file.writeSizes.back());
}

TEST(EncodeFiles, ShortWriteFailsThePutAndTheCloseAndStopsTakingLines) {
    const Image image = MakeNoiseImage(512, 512, 3);
    const size_t lineBytes = 512 * 3;
    MemoryFile file;
    // Each write falls one byte short of the request, which the encoder has to treat as a failure
    // although nearly all the data was accepted.
    file.shortWriteBy = 1;
    int32_t info[IffInfoWords] = {0, image.width, image.height, IffColorRgb, 8, 1, 0};
    const int32_t h = file.Open(IffModeWrite, info);
    ASSERT_GE(h, 0);
    ASSERT_EQ(IFFControl(h, IffCtlJpegQuality, 100, 0, nullptr), IffOk);
    // 400 of the 512 lines code to more than one buffer, so the first write happens inside this
    // call. The count of one shows that no second write is tried after the failure.
    EXPECT_EQ(IFFPutLine(h, 400, image.pixels.data()), IffErrWriteFailed);
    EXPECT_EQ(file.writes, 1);
    EXPECT_EQ(IFFPutLine(h, 112, image.pixels.data() + 400 * lineBytes), IffErrWriteFailed);
    EXPECT_EQ(file.writes, 1);  // no line was taken, so nothing more was coded
    int32_t last = 0;
    // The query itself succeeds and hands the stored result over through last.
    ASSERT_EQ(IFFControl(h, IffCtlGetError, 0, 0, &last), IffOk);
    EXPECT_EQ(last, IffErrWriteFailed);
    EXPECT_EQ(IFFClose(h), IffErrWriteFailed);

    // A small file meets the failure only at the final flush.
    MemoryFile small;
    small.shortWriteBy = 1;
    const Image tiny = MakeTestImage(8, 8, 1);
    int32_t tinyInfo[IffInfoWords] = {0, 8, 8, IffColorGray, 8, 1, 0};
    const int32_t t = small.Open(IffModeWrite, tinyInfo);
    ASSERT_GE(t, 0);
    // One 8 x 8 block codes to far less than a buffer, so the put has nothing to write and can't
    // yet see the failure.
    EXPECT_EQ(IFFPutLine(t, 8, tiny.pixels.data()), IffOk);
    EXPECT_EQ(IFFClose(t), IffErrWriteFailed);
}

// Quality and resolution are fixed once the header is in the file; asking later is refused
// and changes neither the file nor the handle's last result.
TEST(EncodeFiles, SettingsAfterTheFirstLineAreRefusedAndChangeNothing) {
    const Image image = MakeTestImage(16, 32, 3);
    const size_t lineBytes = 16 * 3;
    Bytes plain;
    // Quality -1 has to give the same file as never setting one, because the second run below
    // makes no setting that is accepted.
    ASSERT_EQ(EncodeToMemory(image, -1, &plain), IffOk);

    MemoryFile file;
    int32_t info[IffInfoWords] = {0, 16, 32, IffColorRgb, 8, 1, 0};
    const int32_t h = file.Open(IffModeWrite, info);
    ASSERT_GE(h, 0);
    // This first line puts the header, with its tables and density, into the stream, and so ends
    // the time for settings.
    ASSERT_EQ(IFFPutLine(h, 1, image.pixels.data()), IffOk);
    EXPECT_EQ(IFFControl(h, IffCtlJpegQuality, 10, 0, nullptr), IffErrInvalid);
    int32_t res[2] = {300, 300};
    EXPECT_EQ(IFFControl(h, IffCtlResolution, 3, 0, res), IffErrInvalid);
    // Starts at -1 so that the check below shows the query really stored a value.
    int32_t last = -1;
    ASSERT_EQ(IFFControl(h, IffCtlGetError, 0, 0, &last), IffOk);
    EXPECT_EQ(last, IffOk);
    uint8_t scratch[48];
    // Reading and seeking are refused on a write handle, and the lines that follow must still be
    // accepted.
    EXPECT_EQ(IFFGetLine(h, 1, scratch), IffErrInvalid);
    EXPECT_EQ(IFFSeek(h, 0), IffErrInvalid);
    ASSERT_EQ(IFFPutLine(h, 31, image.pixels.data() + lineBytes), IffOk);
    EXPECT_EQ(IFFPutLine(h, 1, image.pixels.data()), IffOk);  // past the last line: ignored
    ASSERT_EQ(IFFClose(h), IffOk);
    // Equal bytes show that none of the refused calls, nor the surplus line, left a trace in the
    // file.
    EXPECT_EQ(file.data, plain);
}

TEST(EncodeFiles, FrameSizesBeyondSixteenBitsAreRefusedBeforeTheFileIsCreated) {
    // A JPEG frame header stores width and height in 16 bits each, so 65536 is the first size that
    // doesn't fit. Each limit is tried on both sides, as width and as height.
    const int32_t sizes[][2] = {{0, 10}, {10, 0}, {65536, 1}, {1, 65536}, {-1, 5}};
    for (const auto& s : sizes) {
        MemoryFile file;
        int32_t info[IffInfoWords] = {0, s[0], s[1], IffColorGray, 8, 1, 0};
        // Open returns the negated error code, because values from 0 up are handles.
        EXPECT_EQ(file.Open(IffModeWrite, info), -IffErrInvalid) << s[0] << "x" << s[1];
        EXPECT_EQ(file.opens, 0);
    }
    // The largest frame is accepted (nothing is allocated for it before the first line).
    MemoryFile file;
    int32_t info[IffInfoWords] = {0, 65535, 65535, IffColorRgb, 8, 1, 0};
    const int32_t h = file.Open(IffModeWrite, info);
    ASSERT_GE(h, 0);
    EXPECT_EQ(IFFClose(h), IffOk);
}

// Every heap request of the first line can fail: the line reports IffErrNoMemory and closing
// the handle returns every block.
TEST(EncodeFiles, FailedAllocationsOfTheFirstLineAreReportedAndReleased) {
    const Image image = MakeTestImage(40, 20, 3);
    Bytes warm;
    ASSERT_EQ(EncodeToMemory(image, -1, &warm), IffOk);  // what every whole attempt writes
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        MemoryFile file;
        int32_t info[IffInfoWords] = {0, 40, 20, IffColorRgb, 8, 1, 0};
        // Taken before Open, so that the close has to give back the blocks of the open as well as
        // those of the first line.
        const int64_t live = platform::GetHeapStats().liveBlocks;
        const int32_t h = file.Open(IffModeWrite, info);
        ASSERT_GE(h, 0);
        // Set only after the open succeeded, so n counts the requests made by the put. It is
        // cleared again before the close, which therefore runs with a working heap.
        platform::SetHeapFailure(n);
        const int32_t r = IFFPutLine(h, 20, image.pixels.data());
        platform::SetHeapFailure(0);
        const int32_t closed = IFFClose(h);
        EXPECT_EQ(platform::GetHeapStats().liveBlocks, live);
        // The first n beyond the number of requests lets the put succeed, and this ends the loop.
        // The file must then equal the undisturbed one, and n above 2 shows that at least two
        // different requests were made to fail.
        if (r == IffOk) {
            EXPECT_EQ(closed, IffOk);
            EXPECT_EQ(file.data, warm);
            EXPECT_GT(n, 2);
            break;
        }
        EXPECT_EQ(r, IffErrNoMemory);
        // Closing reports the stored failure again while it still releases everything.
        EXPECT_EQ(closed, IffErrNoMemory);
    }
}

}  // namespace
}  // namespace linejpeg::test
