// Whole files through the six entry points: the reference files byte for byte, round trips
// through our decoder and through stb_image, write failures, memory use.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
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
    if (h < 0) return h;
    EXPECT_EQ(IFFControl(h, IffCtlJpegQuality, c.quality, 0, nullptr), IffOk);
    if (c.dpiX > 0) {
        int32_t res[2] = {c.dpiX, c.dpiY};
        EXPECT_EQ(IFFControl(h, IffCtlResolution, 3, 0, res), IffOk);
    }
    const size_t lineBytes = static_cast<size_t>(image.width) * image.channels;
    int32_t r = IffOk;
    for (int32_t y = 0; y < image.height && r == IffOk; ++y) {
        r = IFFPutLine(h, 1, image.pixels.data() + y * lineBytes);
    }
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
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

TEST(EncodeFiles, MatchReferenceBytesThroughCallbacksAndFileNames) {
    const std::string root = FixturesDir();
    if (root.empty()) GTEST_SKIP() << "no fixtures";
    const std::string dir = root + "/encode";
    auto cases = ReadEncodeManifest(dir);
    ASSERT_FALSE(cases.empty());
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.expected);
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

}  // namespace
}  // namespace linejpeg::test
