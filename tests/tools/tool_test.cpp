// The linejpeg tool run as a user runs it: round trips against the library's own lines and
// bytes, every class of failure with its message and exit status, the progress bar, and
// memory use that does not grow with the image.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/jpeg_builder.h"
#include "support/test_io.h"
#include "tool_run.h"

#if defined(LINEJPEG_HAVE_STB)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#endif

namespace linejpeg::test {
namespace {

// Exit statuses of the tool.
constexpr int kUsage = 1, kNoInput = 2, kBadInput = 3, kOutput = 4, kTruncated = 5;

// stat follows symbolic links, so a link whose target is missing counts as absent, as does a path
// that cannot be examined for another reason.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The tool's temporary output files (".NAME.linejpeg-XXXXXX") in a directory.
int TempFilesIn(const std::string& dir) {
    int count = 0;
    // A directory that cannot be opened counts as holding no temporary files, so a result of zero
    // means something only for a directory that is known to exist.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::strstr(e->d_name, ".linejpeg-") != nullptr) ++count;
        }
        closedir(d);
    }
    return count;
}

// A scratch directory for one test, removed with everything in it.
struct ScratchDir {
    // Empty when mkdtemp failed; the destructor tests for that before it removes anything.
    std::string path;
    ScratchDir() {
        // An empty TMPDIR is treated like an unset one, otherwise the pattern would name a
        // directory directly under the root.
        const char* tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/linejpeg-tool-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
        // zero byte, not the string's constant data.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
    }
    ~ScratchDir() {
        // The path stands in single quotes for the shell, so TMPDIR must not contain one. The
        // result is dropped because a failed cleanup should not decide a test.
        if (!path.empty()) (void)system(("rm -rf '" + path + "'").c_str());
    }
    // Joins names without touching the disk, so it serves equally for inputs that exist, outputs
    // still to be written and names that are meant to be missing.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Encodes with the library directly to give the reference bytes. EXPECT is used because ASSERT
// cannot return from a function with a result: on failure the test is marked failed and continues
// with whatever the buffer holds.
Bytes EncodeOrDie(const Image& image, int quality = -1, int32_t dpiX = 0, int32_t dpiY = 0) {
    Bytes jpeg;
    EXPECT_EQ(EncodeToMemory(image, quality, &jpeg, dpiX, dpiY), IffOk);
    return jpeg;
}

// Decodes with the library directly to give the reference lines. Passing an error code as
// expectedResult lets the partly filled image of a damaged file serve as the reference too.
Image LibraryLines(const Bytes& jpeg, int32_t expectedResult = IffOk) {
    Image image;
    EXPECT_EQ(DecodeFromMemory(jpeg, &image), expectedResult);
    return image;
}

// The rows [from, from + count) of an image.
Image Rows(const Image& image, int32_t from, int32_t count) {
    Image part = image;
    part.height = count;
    // Bytes per row turn row numbers into offsets: for 40 RGB pixels a row is 120 bytes, so rows
    // 20 to 22 are bytes 2400 up to 2760. The range must lie inside the image, since nothing here
    // clamps it.
    const size_t row = static_cast<size_t>(image.width) * image.channels;
    part.pixels.assign(image.pixels.begin() + static_cast<ptrdiff_t>(row * from),
                       image.pixels.begin() + static_cast<ptrdiff_t>(row * (from + count)));
    return part;
}

// A failed ASSERT leaves this helper only and the calling test goes on. The sizes come first
// because equal pixel data alone would not tell a 2 x 3 image from a 3 x 2 one.
void ExpectSameImage(const Image& actual, const Image& expected) {
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    ASSERT_EQ(actual.channels, expected.channels);
    // Comparing inside EXPECT_TRUE gives a short message; EXPECT_EQ would try to print the
    // contents of both pixel vectors.
    EXPECT_TRUE(actual.pixels == expected.pixels) << "pixels differ";
}

// Reads a BMP with stb_image, an independent decoder.
bool ReadBmpWithStb(const std::string& path, int channels, Image* image) {
#if defined(LINEJPEG_HAVE_STB)
    Bytes bytes = ReadFile(path);
    int w = 0, h = 0, n = 0;
    // Passing channels makes stb_image convert to that count, so a BMP with a grey palette comes
    // back as one byte per pixel and can be compared with a grey image directly.
    stbi_uc* p =
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, channels);
    if (p == nullptr) return false;
    image->width = w;
    image->height = h;
    image->channels = channels;
    // The pixels are copied into the image before stb_image's own buffer is released on the next
    // line.
    image->pixels.assign(p, p + static_cast<size_t>(w) * h * channels);
    stbi_image_free(p);
    return true;
#else
    (void)path, (void)channels, (void)image;
    return false;
#endif
}

// Reads four bytes, lowest first: C2 1E 00 00 is 0x1EC2, or 7874. The top byte is widened to
// unsigned before its shift, because 128 or more shifted by 24 does not fit a signed int. The
// caller must make sure that at + 3 is inside the buffer.
uint32_t Le32At(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool EndsWithBmp(const std::string& name) {
    // The length test comes first so that the pointer arithmetic cannot step before the start of a
    // short name. A bare extension such as ".BMP" is long enough to match.
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".bmp") == 0;
}

// ---- decode ----

struct DecodeCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and made of
    // letters, digits or underscores.
    const char* label;
    int channels;
    // Appended to "out" to form the output name. Some values are in upper case, which checks that
    // the tool ignores case when it picks a format from the name.
    const char* extension;
};

// GoogleTest finds this by argument type and prints the label for a parameter; without it, a
// failure would show the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolDecodeRoundTrip : public ::testing::TestWithParam<DecodeCase> {};

// 37 pixels make every BMP row need padding (111 and 37 bytes).
TEST_P(ToolDecodeRoundTrip, WritesTheLibrarysLinesExactly) {
    const DecodeCase& c = GetParam();
    ScratchDir dir;
    const Bytes jpeg = EncodeOrDie(MakeTestImage(37, 23, c.channels, 7));
    // JPEG is lossy, so the tool's pixels are compared with the library's decoding of the same
    // file and not with the image that was encoded.
    const Image expected = LibraryLines(jpeg);
    ASSERT_TRUE(WriteFile(dir / "in.jpg", jpeg));
    const std::string out = dir / (std::string("out") + c.extension);

    ToolRun run = RunTool({"decode", dir / "in.jpg", out});
    ASSERT_EQ(run.status, 0) << run.err;
    // Success must be silent: a warning or a progress bar in the captured standard error fails the
    // test even when the pixels are right.
    EXPECT_EQ(run.err, "");
    Image actual;
    if (EndsWithBmp(c.extension)) {
        // Without the independent decoder there is nothing to compare a BMP with, so the case is
        // skipped instead of passing unchecked.
        if (!ReadBmpWithStb(out, c.channels, &actual)) GTEST_SKIP() << "stb_image unavailable";
        const Bytes bmp = ReadFile(out);
        EXPECT_EQ(bmp[28], c.channels == 3 ? 24 : 8);  // bits per pixel
    } else {
        ASSERT_TRUE(ParsePnm(ReadFile(out), &actual));
        // The PNM type follows the JPEG's channels and not the file name, which matters for the
        // neutral .PNM extension: a grey image still has to start with P5.
        EXPECT_EQ(ReadText(out).substr(0, 2), c.channels == 3 ? "P6" : "P5");
    }
    ExpectSameImage(actual, expected);
}

// Between them the cases cover grey and RGB in both output families. The lambda names each test by
// its label, where GoogleTest would otherwise use an index.
INSTANTIATE_TEST_SUITE_P(Formats, ToolDecodeRoundTrip,
                         ::testing::Values(DecodeCase{"GreyPgm", 1, ".pgm"},
                                           DecodeCase{"RgbPpm", 3, ".ppm"},
                                           DecodeCase{"GreyAsPnm", 1, ".PNM"},
                                           DecodeCase{"GreyBmp", 1, ".bmp"},
                                           DecodeCase{"RgbBmp", 3, ".BMP"}),
                         [](const auto& param) { return std::string(param.param.label); });

// The BMP layout of a 3 x 2 image: 54-byte header, 12-byte rows (9 bytes + 3 padding), the
// bottom row first; the JPEG's resolution carried over as pixels per metre.
TEST(ToolDecode, BmpLayoutIsBottomUpWithPaddingAndResolution) {
    ScratchDir dir;
    const Image image = MakeTestImage(3, 2, 3, 3);
    // Two different densities are used so that a tool that swaps the axes, or writes one value
    // twice, fails at offsets 38 and 42.
    const Bytes jpeg = EncodeOrDie(image, 90, 200, 150);
    const Image lines = LibraryLines(jpeg);
    ASSERT_TRUE(WriteFile(dir / "in.jpg", jpeg));
    ToolRun run = RunTool({"decode", dir / "in.jpg", dir / "out.bmp"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes bmp = ReadFile(dir / "out.bmp");
    // The header's 54 bytes and two rows of 12 make 78. This is an ASSERT because the reads below
    // index the buffer without further checks.
    ASSERT_EQ(bmp.size(), 78u);
    EXPECT_EQ(Le32At(bmp, 2), 78u);     // file size
    EXPECT_EQ(Le32At(bmp, 10), 54u);    // pixel data offset
    EXPECT_EQ(Le32At(bmp, 22), 2u);     // positive height: bottom-up
    EXPECT_EQ(Le32At(bmp, 34), 24u);    // image bytes
    EXPECT_EQ(Le32At(bmp, 38), 7874u);  // 200 dpi
    // 150 / 0.0254 is 5905.51, so this value requires rounding to the nearest whole number; plain
    // truncation would give 5905. The 200 dpi above is 7874.02 and would pass either way.
    EXPECT_EQ(Le32At(bmp, 42), 5906u);  // 150 dpi
    // Bottom row (line 1) at 54, top row (line 0) at 66, stored B, G, R.
    for (int line = 0; line < 2; ++line) {
        const size_t at = line == 1 ? 54 : 66;
        for (int x = 0; x < 3; ++x) {
            const uint8_t* rgb = lines.pixels.data() + (line * 3 + x) * 3;
            EXPECT_EQ(bmp[at + 3 * x], rgb[2]);
            EXPECT_EQ(bmp[at + 3 * x + 1], rgb[1]);
            EXPECT_EQ(bmp[at + 3 * x + 2], rgb[0]);
        }
        // The OR of the three padding bytes is zero only when each of them is zero.
        EXPECT_EQ(bmp[at + 9] | bmp[at + 10] | bmp[at + 11], 0) << "padding";
    }
}

TEST(ToolDecode, FromLineAndLinesSelectTheLibrarysRows) {
    ScratchDir dir;
    const Bytes jpeg = EncodeOrDie(MakeTestImage(40, 23, 3, 5));
    const Image all = LibraryLines(jpeg);
    ASSERT_TRUE(WriteFile(dir / "in.jpg", jpeg));
    struct Range {
        // Passed after the file names. The first entry also labels the trace of a failure, so the
        // list must not be empty.
        std::vector<std::string> options;
        int32_t from, count;
    };
    // Options appear both as separate arguments and joined with "=". Of the 23 rows, starting at
    // 20 leaves 3, a count of 100 is cut down to 23, and row 22 is the last one that exists.
    const Range ranges[] = {{{"--from-line", "5", "--lines", "7"}, 5, 7},
                            {{"--from-line=20"}, 20, 3},
                            {{"--lines", "100"}, 0, 23},
                            {{"--from-line", "22", "--lines=1"}, 22, 1}};
    for (const Range& r : ranges) {
        // Both formats are tried because a BMP stores its rows from the bottom up: the header's
        // height and each row's position must follow from the selected part, not from the whole
        // image.
        for (const char* ext : {".ppm", ".bmp"}) {
            SCOPED_TRACE(r.options[0] + " " + ext);
            const std::string out = dir / (std::string("part") + ext);
            std::vector<std::string> args = {"decode", dir / "in.jpg", out};
            args.insert(args.end(), r.options.begin(), r.options.end());
            ToolRun run = RunTool(args);
            ASSERT_EQ(run.status, 0) << run.err;
            Image part;
            if (std::string(ext) == ".bmp") {
                // Moves on to the next extension instead of skipping the test, so that the PPM
                // comparisons still count when stb_image is not available.
                if (!ReadBmpWithStb(out, 3, &part)) continue;
            } else {
                ASSERT_TRUE(ParsePnm(ReadFile(out), &part));
            }
            ExpectSameImage(part, Rows(all, r.from, r.count));
        }
    }
}

TEST(ToolDecode, DashWritesAValidPnmToStandardOutput) {
    ScratchDir dir;
    for (int channels : {1, 3}) {
        const Bytes jpeg = EncodeOrDie(MakeTestImage(19, 11, channels, 2));
        ASSERT_TRUE(WriteFile(dir / "in.jpg", jpeg));
        // Standard output is a regular file here, the default wiring of RunTool; real pipes are
        // covered by the ToolPipes tests.
        ToolRun run = RunTool({"decode", dir / "in.jpg", "-"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        Image actual;
        // run.out is a string used as a byte container. The iterator copy keeps zero bytes, which
        // a conversion through c_str would cut off at.
        ASSERT_TRUE(ParsePnm(Bytes(run.out.begin(), run.out.end()), &actual));
        ExpectSameImage(actual, LibraryLines(jpeg));
    }
}

// A JPEG cut inside its entropy-coded data: every line still comes out as the library
// delivers it, with a warning and its own exit status.
TEST(ToolDecode, TruncatedFileWritesEveryLineAndWarns) {
    ScratchDir dir;
    Bytes jpeg = EncodeOrDie(MakeTestImage(64, 64, 3, 9));
    // Looks for the start-of-scan marker, FF DA. The tables and the frame header come before it,
    // so a cut beyond this point leaves a file that opens and then runs out of data.
    size_t scan = 0;
    while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) ++scan;
    jpeg.resize(scan + (jpeg.size() - scan) / 3);  // inside the first third of the scan data
    Image lines;
    int32_t last = IffOk;
    // The reference is decoded from the same cut bytes: the library reports the missing data and
    // still delivers an image, and the tool has to write exactly that one.
    ASSERT_EQ(DecodeFromMemory(jpeg, &lines, &last), IffErrDataEnded);
    ASSERT_TRUE(WriteFile(dir / "cut.jpg", jpeg));
    for (const char* ext : {".ppm", ".bmp"}) {
        const std::string out = dir / (std::string("out") + ext);
        ToolRun run = RunTool({"decode", dir / "cut.jpg", out});
        // A cut file has its own status, different from kBadInput, because a complete output file
        // is written all the same.
        EXPECT_EQ(run.status, kTruncated);
        EXPECT_NE(run.err.find("warning: IffErrDataEnded (10): the file ended early"),
                  std::string::npos)
            << run.err;
        Image actual;
        if (std::string(ext) == ".bmp") {
            if (!ReadBmpWithStb(out, 3, &actual)) continue;
        } else {
            ASSERT_TRUE(ParsePnm(ReadFile(out), &actual));
        }
        ExpectSameImage(actual, lines);
    }
}

// A restart marker out of sequence stops the decoder in mid-image: the lines before it are
// the library's, the rest are written black so the file stays complete.
TEST(ToolDecode, RestartMarkerOutOfSequenceWritesABlackTail) {
    Bytes jpeg = ReadFile(FixturesDir() + "/decode/restart_every_3.jpg");
    // Stops here when the fixture cannot be read; the marker searches below would have nothing to
    // find.
    ASSERT_FALSE(jpeg.empty());
    // The search runs in two stages, first to the start of the scan and then to the first restart
    // marker, FF D0 to FF D7. Starting inside the scan matters because the same byte pair could
    // occur in a table or header, whereas coded data follows a literal FF with 00.
    size_t at = 0;
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA)) ++at;
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && (jpeg[at + 1] & 0xF8) == 0xD0)) ++at;
    ASSERT_LT(at + 1, jpeg.size()) << "no restart marker";
    // Moves the marker's number three steps on, modulo 8, so it stays a restart marker but is the
    // wrong one: D0 becomes D3, and D6 becomes D1.
    jpeg[at + 1] = static_cast<uint8_t>(0xD0 | ((jpeg[at + 1] + 3) & 7));
    // DecodeFromMemory stops at the failing line and leaves the rest of its buffer zero.
    const Image expected = LibraryLines(jpeg, IffErrDataEnded);
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "rst.jpg", jpeg));
    ToolRun run = RunTool({"decode", dir / "rst.jpg", dir / "out.ppm"});
    // The file is not short, but lines are missing from the result, so the tool gives it the same
    // status as a truncated one.
    EXPECT_EQ(run.status, kTruncated);
    EXPECT_NE(run.err.find("could not be decoded and are black"), std::string::npos) << run.err;
    Image actual;
    // Parsing succeeds only if the file holds every row its header promises, so this also checks
    // that the tail was written out.
    ASSERT_TRUE(ParsePnm(ReadFile(dir / "out.ppm"), &actual));
    ExpectSameImage(actual, expected);
}

// ---- encode ----

enum class Source { kBinaryPnm, kPlainPnm, kPnm16Bit, kBmp, kBmpTopDown };

struct EncodeCase {
    // The label names the test, with the same limits on its characters as in DecodeCase.
    const char* label;
    int channels;
    Source source;
    // Given to the tool after the file names; quality, dpiX and dpiY must state the same settings
    // for the library, or the byte comparison fails.
    std::vector<std::string> options;
    int quality;  // what the library is given for the same image; -1: default
    // Resolution the library is given for the reference file; both are 0 where neither the options
    // nor the source declares one.
    int32_t dpiX, dpiY;
};

// Wraps the same pixels in each input format. Since the samples are identical, the tool must
// produce the same JPEG bytes from any of them, given the same options.
Bytes SourceFile(const Image& image, Source source) {
    switch (source) {
        case Source::kBinaryPnm:
            return EncodePnm(image);
        case Source::kPlainPnm:
            return MakePlainPnm(image);
        case Source::kPnm16Bit: {
            // maxval 65535 with every sample v stored as v x 257: scales back to v exactly.
            std::string header = std::string(image.channels == 3 ? "P6" : "P5") + "\n" +
                                 std::to_string(image.width) + " " + std::to_string(image.height) +
                                 "\n65535\n";
            Bytes b(header.begin(), header.end());
            for (uint8_t v : image.pixels) {
                // The value v x 257 has v in both its high and its low byte, so byte order cannot
                // matter: 200 is stored as C8 C8, which is 51400, and 51400 / 257 is 200 again.
                b.push_back(v);
                b.push_back(v);
            }
            return b;
        }
        case Source::kBmp:
            return MakeBmp(image);
        case Source::kBmpTopDown:
            return MakeBmp(image, true);
    }
    // Each enumerator returns from the switch, so this is reached only for a value outside the
    // enum.
    return {};
}

void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolEncodeRoundTrip : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ToolEncodeRoundTrip, WritesTheLibrarysBytesExactly) {
    const EncodeCase& c = GetParam();
    ScratchDir dir;
    // Neither 37 nor 29 is a multiple of 8, so the encoder also has to fill blocks that reach past
    // the right and bottom edges.
    const Image image = MakeTestImage(37, 29, c.channels, 11);
    // The neutral extension .img gives no hint of the format: the tool has to recognise PNM and
    // BMP by their contents.
    ASSERT_TRUE(WriteFile(dir / "in.img", SourceFile(image, c.source)));
    std::vector<std::string> args = {"encode", dir / "in.img", dir / "out.jpg"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Whole files are compared, so tables, resolution fields and coded data must all match the
    // library's own output. This relies on the encoder giving the same bytes for the same input
    // and settings.
    EXPECT_TRUE(ReadFile(dir / "out.jpg") == EncodeOrDie(image, c.quality, c.dpiX, c.dpiY));
}

// The quality option appears in four spellings: "--quality 50", "--quality=1", "-q 60" and "-q30".
// A single --dpi value stands for both axes, so "96" is compared with 96, 96.
INSTANTIATE_TEST_SUITE_P(
    Sources, ToolEncodeRoundTrip,
    ::testing::Values(
        EncodeCase{"GreyP5", 1, Source::kBinaryPnm, {}, -1, 0, 0},
        EncodeCase{"RgbP6Quality50", 3, Source::kBinaryPnm, {"--quality", "50"}, 50, 0, 0},
        EncodeCase{"ShortQuality", 3, Source::kBinaryPnm, {"-q", "60"}, 60, 0, 0},
        EncodeCase{"ShortQualityAttached", 1, Source::kBinaryPnm, {"-q30"}, 30, 0, 0},
        EncodeCase{"GreyP2Quality1", 1, Source::kPlainPnm, {"--quality=1"}, 1, 0, 0},
        EncodeCase{"RgbP3Dpi", 3, Source::kPlainPnm, {"--dpi", "200,150"}, -1, 200, 150},
        EncodeCase{"Rgb16Bit", 3, Source::kPnm16Bit, {}, -1, 0, 0},
        EncodeCase{"Grey16BitDpiOne", 1, Source::kPnm16Bit, {"--dpi", "96"}, -1, 96, 96},
        EncodeCase{"RgbBmp", 3, Source::kBmp, {"--quality", "100"}, 100, 0, 0},
        EncodeCase{"GreyBmp", 1, Source::kBmp, {}, -1, 0, 0},
        EncodeCase{"RgbBmpTopDown", 3, Source::kBmpTopDown, {}, -1, 0, 0},
        EncodeCase{"GreyBmpTopDown", 1, Source::kBmpTopDown, {"--dpi", "72,72"}, -1, 72, 72}),
    [](const auto& param) { return std::string(param.param.label); });

// A BMP's own resolution goes into the JPEG unless --dpi overrides it; a non-grey palette
// gives an RGB JPEG of the palette's colours.
TEST(ToolEncode, BmpResolutionAndColourPaletteAreHonoured) {
    ScratchDir dir;
    const Image grey = MakeTestImage(16, 9, 1, 4);
    // 7874 pixels per metre times 0.0254 is 199.9996, so the tool must round to reach the 200 dpi
    // expected below; truncation would store 199.
    ASSERT_TRUE(WriteFile(dir / "dpi.bmp", MakeBmp(grey, false, 7874)));  // 200 dpi
    ASSERT_EQ(RunTool({"encode", dir / "dpi.bmp", dir / "a.jpg"}).status, 0);
    EXPECT_TRUE(ReadFile(dir / "a.jpg") == EncodeOrDie(grey, -1, 200, 200));
    // The option differs from the file's 200 dpi on both axes, so a tool that overrides just one
    // of them is caught.
    ASSERT_EQ(RunTool({"encode", dir / "dpi.bmp", dir / "b.jpg", "--dpi", "300,100"}).status, 0);
    EXPECT_TRUE(ReadFile(dir / "b.jpg") == EncodeOrDie(grey, -1, 300, 100));

    // Index i maps to (i, 255 - i, i / 2).
    Bytes bmp = MakeBmp(grey);
    // Starts as a copy of the grey image to keep its width and height; the channel count and the
    // pixels are then replaced to form the RGB reference.
    Image rgb = grey;
    rgb.channels = 3;
    rgb.pixels.clear();
    for (int i = 0; i < 256; ++i) {
        // Palette entries start at offset 54 and take four bytes each, in the order blue, green,
        // red, reserved. The assignments therefore run opposite to the (red, green, blue) mapping
        // given above.
        bmp[54 + 4 * i] = static_cast<uint8_t>(i / 2);
        bmp[55 + 4 * i] = static_cast<uint8_t>(255 - i);
        bmp[56 + 4 * i] = static_cast<uint8_t>(i);
    }
    for (uint8_t v : grey.pixels) {
        // Applies the palette to each index by hand: index 100 becomes red 100, green 155, blue
        // 50.
        rgb.pixels.insert(rgb.pixels.end(),
                          {v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2)});
    }
    ASSERT_TRUE(WriteFile(dir / "colour.bmp", bmp));
    ASSERT_EQ(RunTool({"encode", dir / "colour.bmp", dir / "c.jpg"}).status, 0);
    // This BMP was made without a resolution, so the reference uses the default of no density.
    EXPECT_TRUE(ReadFile(dir / "c.jpg") == EncodeOrDie(rgb));
}

// Every prefix of a valid input is refused cleanly, and leaves no output behind.
TEST(ToolEncode, EveryTruncatedInputIsRefused) {
    ScratchDir dir;
    // The image is tiny because the tool is started once for each prefix; the BMP alone has 54 + 3
    // * 16 = 102 bytes and so takes 102 runs.
    const Image image = MakeTestImage(5, 3, 3, 1);
    const Bytes files[] = {EncodePnm(image), MakeBmp(image), MakePlainPnm(image)};
    for (const Bytes& file : files) {
        // Starts with the empty file and stops one byte short of the whole. For the plain file the
        // break below makes size - 4 the last length tried, which leaves room for a final sample
        // of three digits and its separator.
        for (size_t n = 0; n < file.size(); ++n) {
            // A plain file cut after a sample's last digit is still whole up to there: only
            // cuts before the final sample must fail.
            if (file[0] == 'P' && file[1] == '3' && n + 4 > file.size()) break;
            ASSERT_TRUE(WriteFile(dir / "cut.img", Bytes(file.begin(), file.begin() + n)));
            ToolRun run = RunTool({"encode", dir / "cut.img", dir / "out.jpg"});
            // ASSERT ends the test at the first prefix that is accepted, instead of repeating the
            // same failure for each longer one.
            ASSERT_EQ(run.status, kBadInput) << "prefix " << n << ": " << run.err;
            ASSERT_FALSE(Exists(dir / "out.jpg")) << "prefix " << n;
        }
    }
}

// ---- failures ----

struct FailureCase {
    // Besides naming the test, the label is looked up in kSyntax below; after a rename there, the
    // case would be checked as a one-line message.
    const char* label;
    std::vector<std::string> args;  // "{NAME}" is replaced by the path of file NAME
    // Expected exit status, one of the constants at the top.
    int status;
    const char* message;  // a part of standard error
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolFailures : public ::testing::TestWithParam<FailureCase> {
  protected:
    // Runs once before the first case and writes the inputs that all cases share. A case must
    // therefore leave them unchanged, or later ones would see different files.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        // The ASSERT returns from the lambda and not from SetUpTestSuite. The lambda can use dir_
        // without a capture because it is static.
        auto write = [](const std::string& name, const Bytes& b) {
            ASSERT_TRUE(WriteFile(*dir_ / name, b));
        };
        auto text = [&](const std::string& name, const std::string& s) {
            write(name, Bytes(s.begin(), s.end()));
        };
        const Image rgb = MakeTestImage(8, 8, 3, 1);
        Bytes jpeg = EncodeOrDie(rgb);
        write("good.jpg", jpeg);
        write("good.ppm", EncodePnm(rgb));
        // The same file claiming 65535 x 65535 pixels: it opens, and a BMP of it would
        // exceed 4 GiB.
        for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
            // FF C0 starts the baseline frame header. Two bytes of length and one of precision
            // follow, so height is at i + 5 and width at i + 7, two bytes each. As BMP, rows of
            // 196,608 bytes times 65535 come to about 12.9 billion bytes.
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
                jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFF;
                break;
            }
        }
        write("huge.jpg", jpeg);
        // A directory with a valid output extension, so that the format check passes and creating
        // the file is the step that fails.
        ASSERT_EQ(mkdir((*dir_ / "sub.ppm").c_str(), 0755), 0);
        text("notimage.ppm", "hello\n");
        text("p4.pbm", "P4\n8 1\n\x55");
        text("zero-width.ppm", "P6\n0 4\n255\n");
        text("wide.pgm", "P5\n70000 1\n255\n");
        // The explicit length of 10 keeps the last byte; a string made from the literal alone
        // would end before the zero.
        text("maxval0.pgm", std::string("P5\n1 1\n0\n\x00", 10));  // the pixel byte is 0
        text("header.ppm", "P6\n# only a comment\nabc\n");
        // With a maximum of 100, the first sample, 16, is valid and the second, 200, is not, so
        // the check has to look beyond the first sample of a row.
        text("above-maxval.pgm", "P5\n2 1\n100\n\x10\xC8");
        text("plain-above.pgm", "P2\n2 1\n100\n5 101\n");
        Bytes bmp = MakeBmp(rgb);
        // Each BMP variant is a copy of the valid file with one header byte changed, so only the
        // check under test can refuse it. Here it is the bits per pixel, 24 turned into 32.
        Bytes b32 = bmp;
        b32[28] = 32;
        write("bits32.bmp", b32);
        Bytes rle = bmp;
        // Offset 30 holds the compression type, where 1 means run-length encoding.
        rle[30] = 1;
        write("rle.bmp", rle);
        Bytes zero = bmp;
        // The width of 8 fits in its lowest byte, so clearing that byte alone makes the width 0.
        zero[18] = 0;
        write("zero-width.bmp", zero);
        Bytes core = bmp;
        // Offset 14 holds the size of the information header, normally 40; 12 is the size of the
        // older core header.
        core[14] = 12;
        write("core.bmp", core);
        Bytes offset = bmp;
        // The pixel data would start at byte 20, inside the 54 bytes of headers.
        offset[10] = 20;
        write("offset.bmp", offset);
        Bytes grey = MakeBmp(MakeTestImage(4, 2, 1, 1));
        grey[46] = 16;  // a 16-colour palette; pixel values above 15 are outside it
        write("palette.bmp", grey);
    }
    static void TearDownTestSuite() {
        // Deleting the object runs ScratchDir's destructor, which removes the shared files.
        delete dir_;
        dir_ = nullptr;
    }
    static std::string Expand(const std::string& arg) {
        // "{good.jpg}" becomes a path in the shared directory, while options and paths such as
        // /dev/full pass through unchanged. The file need not exist, which is how missing inputs
        // and outputs are named.
        if (arg.size() > 2 && arg.front() == '{' && arg.back() == '}') {
            return *dir_ / arg.substr(1, arg.size() - 2);
        }
        return arg;
    }
    // A pointer, because the directory is created and removed by the static suite functions rather
    // than when the program starts and ends.
    static ScratchDir* dir_;
};

ScratchDir* ToolFailures::dir_ = nullptr;

TEST_P(ToolFailures, GiveAClearMessageAndTheirOwnStatus) {
    const FailureCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a));
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Only a part of the message is searched for, so most cases can leave out the full path, which
    // differs on each run.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // rfind limited to position 0 finds the text only at the very start, which makes this a test
    // for a prefix.
    EXPECT_EQ(run.err.rfind("linejpeg: ", 0), 0u) << run.err;
    // A command line that cannot be parsed shows the command's help; anything else is one
    // line.
    static const std::set<std::string> kSyntax = {
        "NoArguments",        "UnknownCommand", "MissingOutput", "InfoNoFile",    "UnknownOption",
        "OptionWithoutValue", "ZeroLines",      "NegativeLine",  "UnknownFormat", "QualityZero",
        "Quality101",         "DpiZero",        "DpiThreeValues"};
    // Usage errors that are not in the set, such as a line number past the end, are syntactically
    // correct and depend on the files or on the chosen output, so they get the one-line form.
    if (kSyntax.count(c.label) != 0) {
        EXPECT_NE(run.err.find("\nUsage: linejpeg"), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // The directory is shared by the suite, so a file left by one case also shows up as a failure
    // in the cases that run after it.
    EXPECT_EQ(TempFilesIn(dir_->path), 0) << "a temporary file was left behind";
    // No case here is meant to succeed, so none of the usual output names may exist afterwards.
    EXPECT_FALSE(Exists(*dir_ / "out.jpg"));
    EXPECT_FALSE(Exists(*dir_ / "out.ppm"));
    EXPECT_FALSE(Exists(*dir_ / "out.bmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolFailures,
    ::testing::Values(
        // Bad arguments.
        FailureCase{"NoArguments", {}, kUsage, "Usage: linejpeg COMMAND"},
        FailureCase{"UnknownCommand", {"frobnicate"}, kUsage, "unknown command 'frobnicate'"},
        FailureCase{"MissingOutput",
                    {"decode", "{good.jpg}"},
                    kUsage,
                    "decode takes an input and an output"},
        FailureCase{"InfoNoFile", {"info", "--json"}, kUsage, "info needs a file name"},
        FailureCase{"UnknownOption",
                    {"decode", "{good.jpg}", "{out.ppm}", "--bogus"},
                    kUsage,
                    "unknown option --bogus"},
        FailureCase{"OptionWithoutValue",
                    {"decode", "{good.jpg}", "{out.ppm}", "--lines"},
                    kUsage,
                    "option --lines needs a value"},
        FailureCase{"ZeroLines",
                    {"decode", "{good.jpg}", "{out.ppm}", "--lines", "0"},
                    kUsage,
                    "--lines needs a count"},
        FailureCase{"NegativeLine",
                    {"decode", "{good.jpg}", "{out.ppm}", "--from-line", "-1"},
                    kUsage,
                    "--from-line needs a line number"},
        FailureCase{"LinePastTheEnd",
                    {"decode", "{good.jpg}", "{out.ppm}", "--from-line", "8"},
                    kUsage,
                    "--from-line 8 is past the last line"},
        FailureCase{"UnknownOutputType",
                    {"decode", "{good.jpg}", "{out.tif}"},
                    kUsage,
                    "unknown output type"},
        FailureCase{"UnknownFormat",
                    {"decode", "{good.jpg}", "{out.ppm}", "--format", "gif"},
                    kUsage,
                    "--format needs pnm or bmp"},
        FailureCase{"BmpToStandardOutput",
                    {"decode", "{good.jpg}", "-", "--format", "bmp"},
                    kUsage,
                    "BMP output needs a seekable file"},
        FailureCase{"EncodeUnderPpmName",
                    {"encode", "{good.ppm}", "{out.ppm}"},
                    kUsage,
                    "out.ppm: encode writes JPEG, not .ppm (name the output .jpg or .jpeg)"},
        FailureCase{"EncodeUnderPngName",
                    {"encode", "{good.ppm}", "{out.PNG}"},
                    kUsage,
                    "encode writes JPEG, not .png"},
        FailureCase{"OverwritesInput",
                    {"decode", "{good.jpg}", "{good.jpg}", "--format", "pnm"},
                    kUsage,
                    "good.jpg: the output would overwrite the input\n"},
        FailureCase{"QualityZero",
                    {"encode", "{good.ppm}", "{out.jpg}", "--quality", "0"},
                    kUsage,
                    "--quality needs a number 1..100, not '0'"},
        FailureCase{"Quality101",
                    {"encode", "{good.ppm}", "{out.jpg}", "--quality=101"},
                    kUsage,
                    "--quality needs a number 1..100"},
        FailureCase{"DpiZero",
                    {"encode", "{good.ppm}", "{out.jpg}", "--dpi", "0"},
                    kUsage,
                    "--dpi needs X or X,Y"},
        FailureCase{"DpiThreeValues",
                    {"encode", "{good.ppm}", "{out.jpg}", "--dpi", "1,2,3"},
                    kUsage,
                    "--dpi needs X or X,Y"},
        // Missing input.
        FailureCase{"DecodeMissingFile",
                    {"decode", "{missing.jpg}", "{out.ppm}"},
                    kNoInput,
                    "missing.jpg: cannot open: No such file or directory\n"},
        FailureCase{"InfoMissingFile",
                    {"info", "{missing.jpg}"},
                    kNoInput,
                    "missing.jpg: cannot open: No such file or directory\n"},
        FailureCase{"EncodeMissingFile",
                    {"encode", "{missing.ppm}", "{out.jpg}"},
                    kNoInput,
                    "cannot open: No such file or directory"},
        // Refused input.
        FailureCase{"NotAnImage",
                    {"encode", "{notimage.ppm}", "{out.jpg}"},
                    kBadInput,
                    "not a PGM, PPM or BMP file"},
        FailureCase{
            "PnmBitmap", {"encode", "{p4.pbm}", "{out.jpg}"}, kBadInput, "unsupported PNM type P4"},
        FailureCase{
            "PnmZeroWidth", {"encode", "{zero-width.ppm}", "{out.jpg}"}, kBadInput, "no pixels"},
        FailureCase{
            "PnmTooWide", {"encode", "{wide.pgm}", "{out.jpg}"}, kBadInput, "larger than 65535"},
        FailureCase{"PnmMaxvalZero",
                    {"encode", "{maxval0.pgm}", "{out.jpg}"},
                    kBadInput,
                    "maximum value must be 1 to 65535"},
        FailureCase{"PnmBadHeader",
                    {"encode", "{header.ppm}", "{out.jpg}"},
                    kBadInput,
                    "malformed PNM header"},
        FailureCase{"PnmSampleAboveMaxval",
                    {"encode", "{above-maxval.pgm}", "{out.jpg}"},
                    kBadInput,
                    "sample above the maximum value in row 0"},
        FailureCase{"PlainSampleAboveMaxval",
                    {"encode", "{plain-above.pgm}", "{out.jpg}"},
                    kBadInput,
                    "sample above the maximum value"},
        FailureCase{"Bmp32Bit",
                    {"encode", "{bits32.bmp}", "{out.jpg}"},
                    kBadInput,
                    "unsupported BMP with 32 bits per pixel"},
        FailureCase{"BmpCompressed",
                    {"encode", "{rle.bmp}", "{out.jpg}"},
                    kBadInput,
                    "unsupported compressed BMP"},
        FailureCase{
            "BmpZeroWidth", {"encode", "{zero-width.bmp}", "{out.jpg}"}, kBadInput, "no pixels"},
        FailureCase{"BmpCoreHeader",
                    {"encode", "{core.bmp}", "{out.jpg}"},
                    kBadInput,
                    "unsupported BMP header"},
        FailureCase{"BmpOffsetInHeader",
                    {"encode", "{offset.bmp}", "{out.jpg}"},
                    kBadInput,
                    "offset points into the header"},
        FailureCase{"BmpIndexOutsidePalette",
                    {"encode", "{palette.bmp}", "{out.jpg}"},
                    kBadInput,
                    "outside the palette"},
        // Output that cannot be written.
        FailureCase{"DecodeIntoMissingDirectory",
                    {"decode", "{good.jpg}", "{nodir/out.ppm}"},
                    kOutput,
                    "cannot create: No such file or directory"},
        FailureCase{"EncodeIntoMissingDirectory",
                    {"encode", "{good.ppm}", "{nodir/out.jpg}"},
                    kOutput,
                    "out.jpg: cannot create: No such file or directory"},
        FailureCase{"DecodeIntoDirectory",
                    {"decode", "{good.jpg}", "{sub.ppm}"},
                    kOutput,
                    "sub.ppm: cannot create: Is a directory"},
        FailureCase{"DecodeDiskFull",
                    {"decode", "{good.jpg}", "/dev/full", "--format", "pnm"},
                    kOutput,
                    "No space left on device"},
        FailureCase{"EncodeDiskFull",
                    {"encode", "{good.ppm}", "/dev/full"},
                    kOutput,
                    "linejpeg: /dev/full: cannot write: IffErrWriteFailed (11): the write callback "
                    "wrote fewer bytes than asked (No space left on device)\n"},
        FailureCase{"DecodeBmpDiskFull",
                    {"decode", "{good.jpg}", "/dev/full", "--format", "bmp"},
                    kOutput,
                    "linejpeg: /dev/full: cannot write: No space left on device\n"},
        FailureCase{"BmpOver4GiB",
                    {"decode", "{huge.jpg}", "{out.bmp}"},
                    kOutput,
                    "exceeds the format's 4 GiB limit"}),
    [](const auto& param) { return std::string(param.param.label); });

// ---- info, help, version ----

// The file as the tool's own scanner sees it: the fields a user checks, from the markers.
TEST(ToolInfo, PrintsEveryField) {
    ScratchDir dir;
    struct Case {
        const char* label;
        Bytes jpeg;
        std::string expected;
    };
    Bytes huge = EncodeOrDie(MakeTestImage(8, 8, 3, 1));
    // Sets height and width to 65535 as for huge.jpg above. A line then needs 65535 * 3 = 196605
    // bytes, the figure expected in the output.
    for (size_t i = 0; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = huge[i + 6] = huge[i + 7] = huge[i + 8] = 0xFF;
            break;
        }
    }
    // Quality 80's tables with one entry off by one: close to 80, but not the standard.
    Bytes near80 = EncodeOrDie(MakeTestImage(16, 16, 1, 2), 80);
    for (size_t i = 0; i + 6 < near80.size(); ++i) {
        // FF DB starts a quantisation table segment. After two bytes of length and one of table
        // number, entry 0 is at i + 5 and entry 1 at i + 6.
        if (near80[i] == 0xFF && near80[i + 1] == 0xDB) {
            ++near80[i + 6];  // entry 1 of table 0
            break;
        }
    }
    JpegLayout multi;  // extended, 4:2:2, one scan per component, restarts, dots per cm
    multi.width = 16;
    multi.height = 16;
    multi.sof = 0xC1;
    // The second and third numbers are the sampling factors: 2 and 1 for the first component
    // against 1 and 1 for the others, which the tool prints as 2x1 1x1 1x1, or 4:2:2.
    multi.components = {{1, 2, 1, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}};
    multi.scans = {{0}, {1}, {2}};
    multi.restartInterval = 2;
    multi.densityUnit = 2;
    // 118 dots per cm are 299.72 dpi and 59 are 149.86, yet the expected text says 299 and 149:
    // this conversion drops the fraction.
    multi.xDensity = 118;
    multi.yDensity = 59;
    JpegLayout bare;  // no JFIF header, no end-of-image marker
    bare.components = {{1, 1, 1, 0, 0}};
    bare.jfif = false;
    bare.eoi = false;
    JpegLayout aspect;  // unit 0 with a 2:1 pixel aspect ratio
    aspect.components = {{1, 1, 1, 0, 0}};
    // Only the horizontal value is changed; with the builder's defaults for the rest, the pair is
    // read as a 2:1 ratio and not as a resolution.
    aspect.xDensity = 2;
    // Shared by the files that were encoded at the default quality, for which the tool is expected
    // to recognise the standard tables at 75.
    const std::string standard75 = "quality: 75 (the standard tables at that quality)\n";
    const Case cases[] = {
        {"RgbWithDpi", EncodeOrDie(MakeTestImage(37, 23, 3, 1), -1, 200, 150),
         "width: 37\nheight: 23\ncolour type: 3 (RGB)\nline bytes: 111\n"
         "frame: baseline (SOF0), 8-bit, 3 components\nsampling: 2x2 1x1 1x1 (4:2:0)\n" +
             standard75 +
             "restart interval: none\nscans: 1\nresolution: 200 x 150 dpi\ncomplete: yes\n"},
        {"GreyNoUnit", EncodeOrDie(MakeTestImage(5, 9, 1, 1)),
         "width: 5\nheight: 9\ncolour type: 1 (grey)\nline bytes: 5\n"
         "frame: baseline (SOF0), 8-bit, 1 component\nsampling: 1x1\n" +
             standard75 +
             "restart interval: none\nscans: 1\nresolution: none declared\ncomplete: yes\n"},
        // Lines longer than the 16-bit line-size control can report.
        {"Huge", huge,
         "width: 65535\nheight: 65535\ncolour type: 3 (RGB)\nline bytes: 196605\n"
         "frame: baseline (SOF0), 8-bit, 3 components\nsampling: 2x2 1x1 1x1 (4:2:0)\n" +
             standard75 +
             "restart interval: none\nscans: 1\nresolution: none declared\ncomplete: yes\n"},
        {"NearQuality80", near80,
         "width: 16\nheight: 16\ncolour type: 1 (grey)\nline bytes: 16\n"
         "frame: baseline (SOF0), 8-bit, 1 component\nsampling: 1x1\n"
         "quality: about 80 (estimated from the tables)\n"
         "restart interval: none\nscans: 1\nresolution: none declared\ncomplete: yes\n"},
        {"MultiScan", BuildJpeg(multi).bytes,
         "width: 16\nheight: 16\ncolour type: 3 (RGB)\nline bytes: 48\n"
         "frame: extended sequential (SOF1), 8-bit, 3 components\n"
         "sampling: 2x1 1x1 1x1 (4:2:2)\n"
         "quality: 100 (the standard tables at that quality)\n"
         "restart interval: 2 MCUs\nscans: 3\n"
         "resolution: 118 x 59 dots per cm (299 x 149 dpi)\ncomplete: yes\n"},
        {"NoJfifNoEnd", BuildJpeg(bare).bytes,
         "width: 8\nheight: 8\ncolour type: 1 (grey)\nline bytes: 8\n"
         "frame: baseline (SOF0), 8-bit, 1 component\nsampling: 1x1\n"
         "quality: 100 (the standard tables at that quality)\n"
         "restart interval: none\nscans: 1\nresolution: none declared (no JFIF header)\n"
         "complete: no (no end-of-image marker: the file ends early)\n"},
        {"AspectRatio", BuildJpeg(aspect).bytes,
         "width: 8\nheight: 8\ncolour type: 1 (grey)\nline bytes: 8\n"
         "frame: baseline (SOF0), 8-bit, 1 component\nsampling: 1x1\n"
         "quality: 100 (the standard tables at that quality)\n"
         "restart interval: none\nscans: 1\n"
         "resolution: none declared (pixel aspect ratio 2:1)\ncomplete: yes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case overwrites the same input file, so the path in the expected first line stays
        // the same.
        ASSERT_TRUE(WriteFile(dir / "in.jpg", c.jpeg));
        ToolRun run = RunTool({"info", dir / "in.jpg"});
        EXPECT_EQ(run.status, 0) << run.err;
        // The complete output is compared, so a field that is added, reordered or reworded must be
        // changed in each expected text above.
        EXPECT_EQ(run.out, "file: " + (dir / "in.jpg") + "\n" + c.expected);
        // The same from a pipe, read once.
        ToolStreams pipe;
        // A pipe cannot be rewound, so the tool must collect all fields in one pass and still
        // print the same text, with "-" in place of the file name.
        pipe.stdinPipe = true;
        pipe.stdinData.assign(c.jpeg.begin(), c.jpeg.end());
        ToolRun piped = RunTool({"info", "-"}, pipe);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, "file: -\n" + c.expected);
    }
}

// Several files in one call: every file is reported, a refused one on standard error, and
// the status is the first failure's. --json gives the same as one array.
TEST(ToolInfo, SeveralFilesAndJson) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.jpg", EncodeOrDie(MakeTestImage(37, 23, 3, 1), -1, 200, 150)));
    ASSERT_TRUE(WriteFile(dir / "b.jpg", EncodeOrDie(MakeTestImage(5, 9, 1, 1))));
    // The length of 16 is given because the literal contains zero bytes: eight bytes of PNG
    // signature, four of chunk length and four of chunk type.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // The PNG carries a .jpg name, so the message about its type can come only from its contents.
    ASSERT_TRUE(WriteFile(dir / "c.jpg", Bytes(png.begin(), png.end())));

    // The refused file stands in the middle, which shows that the tool goes on to the next file
    // after a failure and that a later success does not reset the exit status.
    ToolRun text = RunTool({"info", dir / "a.jpg", dir / "c.jpg", dir / "b.jpg"});
    EXPECT_EQ(text.status, kBadInput);
    EXPECT_EQ(text.err,
              "linejpeg: " + (dir / "c.jpg") + ": PNG image, not JPEG (IffErrBadData, 7)\n");
    EXPECT_EQ(text.out.find("file: " + (dir / "a.jpg") + "\n"), 0u) << text.out;
    // A blank line separates two reports. a.jpg is followed directly by b.jpg because the refused
    // file adds nothing to standard output.
    EXPECT_NE(text.out.find("complete: yes\n\nfile: " + (dir / "b.jpg") + "\n"), std::string::npos)
        << text.out;

    ToolRun json = RunTool({"info", "--json", dir / "a.jpg", dir / "c.jpg"});
    EXPECT_EQ(json.status, kBadInput);
    // The array keeps the order of the arguments. A refused file is an object in it too, with the
    // library's result name, its code 7, and the status 3 that the tool would give for that file.
    EXPECT_EQ(json.out,
              "[\n  {\"file\":\"" + (dir / "a.jpg") +
                  "\",\"width\":37,\"height\":23,\"colourType\":\"rgb\",\"lineBytes\":111,"
                  "\"frame\":{\"type\":\"baseline\",\"sof\":0,\"precision\":8,\"components\":3},"
                  "\"sampling\":[[2,2],[1,1],[1,1]],\"quality\":{\"estimate\":75,\"exact\":true},"
                  "\"restartInterval\":0,\"scans\":1,"
                  "\"resolution\":{\"x\":200,\"y\":150,\"unit\":\"dpi\"},"
                  "\"density\":{\"unit\":1,\"x\":200,\"y\":150},\"complete\":true},\n"
                  "  {\"file\":\"" +
                  (dir / "c.jpg") +
                  "\",\"error\":\"PNG image, not JPEG\",\"result\":\"IffErrBadData\",\"code\":7,"
                  "\"status\":3}\n]\n");
    // A name that needs escaping.
    ASSERT_TRUE(WriteFile(dir / "q\"\\.jpg", EncodeOrDie(MakeTestImage(5, 9, 1, 1))));
    // The name holds a quote and a backslash, and each must gain a backslash to be valid JSON:
    // q"\.jpg is printed as q\"\\.jpg.
    ToolRun escaped = RunTool({"info", "--json", dir / "q\"\\.jpg"});
    EXPECT_EQ(escaped.status, 0);
    EXPECT_NE(escaped.out.find("\"file\":\"" + dir.path + "/q\\\"\\\\.jpg\""), std::string::npos)
        << escaped.out;
}

// ---- refusals ----

struct RefusalCase {
    // Names the test, as in the other case tables.
    const char* label;
    // The complete input, held in memory so that it can be written to a file and also fed through
    // a pipe.
    Bytes file;
    std::string reason;  // what the tool says the file is
    int32_t code;        // the library's result, unchanged
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}

// Copies by iterator, so a string built with an explicit length keeps its zero bytes.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Builds a small JPEG with the given frame marker. The component list sets how many components the
// header declares; the values not passed keep JpegLayout's defaults.
Bytes Layout(int sof, std::vector<BuildComponent> components, int precision = 8, bool jfif = true) {
    JpegLayout layout;
    layout.sof = sof;
    layout.precision = precision;
    layout.components = std::move(components);
    layout.jfif = jfif;
    return BuildJpeg(layout).bytes;
}

// A progressive file behind metadata larger than the library's read buffer: the tool reads
// on to find the frame header.
Bytes ProgressiveBehindMetadata() {
    Bytes progressive = Layout(0xC2, {{1}});
    // The first two bytes are the start-of-image marker, which must stay in front; the metadata
    // goes between it and the remainder of the file.
    Bytes file(progressive.begin(), progressive.begin() + 2);
    // 65533 bytes is the largest payload of one segment, since its 16-bit length also counts its
    // own two bytes. Five of them put 327,665 bytes of payload before the frame header.
    for (int i = 0; i < 5; ++i) AppendSegment(file, 0xE1, Bytes(65533, 0x20));
    file.insert(file.end(), progressive.begin() + 2, progressive.end());
    return file;
}

class ToolRefusals : public ::testing::TestWithParam<RefusalCase> {};

// info and decode, from a file and from a pipe, say what the file is, keep the library's
// code and the exit status, and print one line.
TEST_P(ToolRefusals, NameTheirReason) {
    const RefusalCase& c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "in.jpg", c.file));
    // Maps the two named codes and calls anything else IffErrInvalid, so a case with a further
    // code needs its own branch here.
    const char* name = c.code == IffErrBadData          ? "IffErrBadData"
                       : c.code == IffErrNotImplemented ? "IffErrNotImplemented"
                                                        : "IffErrInvalid";
    // For the empty file this gives ": empty file (IffErrBadData, 7)" and a newline. Only the
    // input's name in front differs between a file and a pipe.
    const std::string tail = ": " + c.reason + " (" + name + ", " + std::to_string(c.code) + ")\n";
    for (const char* command : {"info", "decode"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, dir / "in.jpg"};
        // info takes input names only, so an output is added just for decode.
        if (std::string(command) == "decode") args.push_back(dir / "out.ppm");
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, kBadInput);
        // Equality with the whole text also proves that nothing else was printed, such as a second
        // line or the usage help.
        EXPECT_EQ(run.err, "linejpeg: " + (dir / "in.jpg") + tail);
        // The refusal has to come before the output is put in place, so not even an empty file may
        // remain.
        EXPECT_FALSE(Exists(dir / "out.ppm"));
    }
    ToolStreams pipe;
    pipe.stdinPipe = true;
    pipe.stdinData.assign(c.file.begin(), c.file.end());
    // With no file name to show, the message must say "standard input" and not "-".
    ToolRun run = RunTool({"decode", "-", dir / "out.ppm"}, pipe);
    EXPECT_EQ(run.status, kBadInput);
    EXPECT_EQ(run.err, "linejpeg: standard input" + tail);
}

// Strings that contain zero bytes are given with their length: the TIFF header has 8 bytes, and
// the last case is a start-of-image marker with a 4-byte comment segment, after which the file
// ends. All cases share one exit status; the library's code differs.
INSTANTIATE_TEST_SUITE_P(
    Files, ToolRefusals,
    ::testing::Values(
        RefusalCase{"Empty", {}, "empty file", IffErrBadData},
        RefusalCase{"Png", Text(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)),
                    "PNG image, not JPEG", IffErrBadData},
        RefusalCase{"Gif", Text("GIF89a\x01\x00\x01\x00"), "GIF image, not JPEG", IffErrBadData},
        RefusalCase{"Bmp", MakeBmp(MakeTestImage(3, 2, 3, 1)), "BMP image, not JPEG",
                    IffErrBadData},
        RefusalCase{"Ppm", EncodePnm(MakeTestImage(3, 2, 3, 1)), "PNM image (P6), not JPEG",
                    IffErrBadData},
        RefusalCase{"Tiff", Text(std::string("II*\0\x08\0\0\0", 8)), "TIFF image, not JPEG",
                    IffErrBadData},
        RefusalCase{"Text", Text("this is not a JPEG file at all\n"),
                    "not a JPEG file (no start-of-image marker)", IffErrBadData},
        RefusalCase{"Progressive", Layout(0xC2, {{1}}), "progressive JPEG (SOF2): not supported",
                    IffErrBadData},
        RefusalCase{"ProgressiveBehindMetadata", ProgressiveBehindMetadata(),
                    "progressive JPEG (SOF2): not supported", IffErrBadData},
        RefusalCase{"Lossless", Layout(0xC3, {{1}}), "lossless JPEG (SOF3): not supported",
                    IffErrBadData},
        RefusalCase{"Hierarchical", Layout(0xC5, {{1}}), "hierarchical JPEG (SOF5): not supported",
                    IffErrBadData},
        RefusalCase{"Arithmetic", Layout(0xC9, {{1}}),
                    "arithmetic-coded JPEG (SOF9): not supported", IffErrNotImplemented},
        RefusalCase{"TwelveBit", Layout(0xC1, {{1}}, 12),
                    "12-bit JPEG: not supported (only 8-bit samples)", IffErrBadData},
        RefusalCase{"Cmyk", Layout(0xC0, {{1}, {2}, {3}, {4}}),
                    "CMYK JPEG (4 components): not supported", IffErrBadData},
        RefusalCase{"TwoComponents", Layout(0xC0, {{1}, {2}}),
                    "JPEG with two components: not supported", IffErrInvalid},
        RefusalCase{"Yiq", Layout(0xC0, {{1}, {4}, {5}}, 8, false),
                    "YIQ JPEG (component identifiers 1, 4, 5): not supported", IffErrBadData},
        RefusalCase{"EndsBeforeTheFrame", Text(std::string("\xff\xd8\xff\xfe\x00\x04hi", 8)),
                    "the file ends before its frame header", IffErrBadData}),
    [](const auto& param) { return std::string(param.param.label); });

// A directory is an input that cannot be read, in every command.
TEST(ToolRefusal, DirectoryIsAnUnreadableInput) {
    ScratchDir dir;
    // The same directory is given to all three commands. On Linux a directory can be opened for
    // reading and fails only when it is read, so the tool has to report the problem itself.
    const std::string in = dir / "folder.jpg";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"info", in}, {"decode", in, dir / "out.ppm"}, {"encode", in, dir / "out.jpg"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        ToolRun run = RunTool(args);
        // The status is that of an input that is not there, not that of a file with bad contents.
        EXPECT_EQ(run.status, kNoInput);
        EXPECT_EQ(run.err, "linejpeg: " + in + ": cannot open: Is a directory\n");
    }
}

// ---- pipes ----

ToolStreams PipeIn(const Bytes& data) {
    // Copies the data, so the result stays valid after the caller's bytes are gone. The other
    // streams keep their defaults, and callers may change them afterwards.
    ToolStreams s;
    s.stdinPipe = true;
    s.stdinData.assign(data.begin(), data.end());
    return s;
}

TEST(ToolPipes, EncodeReadsPnmFromAPipeAndWritesToOne) {
    ScratchDir dir;
    const Image rgb = MakeTestImage(37, 29, 3, 11);
    const Image grey = MakeTestImage(20, 9, 1, 3);
    // The RGB image goes in as binary PNM and the grey one as plain text, so both parsers have to
    // work without seeking.
    for (const auto& [image, file] :
         {std::pair{rgb, EncodePnm(rgb)}, std::pair{grey, MakePlainPnm(grey)}}) {
        const Bytes expected = EncodeOrDie(image, 85);
        // The same conversion runs three ways: pipe to file, file to pipe and pipe to pipe. All
        // must give the library's bytes, so how the streams are connected cannot affect the
        // result.
        ToolRun in = RunTool({"encode", "-", dir / "out.jpg", "-q", "85"}, PipeIn(file));
        ASSERT_EQ(in.status, 0) << in.err;
        EXPECT_TRUE(ReadFile(dir / "out.jpg") == expected);
        ASSERT_TRUE(WriteFile(dir / "in.pnm", file));
        ToolStreams outPipe;
        outPipe.stdoutPipe = true;
        ToolRun out = RunTool({"encode", dir / "in.pnm", "-", "-q", "85"}, outPipe);
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_TRUE(Bytes(out.out.begin(), out.out.end()) == expected);
        ToolStreams both = PipeIn(file);
        // With both ends piped, the tool may write before it has read everything; Spawn's separate
        // writer thread keeps the two from waiting for each other.
        both.stdoutPipe = true;
        ToolRun through = RunTool({"encode", "-", "-", "-q", "85"}, both);
        ASSERT_EQ(through.status, 0) << through.err;
        EXPECT_TRUE(Bytes(through.out.begin(), through.out.end()) == expected);
    }
    // A BMP stores its rows bottom-up: it is refused on a pipe, accepted redirected.
    const Bytes bmp = MakeBmp(rgb);
    ToolRun piped = RunTool({"encode", "-", dir / "bmp.jpg"}, PipeIn(bmp));
    EXPECT_EQ(piped.status, kBadInput);
    EXPECT_NE(piped.err.find("standard input: BMP input must be a seekable file"),
              std::string::npos)
        << piped.err;
    ASSERT_TRUE(WriteFile(dir / "in.bmp", bmp));
    ToolStreams redirected;
    // The tool still gets "-" as its input name, but a regular file is behind it, so seeking to
    // the last row works. The decision must depend on the stream and not on the name.
    redirected.stdinFile = dir / "in.bmp";
    ToolRun seekable = RunTool({"encode", "-", dir / "bmp.jpg"}, redirected);
    EXPECT_EQ(seekable.status, 0) << seekable.err;
    EXPECT_TRUE(ReadFile(dir / "bmp.jpg") == EncodeOrDie(rgb));
}

// From a pipe the decoder reads once and cannot seek: --from-line decodes and drops the
// lines before it. Redirected from a file, standard input seeks as a file does.
TEST(ToolPipes, DecodeReadsAPipe) {
    ScratchDir dir;
    const Bytes jpeg = EncodeOrDie(MakeTestImage(40, 23, 3, 5));
    const Image all = LibraryLines(jpeg);
    ASSERT_TRUE(WriteFile(dir / "in.jpg", jpeg));
    ToolStreams redirected;
    redirected.stdinFile = dir / "in.jpg";
    // Both kinds of standard input must give the same lines, though only the redirected file
    // allows the tool to seek to the first wanted line.
    for (const ToolStreams& input : {PipeIn(jpeg), redirected}) {
        SCOPED_TRACE(input.stdinPipe ? "pipe" : "redirected");
        // Each entry holds the options, the first row and the number of rows; the one without
        // options covers all 23 rows.
        for (const auto& [options, from, count] :
             {std::tuple{std::vector<std::string>{}, 0, 23},
              std::tuple{std::vector<std::string>{"--from-line", "5", "--lines", "7"}, 5, 7}}) {
            std::vector<std::string> args = {"decode", "-", dir / "out.ppm"};
            args.insert(args.end(), options.begin(), options.end());
            ToolRun run = RunTool(args, input);
            ASSERT_EQ(run.status, 0) << run.err;
            Image image;
            ASSERT_TRUE(ParsePnm(ReadFile(dir / "out.ppm"), &image));
            ExpectSameImage(image, Rows(all, from, count));
        }
        // Copying the input settings keeps the same standard input, pipe or file, and changes just
        // the output side.
        ToolStreams both = input;
        both.stdoutPipe = true;
        ToolRun through = RunTool({"decode", "-", "-"}, both);
        ASSERT_EQ(through.status, 0) << through.err;
        Image image;
        ASSERT_TRUE(ParsePnm(Bytes(through.out.begin(), through.out.end()), &image));
        ExpectSameImage(image, all);
    }
    // A BMP cannot be written to a pipe, whatever its name.
    ToolStreams outPipe;
    outPipe.stdoutPipe = true;
    // The name is an ordinary path that leads to the pipe, so the tool can find out only by
    // examining what it opened. The status is therefore kOutput, while BMP to "-" is refused as a
    // usage error.
    ToolRun bmp = RunTool({"decode", dir / "in.jpg", "/dev/stdout", "--format", "bmp"}, outPipe);
    EXPECT_EQ(bmp.status, kOutput);
    EXPECT_EQ(bmp.err,
              "linejpeg: /dev/stdout: BMP output needs a seekable file (its rows are stored "
              "bottom-up); this is a pipe: use --format pnm\n");
    // The refusal must come before the header is written, so the reader of the pipe gets no bytes.
    EXPECT_EQ(bmp.out, "");
}

// Binary data never goes to a terminal, whichever command would write it.
TEST(ToolPipes, StandardOutputOnATerminalIsRefused) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "in.jpg", EncodeOrDie(MakeTestImage(8, 8, 3, 1))));
    ASSERT_TRUE(WriteFile(dir / "in.ppm", EncodePnm(MakeTestImage(8, 8, 3, 1))));
    const std::vector<std::vector<std::string>> commands = {
        {"sample", "-"}, {"decode", dir / "in.jpg", "-"}, {"encode", dir / "in.ppm", "-"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        ToolRun run;
        // Leaves at the first command when no terminal is available, since the remaining commands
        // would need one too.
        if (!RunToolOnTerminal(args, &run)) GTEST_SKIP() << "script(1) unavailable";
        EXPECT_EQ(run.status, kUsage);
        // The terminal turns the newline into a carriage return and newline. Equality also shows
        // that no image bytes came through, because both output streams share this terminal.
        EXPECT_EQ(run.out, "linejpeg: refusing to write binary image data to a terminal\r\n");
    }
}

// ---- outputs ----

// A conversion that fails part-way (here: the file-size limit, as a full disk would) or is
// refused leaves the old output as it was and no temporary file.
TEST(ToolOutputs, AFailureKeepsWhatWasThere) {
    ScratchDir dir;
    // The decoded pixels take 96 * 64 * 3 = 18,432 bytes, far above the limit of 4096 used below,
    // so the write fails after some data has been written.
    const Image image = MakeTestImage(96, 64, 3, 4);
    ASSERT_TRUE(WriteFile(dir / "in.ppm", EncodePnm(image)));
    ASSERT_TRUE(WriteFile(dir / "in.jpg", EncodeOrDie(image)));
    Bytes cut = EncodePnm(image);
    // Half the file less its header is just under 32 rows of 288 bytes, so the data ends inside
    // row 31, the row named in the expected message.
    cut.resize(cut.size() / 2);
    struct Case {
        std::vector<std::string> args;
        // Largest file the tool may write, in bytes, or -1 for no change. It is set in the child
        // alone, so the test's own files are not affected.
        long limit;
        int status;
        std::string message;
        Bytes stdinData;  // piped to standard input when not empty
    };
    const Case cases[] = {
        {{"decode", dir / "in.jpg", dir / "out.ppm"},
         4096,
         kOutput,
         "linejpeg: " + (dir / "out.ppm") + ": cannot write: File too large\n",
         {}},
        {{"decode", dir / "in.jpg", dir / "out.bmp"},
         4096,
         kOutput,
         "linejpeg: " + (dir / "out.bmp") + ": cannot write: File too large\n",
         {}},
        {{"encode", dir / "in.ppm", dir / "out.jpg"},
         1000,
         kOutput,
         "linejpeg: " + (dir / "out.jpg") +
             ": cannot write: IffErrWriteFailed (11): the write callback wrote fewer bytes "
             "than asked (File too large)\n",
         {}},
        {{"sample", dir / "out.pgm", "--size", "200x200"},
         4096,
         kOutput,
         "linejpeg: " + (dir / "out.pgm") + ": cannot write: File too large\n",
         {}},
        // From a pipe the size is not known in advance: the input ends half-way through.
        {{"encode", "-", dir / "out.jpg"},
         -1,
         kBadInput,
         "linejpeg: standard input: truncated: pixel data ends in row 31\n",
         cut},
    };
    const Bytes old = Text("the previous output\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // sample has no input file, so its output is the first name after the command; the other
        // commands have theirs second.
        const std::string& out = c.args[0] == "sample" ? c.args[1] : c.args[2];
        // The old contents are written again for each case because several of them share an output
        // name.
        ASSERT_TRUE(WriteFile(out, old));
        ToolStreams limited = c.stdinData.empty() ? ToolStreams{} : PipeIn(c.stdinData);
        limited.fileSizeLimit = c.limit;
        ToolRun run = RunTool(c.args, limited);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.message);
        // The old bytes can survive only if the tool writes elsewhere first and replaces the
        // output once the conversion has succeeded.
        EXPECT_TRUE(ReadFile(out) == old);
        EXPECT_EQ(TempFilesIn(dir.path), 0);
    }
}

struct SignalCase {
    const char* label;
    // Selects the command: true runs decode on a JPEG, false runs encode on a PPM.
    bool decode;
    // Sent to the tool, and also the signal that its end must be reported with.
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolInterrupted : public ::testing::TestWithParam<SignalCase> {};

// The input is a named pipe that delivers half the image and then waits: the signal comes
// while the temporary file is being written.
TEST_P(ToolInterrupted, KeepsTheOldOutputAndLeavesNoPartialFile) {
    const SignalCase& c = GetParam();
    ScratchDir dir;
    const Image image = MakeTestImage(256, 256, 3, 6);
    const Bytes input = c.decode ? EncodeOrDie(image, 95) : EncodePnm(image);
    const std::string fifo = dir / "in.fifo";
    const std::string out = dir / (c.decode ? "out.ppm" : "out.jpg");
    const Bytes old = Text("the previous output\n");
    ASSERT_TRUE(WriteFile(out, old));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The tool has to be started before the pipe is opened below: opening a named pipe for writing
    // blocks until another process opens it for reading.
    const int pid = StartTool({c.decode ? "decode" : "encode", fifo, out});
    ASSERT_GT(pid, 0);
    // If the tool ended early, writing to the pipe would otherwise kill the test program itself
    // instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const size_t half = input.size() / 2;
    // A blocking write returns when all the bytes are handed over. For encode, half is about 98
    // KB, more than a pipe holds by default on Linux, so a full count also shows that the tool is
    // reading.
    ASSERT_EQ(write(fd, input.data(), half), static_cast<ssize_t>(half));
    // Waits up to 1000 times 10 ms, about ten seconds, for the temporary file. A signal sent
    // before it exists would not test its removal.
    for (int i = 0; i < 1000 && TempFilesIn(dir.path) == 0; ++i) usleep(10000);
    EXPECT_EQ(TempFilesIn(dir.path), 1) << "the tool did not start writing";
    // The pipe is still open at this point. Closing it first would give the tool an end of file,
    // and it could then stop for truncated input before the signal arrives.
    ASSERT_EQ(kill(pid, c.signal), 0);
    close(fd);
    // From here on the name hides the signal function, so the call that ignores SIGPIPE has to
    // stay above.
    int signal = 0;
    // WaitTool gives -1 for a process that did not exit by itself; a tool that caught the signal
    // and returned a status would fail here.
    EXPECT_EQ(WaitTool(pid, &signal), -1);
    EXPECT_EQ(signal, c.signal) << "the tool ends by the signal it received";
    EXPECT_TRUE(ReadFile(out) == old);
    EXPECT_EQ(TempFilesIn(dir.path), 0);
}

// Each command is tried with both signals because reading a PPM and decoding a JPEG wait for input
// in different code.
INSTANTIATE_TEST_SUITE_P(Signals, ToolInterrupted,
                         ::testing::Values(SignalCase{"EncodeSigint", false, SIGINT},
                                           SignalCase{"EncodeSigterm", false, SIGTERM},
                                           SignalCase{"DecodeSigint", true, SIGINT},
                                           SignalCase{"DecodeSigterm", true, SIGTERM}),
                         [](const auto& param) { return std::string(param.param.label); });

// An output that is a symbolic link replaces the file it points to (even one that does not
// exist yet); the link stays, and a replaced file keeps its permissions.
TEST(ToolOutputs, ASymlinkReplacesItsTarget) {
    ScratchDir dir;
    const Image image = MakeTestImage(16, 16, 3, 2);
    ASSERT_TRUE(WriteFile(dir / "in.ppm", EncodePnm(image)));
    ASSERT_TRUE(WriteFile(dir / "real.jpg", Text("old")));
    // 0640 differs from what a new file gets under the common umask of 022, so permissions that
    // were kept can be told from fresh ones.
    ASSERT_EQ(chmod((dir / "real.jpg").c_str(), 0640), 0);
    // The link's target is a relative name, which is resolved in the link's directory. The test
    // runs elsewhere, so a tool that used the bare target would write to the wrong place.
    ASSERT_EQ(symlink("real.jpg", (dir / "link.jpg").c_str()), 0);
    ASSERT_EQ(symlink("new.jpg", (dir / "dangling.jpg").c_str()), 0);
    const Bytes expected = EncodeOrDie(image);
    for (const char* link : {"link.jpg", "dangling.jpg"}) {
        SCOPED_TRACE(link);
        ToolRun run = RunTool({"encode", dir / "in.ppm", dir / link});
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat st;
        // lstat examines the link itself; stat would follow it and report a regular file even if
        // the link had been kept.
        ASSERT_EQ(lstat((dir / link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // Reading goes through the link, so this proves that the new bytes reached the target.
        EXPECT_TRUE(ReadFile(dir / link) == expected);
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "real.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // The dangling link's target now exists. With a umask of 022 its expected permissions are 0666
    // without 022, which is 0644.
    ASSERT_EQ(stat((dir / "new.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "a new file gets the usual permissions";
    EXPECT_EQ(TempFilesIn(dir.path), 0);
}

// ---- command line ----

// "--" ends the options, so names that begin with "-" can be given; the neighbouring tools'
// spellings are accepted.
TEST(ToolCommandLine, DoubleDashAndAliases) {
    ScratchDir dir;
    const Image image = MakeTestImage(16, 16, 3, 2);
    ASSERT_TRUE(WriteFile(dir / "-in.ppm", EncodePnm(image)));
    ToolStreams here;
    // Running in the scratch directory allows bare names that begin with "-"; a full path would
    // begin with "/" and prove nothing.
    here.cwd = dir.path;
    ToolRun run = RunTool({"encode", "--quality", "70", "--", "-in.ppm", "-out.jpg"}, here);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(dir / "-out.jpg") == EncodeOrDie(image, 70));
    ToolRun without = RunTool({"encode", "-in.ppm", "-out.jpg"}, here);
    EXPECT_EQ(without.status, kUsage);
    // Only the start is compared, since the usage help follows the message for a syntax error.
    EXPECT_EQ(without.err.rfind("linejpeg: unknown option -in.ppm\n", 0), 0u) << without.err;

    ASSERT_EQ(RunTool({"sample", dir / "grey.pgm", "--grey"}).status, 0);
    ASSERT_EQ(RunTool({"sample", dir / "gray.pgm", "--gray"}).status, 0);
    // Identical files show that both spellings select the same thing, and the P5 check below that
    // the option was applied and not merely accepted.
    EXPECT_TRUE(ReadFile(dir / "grey.pgm") == ReadFile(dir / "gray.pgm"));
    EXPECT_EQ(ReadText(dir / "gray.pgm").substr(0, 2), "P5");
}

TEST(ToolHelp, EveryCommandHasHelpAndTheVersionIsPrinted) {
    // Help may follow the command in long or short form. "encode x --help" lacks an output name,
    // so help must be handled before the arguments are counted.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--help"}, "Usage: linejpeg COMMAND"},
        {{"info", "--help"}, "Usage: linejpeg info [--json] FILE.jpg..."},
        {{"decode", "-h"}, "Usage: linejpeg decode IN.jpg OUT"},
        {{"encode", "x", "--help"}, "Usage: linejpeg encode IN OUT.jpg"},
        {{"sample", "--help"}, "Usage: linejpeg sample OUT"},
    };
    for (const auto& [args, usage] : cases) {
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 0);
        // Help that was asked for goes to standard output with status 0, unlike the help after a
        // syntax error. Only its first words are fixed here.
        EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
    // decode's help no longer offers BMP for a pipe.
    EXPECT_NE(RunTool({"decode", "--help"}).out.find("BMP needs a seekable file: not a pipe"),
              std::string::npos);
    for (const char* flag : {"--version", "-V"}) {
        ToolRun version = RunTool({flag});
        EXPECT_EQ(version.status, 0);
        // The version macro is a string literal that the compiler joins with its neighbours, so
        // the tool must have been built with the same version as the test.
        EXPECT_EQ(version.out, "linejpeg " LINEJPEG_VERSION_STRING "\n");
    }
}

// ---- progress and memory ----

class ToolBigImage : public ::testing::Test {
  protected:
    // A 2100 x 2000 grey image (4.2 megapixels) as PGM and JPEG.
    void SetUp() override {
        // Runs before each test in the class, so each one has its own big files. A failed ASSERT
        // here keeps the test body from running.
        ToolRun sample = RunTool({"sample", dir_ / "big.pgm", "--grey", "--size", "2100x2000"});
        ASSERT_EQ(sample.status, 0) << sample.err;
        ToolRun encode = RunTool({"encode", dir_ / "big.pgm", dir_ / "big.jpg"});
        ASSERT_EQ(encode.status, 0) << encode.err;
        EXPECT_EQ(encode.err, "") << "no progress bar when standard error is a file";
    }
    // An ordinary member, not a static one: the directory and its large files go away with each
    // test.
    ScratchDir dir_;
};

TEST_F(ToolBigImage, NoProgressBarWhenStandardErrorIsNotATerminal) {
    // SetUp has already checked encode; this covers decode, again with standard error captured in
    // a file.
    ToolRun run = RunTool({"decode", dir_ / "big.jpg", dir_ / "big.bmp"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

TEST_F(ToolBigImage, ProgressBarOnATerminalForBigImagesOnly) {
    ToolRun big;
    // A false result means that no terminal could be had, which says nothing about the tool, so
    // the test is skipped.
    if (!RunToolOnTerminal({"decode", dir_ / "big.jpg", dir_ / "big.ppm"}, &big)) {
        GTEST_SKIP() << "script(1) unavailable";
    }
    EXPECT_EQ(big.status, 0) << big.out;
    // On a terminal the bar arrives in out and not in err, because script returns all terminal
    // output through its own standard output.
    EXPECT_NE(big.out.find("decoding ["), std::string::npos) << big.out;
    EXPECT_NE(big.out.find("100%"), std::string::npos) << big.out;

    ToolRun small;
    ASSERT_TRUE(WriteFile(dir_ / "small.jpg", EncodeOrDie(MakeTestImage(64, 64, 3, 1))));
    // No skip is needed this time: the terminal worked a moment ago, so a failure now is a real
    // one.
    ASSERT_TRUE(RunToolOnTerminal({"decode", dir_ / "small.jpg", dir_ / "small.ppm"}, &small));
    EXPECT_EQ(small.status, 0) << small.out;
    // The opening bracket is part of the bar, so its absence shows that no bar was drawn for 64 x
    // 64 pixels.
    EXPECT_EQ(small.out.find('['), std::string::npos) << small.out;
}

// Decoding or encoding 48 megabytes of pixels takes no more memory than a small image:
// lines stream through, the image is never held.
TEST(ToolStreaming, MemoryDoesNotGrowWithTheImage) {
    ScratchDir dir;
    // 8000 x 6000 grey pixels are 48 million bytes, about 46,900 kB, nearly six times the
    // allowance checked at the end.
    ASSERT_EQ(RunTool({"sample", dir / "big.pgm", "--grey", "--size", "8000x6000"}).status, 0);
    // The small image measures what the process needs in any case, such as code, libraries and
    // fixed buffers.
    ASSERT_EQ(RunTool({"sample", dir / "small.pgm", "--grey", "--size", "64x64"}).status, 0);
    // Peak memory in kilobytes, keyed by image and command, for example "big encode".
    std::map<std::string, long> rss;
    for (const char* name : {"big", "small"}) {
        const std::string base = dir / name;
        ToolRun encode = RunTool({"encode", base + ".pgm", base + ".jpg"});
        ASSERT_EQ(encode.status, 0) << encode.err;
        // BMP is the demanding output here: its last row comes first in the file, so a tool that
        // gathered the rows before writing them would show it in this figure.
        ToolRun decode = RunTool({"decode", base + ".jpg", base + ".bmp"});
        ASSERT_EQ(decode.status, 0) << decode.err;
        rss[std::string(name) + " encode"] = encode.maxRssKb;
        rss[std::string(name) + " decode"] = decode.maxRssKb;
    }
    // The difference is what counts, because the absolute values depend on the platform. The
    // allowance of 8192 kB absorbs variation between runs but is far too small for a whole image.
    EXPECT_LT(rss["big encode"] - rss["small encode"], 8 * 1024) << "kB";
    EXPECT_LT(rss["big decode"] - rss["small decode"], 8 * 1024) << "kB";
}

}  // namespace
}  // namespace linejpeg::test
