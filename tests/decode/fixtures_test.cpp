// The decode fixtures: every file opens with its listed result, fills ImageInfo,
// answers the resolution query, delivers exactly the expected lines and ends with the
// listed result. Each file is checked completely, so one run reports every mismatch.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cpu_levels.h"
#include "support/test_io.h"

#if defined(LINEJPEG_HAVE_STB)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include "stb_image.h"
#endif

namespace linejpeg::test {
namespace {

struct FixtureRow {
    std::string file;
    int32_t open = 0;
    int32_t width = 0, height = 0, colorType = 0, lineBytes = 0;
    std::string path;
    int32_t lastResult = 0;
    int32_t resX = 0, resY = 0;
};

std::vector<FixtureRow> ReadManifest(const std::string& dir) {
    std::vector<FixtureRow> rows;
    std::ifstream in(dir + "/manifest.tsv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        if (f.size() < 9) continue;
        FixtureRow r;
        r.file = f[0];
        r.open = std::stoi(f[1]);
        if (r.open == 0) {
            r.width = std::stoi(f[2]);
            r.height = std::stoi(f[3]);
            r.colorType = std::stoi(f[4]);
            r.lineBytes = std::stoi(f[5]);
            r.path = f[6];
            r.lastResult = std::stoi(f[7]);
            sscanf(f[8].c_str(), "%d,%d", &r.resX, &r.resY);
        }
        rows.push_back(r);
    }
    return rows;
}

std::string DecodeDir() {
    return FixturesDir() + "/decode";
}

// Decodes one fixture through the entry points and reports every difference.
void CheckFixture(const std::string& dir, const FixtureRow& row, int* checked) {
    SCOPED_TRACE(row.file);
    MemoryFile file(ReadFile(dir + "/" + row.file));
    ASSERT_FALSE(file.data.empty());
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    ASSERT_EQ(h, row.open);
    if (h < 0) {
        ++*checked;
        return;
    }
    EXPECT_EQ(info[IffInfoWidth], row.width);
    EXPECT_EQ(info[IffInfoHeight], row.height);
    EXPECT_EQ(info[IffInfoColorType], row.colorType);
    EXPECT_EQ(info[IffInfoBitsPerSample], 8);
    EXPECT_EQ(info[IffInfoFormatCode], 1);
    int16_t lineBytes = 0;
    EXPECT_EQ(IFFControl(h, IffCtlGetLineBytes, 0, 0, &lineBytes), IffOk);
    EXPECT_EQ(lineBytes, row.lineBytes);
    int32_t res[2] = {-1, -1};
    EXPECT_EQ(IFFControl(h, IffCtlResolution, 3, 0, res), IffOk);
    EXPECT_EQ(res[0], row.resX);
    EXPECT_EQ(res[1], row.resY);

    std::vector<uint8_t> lines(static_cast<size_t>(row.lineBytes) * row.height);
    EXPECT_EQ(IFFGetLine(h, static_cast<uint32_t>(row.height), lines.data()), IffOk);
    int32_t last = -1;
    EXPECT_EQ(IFFControl(h, IffCtlGetError, 0, 0, &last), IffOk);
    EXPECT_EQ(last, row.lastResult);
    EXPECT_EQ(IFFClose(h), row.lastResult);

    Image expected;
    ASSERT_TRUE(
        ReadPnm(dir + "/" + row.file.substr(0, row.file.size() - 4) + ".expected.pnm", &expected));
    ASSERT_EQ(expected.pixels.size(), lines.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == expected.pixels[i]) continue;
        if (mismatches++ < 5) {
            ADD_FAILURE() << "line " << i / row.lineBytes << " byte " << i % row.lineBytes
                          << ": got " << int(lines[i]) << ", expected " << int(expected.pixels[i]);
        }
    }
    EXPECT_EQ(mismatches, 0u);
    ++*checked;
}

// At every CPU level the machine offers: the lines are the same bytes whatever kernels run.
TEST(DecodeFixtures, EveryFileMatchesItsManifestAndExpectedLines) {
    const std::string dir = DecodeDir();
    const std::vector<FixtureRow> rows = ReadManifest(dir);
    ASSERT_FALSE(rows.empty());
    for (const platform::CpuLevel& level : test::OfferedCpuLevels()) {
        SCOPED_TRACE(level.name);
        const test::CpuLevelScope scope(level.mask);
        int checked = 0;
        for (const FixtureRow& row : rows) CheckFixture(dir, row, &checked);
        // Every file, single-scan and multi-scan, must have been checked.
        EXPECT_EQ(checked, static_cast<int>(rows.size()));
    }
}

#if defined(LINEJPEG_HAVE_STB)
// An independent decoder must see nearly the same image: a misreading shared by our code
// and the expected files would not pass this.
TEST(DecodeFixtures, AgreeWithAnIndependentDecoder) {
    const std::string dir = DecodeDir();
    const std::vector<FixtureRow> rows = ReadManifest(dir);
    ASSERT_FALSE(rows.empty());
    for (const FixtureRow& row : rows) {
        if (row.open != 0 || row.lastResult != IffOk) continue;
        SCOPED_TRACE(row.file);
        const Bytes jpeg = ReadFile(dir + "/" + row.file);
        Image ours;
        const int32_t r = DecodeFromMemory(jpeg, &ours);
        ASSERT_EQ(r, IffOk);
        int w = 0, h = 0, n = 0;
        stbi_uc* theirs = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h,
                                                &n, ours.channels);
        ASSERT_NE(theirs, nullptr);
        Image other;
        other.width = w;
        other.height = h;
        other.channels = ours.channels;
        other.pixels.assign(theirs, theirs + static_cast<size_t>(w) * h * ours.channels);
        stbi_image_free(theirs);
        ASSERT_EQ(w, ours.width);
        ASSERT_EQ(h, ours.height);
        const double psnr = Psnr(ours, other);
        EXPECT_GT(psnr, 36.0);  // 4:4:0 chroma, upsampled differently, is the lowest
    }
}
#endif

}  // namespace
}  // namespace linejpeg::test
