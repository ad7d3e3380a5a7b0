// The marker reader: which files open, with which code, and what the headers set.
#include <gtest/gtest.h>

#include <string>

#include "support/decode_support.h"
#include "support/jpeg_builder.h"
#include "support/test_io.h"

namespace linejpeg::test {
namespace {

// Two 8 x 8 blocks side by side, the base that the grey cases alter one field at a time.
// OpenResult reads into a buffer of 3 * 16 bytes, so a wider layout here needs a larger buffer
// there.
JpegLayout GreyLayout() {
    JpegLayout s;
    s.width = 16;
    s.height = 8;
    s.components = {{1, 1, 1}};
    return s;
}

// 16 x 16 with 2 x 2 luma is exactly one MCU: four luma blocks and one block for each chroma
// component. Luma uses table set 0 and chroma set 1, which TablesAndRestartInterval relies on. The
// identifiers are parameters so that a frame with a repeated one can be built.
JpegLayout ColorLayout(int id0 = 1, int id1 = 2, int id2 = 3) {
    JpegLayout s;
    s.width = 16;
    s.height = 16;
    s.components = {{id0, 2, 2, 0, 0}, {id1, 1, 1, 1, 1}, {id2, 1, 1, 1, 1}};
    return s;
}

// Offset of the first marker 0xFF code (a segment boundary in the header part of the file).
size_t FindMarker(const Bytes& b, int code) {
    // Starts at 2 to step over SOI. It compares raw byte pairs and does not follow segment
    // lengths, so a payload that holds 0xFF and the code would match before the real marker.
    for (size_t i = 2; i + 1 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == code) return i;
    }
    // Not found gives the file size, which makes InsertBefore append at the end.
    return b.size();
}

// Works on a copy, so one base file serves many cases. The position decides the result when a
// table is defined twice: extra bytes must follow the builder's own segment to override it, and
// are overridden themselves if they come before it.
Bytes InsertBefore(Bytes b, int code, const Bytes& extra) {
    b.insert(b.begin() + static_cast<ptrdiff_t>(FindMarker(b, code)), extra.begin(), extra.end());
    return b;
}

Bytes Segment(int code, const Bytes& payload) {
    Bytes out;
    AppendSegment(out, code, payload);
    return out;
}

// Reduces a run to one number: a handle may be any non-negative value, so success becomes 0, while
// a failed open returns its negative code unchanged. A file that opens must also deliver its first
// line and close with IffOk, although the remaining lines are not read.
int32_t OpenResult(const Bytes& bytes) {
    MemoryFile file(bytes);
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    if (h >= 0) {
        // Room for one line of 16 RGB pixels; a grey line fills the first 16 bytes.
        uint8_t line[3 * 16];
        EXPECT_EQ(IFFGetLine(h, 1, line), IffOk);
        EXPECT_EQ(IFFClose(h), IffOk);
        return 0;
    }
    return h;
}

struct OpenCase {
    const char* name;
    Bytes bytes;
    int32_t open;  // 0 or the negated code
};

// The index is not checked, so `at` must lie inside the file; the not-found result of FindMarker
// would be one past the end.
Bytes WithByteAt(Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

std::vector<OpenCase> OpenCases() {
    const Bytes grey = BuildJpeg(GreyLayout()).bytes;
    const Bytes color = BuildJpeg(ColorLayout()).bytes;
    // From here +1 is the marker code, +2 and +3 the length, +4 the precision and +5 the high byte
    // of the height. Cutting the file at sof + 6 therefore splits the height field.
    const size_t sof = FindMarker(grey, 0xC0);
    // From here +3 is the low length byte (12 for three components), +4 the component count, +5
    // the first component's identifier and +7 the second's.
    const size_t sos = FindMarker(color, 0xDA);
    std::vector<OpenCase> cases = {
        {"valid grey", grey, 0},
        {"empty file", {}, -IffErrBadData},
        {"no SOI", Bytes(grey.begin() + 2, grey.end()), -IffErrBadData},
        {"progressive SOF2", WithByteAt(grey, sof + 1, 0xC2), -IffErrBadData},
        {"lossless SOF3", WithByteAt(grey, sof + 1, 0xC3), -IffErrBadData},
        {"arithmetic SOF9", WithByteAt(grey, sof + 1, 0xC9), -IffErrNotImplemented},
        {"extended SOF1", WithByteAt(grey, sof + 1, 0xC1), 0},
        {"frame length inconsistent with its components",
         WithByteAt(grey, sof + 3, static_cast<uint8_t>(grey[sof + 3] + 1)), -IffErrBadData},
        {"APP0 JFIF major version 2",
         InsertBefore(grey, 0xDB, Segment(0xE0, {'J', 'F', 'I', 'F', 0, 2, 0, 0, 0, 1, 0, 1, 0, 0})),
         -IffErrBadData},
        {"APP0 other than JFIF",
         InsertBefore(grey, 0xDB, Segment(0xE0, {'J', 'F', 'X', 'X', 0, 2, 0, 0, 0, 1, 0, 1, 0, 0})),
         0},
        {"DHT counts totalling 257",
         InsertBefore(grey, 0xDB, [] {
             // Table number 2, then sixteen counts: 255 codes of 9 bits and 2 of 10 bits. One
             // count byte cannot exceed 255, so the total of 257 needs two of them.
             Bytes p = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0, 0, 0, 0};
             // The 257 symbols are really present, so the segment length agrees with the counts
             // and the total above 256 is the one thing left to reject.
             p.resize(p.size() + 257, 0);
             return Segment(0xC4, p);
         }()),
         -IffErrBadData},
        {"DHT table number 4",
         InsertBefore(grey, 0xDB, Segment(0xC4, {0x04, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 7})),
         -IffErrBadData},
        {"over-full DHT table that no scan uses",
         InsertBefore(grey, 0xDB, Segment(0xC4, {0x03, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 1, 2, 3})),
         0},
        {"over-full DHT table used by the scan",
         InsertBefore(grey, 0xDA, Segment(0xC4, {0x00, 3, 0, 0, 0, 0, 0, 0, 0,
                                                                      0, 0, 0, 0, 0, 0, 0, 0, 1,
                                                                      2, 3})),
         -IffErrBadData},
        {"DQT table number 4",
         InsertBefore(grey, 0xC0, [] {
             // One selector byte and 64 entries of 8 bits, a well-formed table apart from its
             // number.
             Bytes p(65, 1);
             p[0] = 0x04;
             return Segment(0xDB, p);
         }()),
         -IffErrBadData},
        {"DAC lower 1 upper 2", InsertBefore(grey, 0xC0, Segment(0xCC, {3, 0x21})), 0},
        {"DAC lower above upper", InsertBefore(grey, 0xC0, Segment(0xCC, {3, 0x12})),
         -IffErrBadData},
        {"DAC index 32", InsertBefore(grey, 0xC0, Segment(0xCC, {32, 0x05})), -IffErrBadData},
        {"DRI length 5", InsertBefore(grey, 0xDA, Segment(0xDD, {0, 0, 0})), -IffErrBadData},
        {"DRI 0 leaves restarts off", InsertBefore(grey, 0xDA, Segment(0xDD, {0, 0})), 0},
        {"fill bytes, stray bytes and 0xFF 0x00 between segments",
         InsertBefore(grey, 0xC0, {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xFF, 0xFF}), 0},
        {"TEM and RST markers between segments", InsertBefore(grey, 0xC0, {0xFF, 0x01, 0xFF, 0xD3}),
         0},
        {"APP1, APP15, COM, DNL, DHP, EXP skipped",
         InsertBefore(grey, 0xC0, [] {
             Bytes b;
             for (int code : {0xE1, 0xEF, 0xFE, 0xDC, 0xDE, 0xDF}) {
                 // The payload imitates EOI and SOS, so a reader that searched for the next marker
                 // instead of skipping by length would stop inside the segment.
                 AppendSegment(b, code, {0xFF, 0xD9, 0xFF, 0xDA});  // marker-like payload
             }
             return b;
         }()),
         0},
        {"SOS length 13 for 3 components", WithByteAt(color, sos + 3, 13), -IffErrBadData},
        {"SOS with 5 components", WithByteAt(color, sos + 4, 5), -IffErrBadData},
        {"SOS naming an unknown component", WithByteAt(color, sos + 5, 9), -IffErrBadData},
        {"SOS naming a component twice", WithByteAt(color, sos + 7, color[sos + 5]),
         -IffErrBadData},
        {"frame with two components of one identifier",
         BuildJpeg(ColorLayout(1, 2, 2)).bytes, -IffErrBadData},
        {"EOI right after the frame header",
         [&] {
             // In the builder's files the first DHT follows the frame header, so cutting there
             // keeps SOI, the quantisation table and the frame but no scan.
             Bytes b(grey.begin(), grey.begin() + static_cast<ptrdiff_t>(FindMarker(grey, 0xC4)));
             b.insert(b.end(), {0xFF, 0xD9});
             return b;
         }(),
         -IffErrBadData},
        {"file ending after the frame header",
         Bytes(grey.begin(), grey.begin() + static_cast<ptrdiff_t>(FindMarker(grey, 0xC4))),
         -IffErrBadData},
        {"file ending inside the frame header",
         Bytes(grey.begin(), grey.begin() + static_cast<ptrdiff_t>(sof + 6)), -IffErrBadData},
    };
    return cases;
}

TEST(MarkerReader, OpenOutcomes) {
    // Each case runs even after another has failed, and the trace names the one at fault.
    for (const OpenCase& c : OpenCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenResult(c.bytes), c.open);
    }
}

TEST(MarkerReader, JfifDensitiesAndColorSpace) {
    JpegLayout s = ColorLayout();
    s.densityUnit = 1;
    s.xDensity = 72;
    s.yDensity = 72;
    DecoderHarness h(BuildJpeg(s).bytes);
    ASSERT_EQ(h.Open(), IffOk);
    EXPECT_EQ(h.state().densityUnit, 1);
    EXPECT_EQ(h.state().xDensity, 72);
    EXPECT_EQ(h.state().yDensity, 72);
    EXPECT_EQ(h.state().jpegColorSpace, ColorYCbCr);
    EXPECT_EQ(h.state().outColorSpace, ColorRgb);
}

TEST(MarkerReader, ColorSpaceFromComponents) {
    struct Case {
        const char* name;
        bool jfif;
        std::vector<BuildComponent> comps;
        ColorSpace expected;
    };
    // With three components and no JFIF header the identifiers decide; the header overrides them,
    // as 1 4 5 shows by changing from YIQ to YCbCr. With one, two or four components the expected
    // value follows from the count.
    const Case cases[] = {
        {"ids 1 2 3", false, {{1}, {2}, {3}}, ColorYCbCr},
        {"ids 1 4 5", false, {{1}, {4}, {5}}, ColorYiq},
        {"ids 1 4 5 with JFIF", true, {{1}, {4}, {5}}, ColorYCbCr},
        {"ids 0 1 2", false, {{0}, {1}, {2}}, ColorYCbCr},
        {"four components", false, {{1}, {2}, {3}, {4}}, ColorCmyk},
        {"one component with JFIF", true, {{1}}, ColorGray},
        {"two components with JFIF", true, {{1}, {2}}, ColorUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegLayout s = GreyLayout();
        s.jfif = c.jfif;
        s.components = c.comps;
        DecoderHarness h(BuildJpeg(s).bytes);
        (void)h.Open();  // YIQ, CMYK and two components are refused later, at setup
        // The colour space is already set when setup refuses the frame, so it can be checked after
        // a failed open.
        EXPECT_EQ(h.state().jpegColorSpace, c.expected);
    }
}

TEST(MarkerReader, TablesAndRestartInterval) {
    // One DHT segment carrying DC 0, AC 0, DC 1, AC 1 (the builder writes exactly that), a
    // 16-bit DQT table, DAC values and a restart interval.
    JpegLayout s = ColorLayout();
    // 300 does not fit in 8 bits, which is what calls for the 16-bit table.
    s.quantValue = 300;
    s.restartInterval = 3;
    // DAC pairs: index 3 is DC table 3, where 0x21 means upper 2 and lower 1; index 17 is AC table
    // 17 - 16 = 1 with threshold 9.
    const Bytes bytes = InsertBefore(BuildJpeg(s).bytes, 0xC0, Segment(0xCC, {3, 0x21, 17, 9}));
    DecoderHarness h(bytes);
    ASSERT_EQ(h.Open(), IffOk);
    const DecompressState& d = h.state();
    for (int t = 0; t < 2; ++t) {
        ASSERT_NE(d.dcTables[t], nullptr);
        ASSERT_NE(d.acTables[t], nullptr);
        ASSERT_NE(d.quantTables[t], nullptr);
        EXPECT_EQ(d.quantTables[t]->values[0], 300);
        EXPECT_EQ(d.quantTables[t]->values[63], 300);
    }
    // A table number that no segment defines keeps a null pointer.
    EXPECT_EQ(d.dcTables[2], nullptr);
    // bits is indexed by code length, so this is the count of 16-bit codes: 125 in the standard
    // luma AC table.
    EXPECT_EQ(d.acTables[0]->bits[16], 0x7D);
    EXPECT_EQ(d.acTables[0]->huffval[3], 0x00);  // EOB, the fourth symbol of the luma list
    // The chroma list starts with EOB where the luma list has it fourth, so the two checks
    // together show that the AC tables were not swapped.
    EXPECT_EQ(d.acTables[1]->huffval[0], 0x00);
    EXPECT_EQ(d.arithDcLower[3], 1);
    EXPECT_EQ(d.arithDcUpper[3], 2);
    EXPECT_EQ(d.arithAcThreshold[1], 9);
    // Entries that the DAC segment does not mention keep their defaults, upper 1 and threshold 5.
    EXPECT_EQ(d.arithDcUpper[0], 1);
    EXPECT_EQ(d.arithAcThreshold[0], 5);
    EXPECT_EQ(d.restartInterval, 3);
    EXPECT_EQ(d.compsInScan, 3);
    // The scan refers to the frame's own component entries by address, not to copies.
    EXPECT_EQ(d.scanComponents[1], &d.components[1]);
    EXPECT_EQ(d.components[1].dcSelector, 1);
    EXPECT_EQ(d.components[0].hSampling, 2);
    EXPECT_EQ(d.components[2].quantSelector, 1);
}

TEST(MarkerReader, TableDefinedAgainIsReplaced) {
    // A second DQT for table 0 before the frame replaces the builder's table in place.
    Bytes p(65, 7);
    // Inserted before SOF, this lands after the builder's own DQT. The selector byte 0x00 means
    // 8-bit entries for table 0, and the other 64 bytes are the entries, all 7, so the order in
    // which they are stored does not affect the check.
    p[0] = 0x00;
    const Bytes bytes = InsertBefore(BuildJpeg(GreyLayout()).bytes, 0xC0, Segment(0xDB, p));
    DecoderHarness h(bytes);
    ASSERT_EQ(h.Open(), IffOk);
    EXPECT_EQ(h.state().quantTables[0]->values[5], 7);
}

}  // namespace
}  // namespace linejpeg::test
