// The linejpeg tool run as a user runs it: round trips against the library's own lines and
// bytes, every class of failure with its message and exit status, the progress bar, and
// memory use that does not grow with the image.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A scratch directory for one test, removed with everything in it.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/linejpeg-tool-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
    }
    ~ScratchDir() {
        if (!path.empty()) (void)system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

Bytes EncodeOrDie(const Image& image, int quality = -1, int32_t dpiX = 0, int32_t dpiY = 0) {
    Bytes jpeg;
    EXPECT_EQ(EncodeToMemory(image, quality, &jpeg, dpiX, dpiY), IffOk);
    return jpeg;
}

Image LibraryLines(const Bytes& jpeg, int32_t expectedResult = IffOk) {
    Image image;
    EXPECT_EQ(DecodeFromMemory(jpeg, &image), expectedResult);
    return image;
}

// The rows [from, from + count) of an image.
Image Rows(const Image& image, int32_t from, int32_t count) {
    Image part = image;
    part.height = count;
    const size_t row = static_cast<size_t>(image.width) * image.channels;
    part.pixels.assign(image.pixels.begin() + static_cast<ptrdiff_t>(row * from),
                       image.pixels.begin() + static_cast<ptrdiff_t>(row * (from + count)));
    return part;
}

void ExpectSameImage(const Image& actual, const Image& expected) {
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    ASSERT_EQ(actual.channels, expected.channels);
    EXPECT_TRUE(actual.pixels == expected.pixels) << "pixels differ";
}

// Reads a BMP with stb_image, an independent decoder.
bool ReadBmpWithStb(const std::string& path, int channels, Image* image) {
#if defined(LINEJPEG_HAVE_STB)
    Bytes bytes = ReadFile(path);
    int w = 0, h = 0, n = 0;
    stbi_uc* p =
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, channels);
    if (p == nullptr) return false;
    image->width = w;
    image->height = h;
    image->channels = channels;
    image->pixels.assign(p, p + static_cast<size_t>(w) * h * channels);
    stbi_image_free(p);
    return true;
#else
    (void)path, (void)channels, (void)image;
    return false;
#endif
}

uint32_t Le32At(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool EndsWithBmp(const std::string& name) {
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".bmp") == 0;
}

// ---- decode ----

struct DecodeCase {
    const char* label;
    int channels;
    const char* extension;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolDecodeRoundTrip : public ::testing::TestWithParam<DecodeCase> {};

// 37 pixels make every BMP row need padding (111 and 37 bytes).
TEST_P(ToolDecodeRoundTrip, WritesTheLibrarysLinesExactly) {
    const DecodeCase& c = GetParam();
    ScratchDir dir;
    const Bytes jpeg = EncodeOrDie(MakeTestImage(37, 23, c.channels, 7));
    const Image expected = LibraryLines(jpeg);
    ASSERT_TRUE(WriteFile(dir / "in.jpg", jpeg));
    const std::string out = dir / (std::string("out") + c.extension);

    ToolRun run = RunTool({"decode", dir / "in.jpg", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Image actual;
    if (EndsWithBmp(c.extension)) {
        if (!ReadBmpWithStb(out, c.channels, &actual)) GTEST_SKIP() << "stb_image unavailable";
        const Bytes bmp = ReadFile(out);
        EXPECT_EQ(bmp[28], c.channels == 3 ? 24 : 8);  // bits per pixel
    } else {
        ASSERT_TRUE(ParsePnm(ReadFile(out), &actual));
        EXPECT_EQ(ReadText(out).substr(0, 2), c.channels == 3 ? "P6" : "P5");
    }
    ExpectSameImage(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolDecodeRoundTrip,
                         ::testing::Values(DecodeCase{"GreyPgm", 1, ".pgm"},
                                           DecodeCase{"RgbPpm", 3, ".ppm"},
                                           DecodeCase{"GreyAsPnm", 1, ".PNM"},
                                           DecodeCase{"GreyBmp", 1, ".bmp"},
                                           DecodeCase{"RgbBmp", 3, ".BMP"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The BMP layout of a 3 x 2 image: 54-byte header, 12-byte rows (9 bytes + 3 padding), the
// bottom row first; the JPEG's resolution carried over as pixels per metre.
TEST(ToolDecode, BmpLayoutIsBottomUpWithPaddingAndResolution) {
    ScratchDir dir;
    const Image image = MakeTestImage(3, 2, 3, 3);
    const Bytes jpeg = EncodeOrDie(image, 90, 200, 150);
    const Image lines = LibraryLines(jpeg);
    ASSERT_TRUE(WriteFile(dir / "in.jpg", jpeg));
    ToolRun run = RunTool({"decode", dir / "in.jpg", dir / "out.bmp"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes bmp = ReadFile(dir / "out.bmp");
    ASSERT_EQ(bmp.size(), 78u);
    EXPECT_EQ(Le32At(bmp, 2), 78u);     // file size
    EXPECT_EQ(Le32At(bmp, 10), 54u);    // pixel data offset
    EXPECT_EQ(Le32At(bmp, 22), 2u);     // positive height: bottom-up
    EXPECT_EQ(Le32At(bmp, 34), 24u);    // image bytes
    EXPECT_EQ(Le32At(bmp, 38), 7874u);  // 200 dpi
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
        EXPECT_EQ(bmp[at + 9] | bmp[at + 10] | bmp[at + 11], 0) << "padding";
    }
}

TEST(ToolDecode, FromLineAndLinesSelectTheLibrarysRows) {
    ScratchDir dir;
    const Bytes jpeg = EncodeOrDie(MakeTestImage(40, 23, 3, 5));
    const Image all = LibraryLines(jpeg);
    ASSERT_TRUE(WriteFile(dir / "in.jpg", jpeg));
    struct Range {
        std::vector<std::string> options;
        int32_t from, count;
    };
    const Range ranges[] = {{{"--from-line", "5", "--lines", "7"}, 5, 7},
                            {{"--from-line=20"}, 20, 3},
                            {{"--lines", "100"}, 0, 23},
                            {{"--from-line", "22", "--lines=1"}, 22, 1}};
    for (const Range& r : ranges) {
        for (const char* ext : {".ppm", ".bmp"}) {
            SCOPED_TRACE(r.options[0] + " " + ext);
            const std::string out = dir / (std::string("part") + ext);
            std::vector<std::string> args = {"decode", dir / "in.jpg", out};
            args.insert(args.end(), r.options.begin(), r.options.end());
            ToolRun run = RunTool(args);
            ASSERT_EQ(run.status, 0) << run.err;
            Image part;
            if (std::string(ext) == ".bmp") {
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
        ToolRun run = RunTool({"decode", dir / "in.jpg", "-"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        Image actual;
        ASSERT_TRUE(ParsePnm(Bytes(run.out.begin(), run.out.end()), &actual));
        ExpectSameImage(actual, LibraryLines(jpeg));
    }
}

// A JPEG cut inside its entropy-coded data: every line still comes out as the library
// delivers it, with a warning and its own exit status.
TEST(ToolDecode, TruncatedFileWritesEveryLineAndWarns) {
    ScratchDir dir;
    Bytes jpeg = EncodeOrDie(MakeTestImage(64, 64, 3, 9));
    size_t scan = 0;
    while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) ++scan;
    jpeg.resize(scan + (jpeg.size() - scan) / 3);  // inside the first third of the scan data
    Image lines;
    int32_t last = IffOk;
    ASSERT_EQ(DecodeFromMemory(jpeg, &lines, &last), IffErrDataEnded);
    ASSERT_TRUE(WriteFile(dir / "cut.jpg", jpeg));
    for (const char* ext : {".ppm", ".bmp"}) {
        const std::string out = dir / (std::string("out") + ext);
        ToolRun run = RunTool({"decode", dir / "cut.jpg", out});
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
    ASSERT_FALSE(jpeg.empty());
    size_t at = 0;
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA)) ++at;
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && (jpeg[at + 1] & 0xF8) == 0xD0)) ++at;
    ASSERT_LT(at + 1, jpeg.size()) << "no restart marker";
    jpeg[at + 1] = static_cast<uint8_t>(0xD0 | ((jpeg[at + 1] + 3) & 7));
    // DecodeFromMemory stops at the failing line and leaves the rest of its buffer zero.
    const Image expected = LibraryLines(jpeg, IffErrDataEnded);
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "rst.jpg", jpeg));
    ToolRun run = RunTool({"decode", dir / "rst.jpg", dir / "out.ppm"});
    EXPECT_EQ(run.status, kTruncated);
    EXPECT_NE(run.err.find("could not be decoded and are black"), std::string::npos) << run.err;
    Image actual;
    ASSERT_TRUE(ParsePnm(ReadFile(dir / "out.ppm"), &actual));
    ExpectSameImage(actual, expected);
}

// ---- encode ----

enum class Source { kBinaryPnm, kPlainPnm, kPnm16Bit, kBmp, kBmpTopDown };

struct EncodeCase {
    const char* label;
    int channels;
    Source source;
    std::vector<std::string> options;
    int quality;  // what the library is given for the same image; -1: default
    int32_t dpiX, dpiY;
};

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
    return {};
}

void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolEncodeRoundTrip : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ToolEncodeRoundTrip, WritesTheLibrarysBytesExactly) {
    const EncodeCase& c = GetParam();
    ScratchDir dir;
    const Image image = MakeTestImage(37, 29, c.channels, 11);
    ASSERT_TRUE(WriteFile(dir / "in.img", SourceFile(image, c.source)));
    std::vector<std::string> args = {"encode", dir / "in.img", dir / "out.jpg"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFile(dir / "out.jpg") == EncodeOrDie(image, c.quality, c.dpiX, c.dpiY));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ToolEncodeRoundTrip,
    ::testing::Values(
        EncodeCase{"GreyP5", 1, Source::kBinaryPnm, {}, -1, 0, 0},
        EncodeCase{"RgbP6Quality50", 3, Source::kBinaryPnm, {"--quality", "50"}, 50, 0, 0},
        EncodeCase{"GreyP2Quality1", 1, Source::kPlainPnm, {"--quality=1"}, 1, 0, 0},
        EncodeCase{"RgbP3Dpi", 3, Source::kPlainPnm, {"--dpi", "200,150"}, -1, 200, 150},
        EncodeCase{"Rgb16Bit", 3, Source::kPnm16Bit, {}, -1, 0, 0},
        EncodeCase{"Grey16BitDpiOne", 1, Source::kPnm16Bit, {"--dpi", "96"}, -1, 96, 96},
        EncodeCase{"RgbBmp", 3, Source::kBmp, {"--quality", "100"}, 100, 0, 0},
        EncodeCase{"GreyBmp", 1, Source::kBmp, {}, -1, 0, 0},
        EncodeCase{"RgbBmpTopDown", 3, Source::kBmpTopDown, {}, -1, 0, 0},
        EncodeCase{"GreyBmpTopDown", 1, Source::kBmpTopDown, {"--dpi", "72,72"}, -1, 72, 72}),
    [](const auto& info) { return std::string(info.param.label); });

// A BMP's own resolution goes into the JPEG unless --dpi overrides it; a non-grey palette
// gives an RGB JPEG of the palette's colours.
TEST(ToolEncode, BmpResolutionAndColourPaletteAreHonoured) {
    ScratchDir dir;
    const Image grey = MakeTestImage(16, 9, 1, 4);
    ASSERT_TRUE(WriteFile(dir / "dpi.bmp", MakeBmp(grey, false, 7874)));  // 200 dpi
    ASSERT_EQ(RunTool({"encode", dir / "dpi.bmp", dir / "a.jpg"}).status, 0);
    EXPECT_TRUE(ReadFile(dir / "a.jpg") == EncodeOrDie(grey, -1, 200, 200));
    ASSERT_EQ(RunTool({"encode", dir / "dpi.bmp", dir / "b.jpg", "--dpi", "300,100"}).status, 0);
    EXPECT_TRUE(ReadFile(dir / "b.jpg") == EncodeOrDie(grey, -1, 300, 100));

    // Index i maps to (i, 255 - i, i / 2).
    Bytes bmp = MakeBmp(grey);
    Image rgb = grey;
    rgb.channels = 3;
    rgb.pixels.clear();
    for (int i = 0; i < 256; ++i) {
        bmp[54 + 4 * i] = static_cast<uint8_t>(i / 2);
        bmp[55 + 4 * i] = static_cast<uint8_t>(255 - i);
        bmp[56 + 4 * i] = static_cast<uint8_t>(i);
    }
    for (uint8_t v : grey.pixels) {
        rgb.pixels.insert(rgb.pixels.end(),
                          {v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2)});
    }
    ASSERT_TRUE(WriteFile(dir / "colour.bmp", bmp));
    ASSERT_EQ(RunTool({"encode", dir / "colour.bmp", dir / "c.jpg"}).status, 0);
    EXPECT_TRUE(ReadFile(dir / "c.jpg") == EncodeOrDie(rgb));
}

// Every prefix of a valid input is refused cleanly, and leaves no output behind.
TEST(ToolEncode, EveryTruncatedInputIsRefused) {
    ScratchDir dir;
    const Image image = MakeTestImage(5, 3, 3, 1);
    const Bytes files[] = {EncodePnm(image), MakeBmp(image), MakePlainPnm(image)};
    for (const Bytes& file : files) {
        for (size_t n = 0; n < file.size(); ++n) {
            // A plain file cut after a sample's last digit is still whole up to there: only
            // cuts before the final sample must fail.
            if (file[0] == 'P' && file[1] == '3' && n + 4 > file.size()) break;
            ASSERT_TRUE(WriteFile(dir / "cut.img", Bytes(file.begin(), file.begin() + n)));
            ToolRun run = RunTool({"encode", dir / "cut.img", dir / "out.jpg"});
            ASSERT_EQ(run.status, kBadInput) << "prefix " << n << ": " << run.err;
            ASSERT_FALSE(Exists(dir / "out.jpg")) << "prefix " << n;
        }
    }
}

// ---- failures ----

struct FailureCase {
    const char* label;
    std::vector<std::string> args;  // "{NAME}" is replaced by the path of file NAME
    int status;
    const char* message;  // a part of standard error
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolFailures : public ::testing::TestWithParam<FailureCase> {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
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
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
                jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFF;
                break;
            }
        }
        write("huge.jpg", jpeg);
        text("garbage.jpg", "this is not a JPEG file at all\n");
        // SOI, a frame header (8 x 8, one component) of the given type, a scan header, EOI.
        const std::string frame("\x00\x0b\x08\x00\x08\x00\x08\x01\x01\x11\x00", 11);
        const std::string scan("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\x00\x00\xff\xd9", 14);
        text("progressive.jpg", std::string("\xff\xd8\xff\xc2", 4) + frame + scan);
        text("arithmetic.jpg", std::string("\xff\xd8\xff\xc9", 4) + frame + scan);
        text("notimage.ppm", "hello\n");
        text("p4.pbm", "P4\n8 1\n\x55");
        text("zero-width.ppm", "P6\n0 4\n255\n");
        text("wide.pgm", "P5\n70000 1\n255\n");
        text("maxval0.pgm", std::string("P5\n1 1\n0\n\x00", 10));  // the pixel byte is 0
        text("header.ppm", "P6\n# only a comment\nabc\n");
        text("above-maxval.pgm", "P5\n2 1\n100\n\x10\xC8");
        text("plain-above.pgm", "P2\n2 1\n100\n5 101\n");
        Bytes bmp = MakeBmp(rgb);
        Bytes b32 = bmp;
        b32[28] = 32;
        write("bits32.bmp", b32);
        Bytes rle = bmp;
        rle[30] = 1;
        write("rle.bmp", rle);
        Bytes zero = bmp;
        zero[18] = 0;
        write("zero-width.bmp", zero);
        Bytes core = bmp;
        core[14] = 12;
        write("core.bmp", core);
        Bytes offset = bmp;
        offset[10] = 20;
        write("offset.bmp", offset);
        Bytes grey = MakeBmp(MakeTestImage(4, 2, 1, 1));
        grey[46] = 16;  // a 16-colour palette; pixel values above 15 are outside it
        write("palette.bmp", grey);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string Expand(const std::string& arg) {
        if (arg.size() > 2 && arg.front() == '{' && arg.back() == '}') {
            return *dir_ / arg.substr(1, arg.size() - 2);
        }
        return arg;
    }
    static ScratchDir* dir_;
};

ScratchDir* ToolFailures::dir_ = nullptr;

TEST_P(ToolFailures, GiveAClearMessageAndTheirOwnStatus) {
    const FailureCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a));
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("linejpeg: ", 0), 0u) << run.err;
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
        FailureCase{"InfoTwoFiles",
                    {"info", "{good.jpg}", "{good.jpg}"},
                    kUsage,
                    "info takes one file name"},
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
                    "BMP output is written by seeking"},
        FailureCase{"OverwritesInput",
                    {"encode", "{good.ppm}", "{good.ppm}"},
                    kUsage,
                    "the output would overwrite the input"},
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
                    "IffErrOpenFailed (8): the file could not be opened (No such file"},
        FailureCase{"InfoMissingFile", {"info", "{missing.jpg}"}, kNoInput, "IffErrOpenFailed (8)"},
        FailureCase{"EncodeMissingFile",
                    {"encode", "{missing.ppm}", "{out.jpg}"},
                    kNoInput,
                    "cannot open: No such file or directory"},
        // Refused input.
        FailureCase{"DecodeGarbage",
                    {"decode", "{garbage.jpg}", "{out.ppm}"},
                    kBadInput,
                    "garbage.jpg: cannot read: IffErrBadData (7): malformed or unsupported JPEG "
                    "stream"},
        FailureCase{"InfoGarbage", {"info", "{garbage.jpg}"}, kBadInput, "IffErrBadData (7)"},
        FailureCase{"Progressive",
                    {"decode", "{progressive.jpg}", "{out.ppm}"},
                    kBadInput,
                    "IffErrBadData (7)"},
        FailureCase{
            "Arithmetic", {"info", "{arithmetic.jpg}"}, kBadInput, "IffErrNotImplemented (4)"},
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
                    "cannot create: IffErrOpenFailed (8)"},
        FailureCase{"DecodeDiskFull",
                    {"decode", "{good.jpg}", "/dev/full", "--format", "pnm"},
                    kOutput,
                    "No space left on device"},
        FailureCase{"EncodeDiskFull",
                    {"encode", "{good.ppm}", "/dev/full"},
                    kOutput,
                    "IffErrWriteFailed (11)"},
        FailureCase{"BmpOver4GiB",
                    {"decode", "{huge.jpg}", "{out.bmp}"},
                    kOutput,
                    "exceeds the format's 4 GiB limit"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- info, help, version ----

TEST(ToolInfo, PrintsEveryField) {
    ScratchDir dir;
    struct Case {
        Bytes jpeg;
        std::string expected;
    };
    Bytes huge = EncodeOrDie(MakeTestImage(8, 8, 3, 1));
    for (size_t i = 0; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = huge[i + 6] = huge[i + 7] = huge[i + 8] = 0xFF;
            break;
        }
    }
    const Case cases[] = {
        {EncodeOrDie(MakeTestImage(37, 23, 3, 1), -1, 200, 150),
         "width: 37\nheight: 23\ncolour type: 3 (RGB)\nline bytes: 111\n"
         "resolution: 200 x 150 dpi\ndensity unit: 1 (dots per inch)\n"},
        {EncodeOrDie(MakeTestImage(5, 9, 1, 1)),
         "width: 5\nheight: 9\ncolour type: 1 (grey)\nline bytes: 5\n"
         "resolution: 300 x 300 dpi\n"
         "density unit: 0 (no unit: aspect ratio only, reported with 300 dpi horizontally)\n"},
        // Lines longer than the 16-bit line-size control can report.
        {huge,
         "width: 65535\nheight: 65535\ncolour type: 3 (RGB)\nline bytes: 196605\n"
         "resolution: 300 x 300 dpi\n"
         "density unit: 0 (no unit: aspect ratio only, reported with 300 dpi horizontally)\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(dir / "in.jpg", c.jpeg));
        ToolRun run = RunTool({"info", dir / "in.jpg"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "file: " + (dir / "in.jpg") + "\n" + c.expected);
    }
}

TEST(ToolHelp, EveryCommandHasHelpAndTheVersionIsPrinted) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--help"}, "Usage: linejpeg COMMAND"},
        {{"info", "--help"}, "Usage: linejpeg info FILE.jpg"},
        {{"decode", "-h"}, "Usage: linejpeg decode IN.jpg OUT"},
        {{"encode", "x", "--help"}, "Usage: linejpeg encode IN OUT.jpg"},
        {{"sample", "--help"}, "Usage: linejpeg sample OUT"},
    };
    for (const auto& [args, usage] : cases) {
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
    ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "linejpeg " LINEJPEG_VERSION_STRING "\n");
}

// ---- progress and memory ----

class ToolBigImage : public ::testing::Test {
  protected:
    // A 2100 x 2000 grey image (4.2 megapixels) as PGM and JPEG.
    void SetUp() override {
        ToolRun sample = RunTool({"sample", dir_ / "big.pgm", "--grey", "--size", "2100x2000"});
        ASSERT_EQ(sample.status, 0) << sample.err;
        ToolRun encode = RunTool({"encode", dir_ / "big.pgm", dir_ / "big.jpg"});
        ASSERT_EQ(encode.status, 0) << encode.err;
        EXPECT_EQ(encode.err, "") << "no progress bar when standard error is a file";
    }
    ScratchDir dir_;
};

TEST_F(ToolBigImage, NoProgressBarWhenStandardErrorIsNotATerminal) {
    ToolRun run = RunTool({"decode", dir_ / "big.jpg", dir_ / "big.bmp"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

TEST_F(ToolBigImage, ProgressBarOnATerminalForBigImagesOnly) {
    ToolRun big;
    if (!RunToolOnTerminal({"decode", dir_ / "big.jpg", dir_ / "big.ppm"}, &big)) {
        GTEST_SKIP() << "script(1) unavailable";
    }
    EXPECT_EQ(big.status, 0) << big.out;
    EXPECT_NE(big.out.find("decoding ["), std::string::npos) << big.out;
    EXPECT_NE(big.out.find("100%"), std::string::npos) << big.out;

    ToolRun small;
    ASSERT_TRUE(WriteFile(dir_ / "small.jpg", EncodeOrDie(MakeTestImage(64, 64, 3, 1))));
    ASSERT_TRUE(RunToolOnTerminal({"decode", dir_ / "small.jpg", dir_ / "small.ppm"}, &small));
    EXPECT_EQ(small.status, 0) << small.out;
    EXPECT_EQ(small.out.find('['), std::string::npos) << small.out;
}

// Decoding or encoding 48 megabytes of pixels takes no more memory than a small image:
// lines stream through, the image is never held.
TEST(ToolStreaming, MemoryDoesNotGrowWithTheImage) {
    ScratchDir dir;
    ASSERT_EQ(RunTool({"sample", dir / "big.pgm", "--grey", "--size", "8000x6000"}).status, 0);
    ASSERT_EQ(RunTool({"sample", dir / "small.pgm", "--grey", "--size", "64x64"}).status, 0);
    std::map<std::string, long> rss;
    for (const char* name : {"big", "small"}) {
        const std::string base = dir / name;
        ToolRun encode = RunTool({"encode", base + ".pgm", base + ".jpg"});
        ASSERT_EQ(encode.status, 0) << encode.err;
        ToolRun decode = RunTool({"decode", base + ".jpg", base + ".bmp"});
        ASSERT_EQ(decode.status, 0) << decode.err;
        rss[std::string(name) + " encode"] = encode.maxRssKb;
        rss[std::string(name) + " decode"] = decode.maxRssKb;
    }
    EXPECT_LT(rss["big encode"] - rss["small encode"], 8 * 1024) << "kB";
    EXPECT_LT(rss["big decode"] - rss["small decode"], 8 * 1024) << "kB";
}

}  // namespace
}  // namespace linejpeg::test
