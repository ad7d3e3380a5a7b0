// The marker segments of written files, through the entry points.
#include <gtest/gtest.h>

#include <vector>

#include "support/test_io.h"

namespace linejpeg::test {
namespace {

// The length counts its own two bytes but not the marker, so a payload starts at offset + 4 and
// the next segment at offset + 2 + length.
struct Segment {
    int marker;
    size_t offset;  // of the 0xFF
    int length;     // the length field (0 for SOI)
};

// The segments from SOI up to and including SOS.
std::vector<Segment> HeaderSegments(const Bytes& f) {
    std::vector<Segment> out;
    size_t i = 0;
    while (i + 1 < f.size() && f[i] == 0xFF) {
        const int marker = f[i + 1];
        // SOI has no length field; reading one would take the next marker for a length.
        if (marker == 0xD8) {
            out.push_back({marker, i, 0});
            i += 2;
            continue;
        }
        if (i + 3 >= f.size()) break;
        const int length = f[i + 2] << 8 | f[i + 3];
        out.push_back({marker, i, length});
        if (marker == 0xDA) break;
        i += 2 + static_cast<size_t>(length);
    }
    return out;
}

// A failed encode is recorded but does not end the test here. Leaving both resolutions at 0 means
// that none is given.
Bytes Encode(int32_t width, int32_t height, int channels, int quality, int32_t dpiX = 0,
             int32_t dpiY = 0) {
    Bytes jpeg;
    EXPECT_EQ(EncodeToMemory(MakeTestImage(width, height, channels), quality, &jpeg, dpiX, dpiY),
              IffOk);
    return jpeg;
}

// Comparing the codes as one list checks order and number together, and asserting on it makes the
// fixed indices into the segments valid afterwards.
std::vector<int> Markers(const std::vector<Segment>& s) {
    std::vector<int> m;
    for (const Segment& x : s) m.push_back(x.marker);
    return m;
}

// The range is not checked: from + n must not pass the end of the file.
Bytes Slice(const Bytes& f, size_t from, size_t n) {
    return Bytes(f.begin() + static_cast<long>(from), f.begin() + static_cast<long>(from + n));
}

TEST(MarkerWriter, RgbHeaderAtQuality75) {
    const Bytes f = Encode(300, 20, 3, 75);
    const auto s = HeaderSegments(f);
    ASSERT_EQ(Markers(s),
              (std::vector<int>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
    EXPECT_EQ(s[1].offset, 2u);
    EXPECT_EQ(s[2].offset, 20u);  // after SOI and the 18-byte APP0
    for (int k : {2, 3}) {
        // 2 length bytes, 1 selector byte and 64 entries of 8 bits.
        EXPECT_EQ(s[k].length, 67);
        EXPECT_EQ(f[s[k].offset + 4], k - 2);
    }
    // Entries are in zigzag order. Quality 75 halves the standard luma table: 16, 11, 12, 14
    // become 8, 6, 6, 7.
    EXPECT_EQ(Slice(f, s[2].offset + 5, 8), (Bytes{8, 6, 6, 7, 6, 5, 8, 7}));
    EXPECT_EQ(Slice(f, s[3].offset + 5, 4), (Bytes{9, 9, 9, 12}));
    // SOF0: length 17, precision 8, height 20, width 300, then Y 2x2 table 0, Cb and Cr 1x1
    // table 1.
    EXPECT_EQ(Slice(f, s[4].offset, 19), (Bytes{0xFF, 0xC0, 0, 17, 8, 0, 20, 0x01, 0x2C, 3, 1, 0x22,
                                                0, 2, 0x11, 1, 3, 0x11, 1}));
    // A DC table takes 2 + 1 + 16 + 12 symbols = 31 bytes, an AC table 2 + 1 + 16 + 162 = 181.
    const int dhtLengths[4] = {31, 181, 31, 181};
    const int dhtClasses[4] = {0x00, 0x10, 0x01, 0x11};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s[5 + k].length, dhtLengths[k]);
        EXPECT_EQ(f[s[5 + k].offset + 4], dhtClasses[k]);
    }
    // Length 12 is 6 + 2 * 3. Each component has an identifier and a byte with its DC and AC table
    // numbers; 0, 63, 0 is the full coefficient range of a sequential scan.
    EXPECT_EQ(Slice(f, s[9].offset, 14),
              (Bytes{0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    EXPECT_EQ(Slice(f, f.size() - 2, 2), (Bytes{0xFF, 0xD9}));
}

TEST(MarkerWriter, SixteenBitTablesMakeTheFrameSof1) {
    // Quality 10 multiplies the standard tables by 5, which takes their larger entries beyond 255,
    // so both need 16 bits. Baseline SOF0 allows only 8-bit tables.
    const Bytes f = Encode(16, 16, 3, 10);
    const auto s = HeaderSegments(f);
    ASSERT_GE(s.size(), 5u);
    for (int k : {2, 3}) {
        EXPECT_EQ(s[k].marker, 0xDB);
        EXPECT_EQ(s[k].length, 131);
        // High nibble 1 marks 16-bit entries, low nibble is the table number.
        EXPECT_EQ(f[s[k].offset + 4], 0x10 + k - 2);
    }
    // Each entry is two bytes, high byte first: 16, 11 and 12 times 5.
    EXPECT_EQ(Slice(f, s[2].offset + 5, 6), (Bytes{0, 80, 0, 55, 0, 60}));
    EXPECT_EQ(s[4].marker, 0xC1);
}

TEST(MarkerWriter, GreyHeaderHasOneComponentAndOneTableOfEachKind) {
    // Neither side is a multiple of 8, so the frame header below shows that the true size is
    // written and not the size padded to whole blocks.
    const Bytes f = Encode(17, 9, 1, 75);
    const auto s = HeaderSegments(f);
    ASSERT_EQ(Markers(s), (std::vector<int>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA}));
    EXPECT_EQ(Slice(f, s[3].offset, 13), (Bytes{0xFF, 0xC0, 0, 11, 8, 0, 9, 0, 17, 1, 1, 0x11, 0}));
    EXPECT_EQ(f[s[4].offset + 4], 0x00);
    EXPECT_EQ(f[s[5].offset + 4], 0x10);
    EXPECT_EQ(Slice(f, s[6].offset, 10), (Bytes{0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0}));
}

TEST(MarkerWriter, JfifHeaderCarriesTheResolution) {
    struct Case {
        int32_t x, y;
        Bytes app0;
    };
    // Without a resolution the unit is 0 and the densities are 1 : 1, a plain aspect ratio. 300 is
    // 0x012C, which exposes a wrong byte order, and 200 x 150 exposes swapped axes.
    const Case cases[] = {
        {0, 0, {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}},
        {300,
         300,
         {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 1, 0x01, 0x2C, 0x01, 0x2C, 0, 0}},
        {200, 150, {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 200, 0, 150, 0, 0}},
    };
    for (const Case& c : cases) {
        const Bytes f = Encode(8, 8, 1, 75, c.x, c.y);
        EXPECT_EQ(Slice(f, 2, 18), c.app0) << c.x << "x" << c.y;
    }
}

TEST(MarkerWriter, HandleClosedBeforeAnyLineWritesOnlyEndOfImage) {
    MemoryFile file;
    // A valid 10 x 10 RGB description, so the open succeeds and the missing lines are the only
    // unusual thing.
    int32_t info[IffInfoWords] = {0, 10, 10, IffColorRgb, 8, 1, 0};
    const int32_t h = file.Open(IffModeWrite, info);
    ASSERT_GE(h, 0);
    EXPECT_EQ(IFFClose(h), IffOk);
    // Neither SOI nor any table is present: opening writes no header, and closing adds just the
    // end marker.
    EXPECT_EQ(file.data, (Bytes{0xFF, 0xD9}));
}

}  // namespace
}  // namespace linejpeg::test
