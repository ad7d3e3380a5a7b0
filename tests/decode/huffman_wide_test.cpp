// The wide Huffman decoder (and, file by file, every CPU level's kernels) against the plain
// ones: every line, every line's result and the handle's recorded error identical, on
// valid, restart-coded, large, short-read, truncated and corrupted files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/decode/decoder_steps.h"
#include "platform/cpu_features.h"
#include "support/cpu_levels.h"
#include "support/decode_support.h"
#include "support/jpeg_builder.h"
#include "support/test_io.h"

namespace linejpeg::test {
namespace {

// Everything a host can observe while reading a file line by line.
struct Observed {
    int32_t openResult = 0;
    std::vector<int32_t> lineResults;
    int32_t lastError = 0;
    int32_t closeResult = 0;
    Bytes pixels;
    int reads = 0;

    bool operator==(const Observed&) const = default;
};

Observed DecodeWith(uint32_t cpuMask, const Bytes& jpeg, int32_t maxRead) {
    const CpuLevelScope level(cpuMask);
    MemoryFile file(jpeg);
    file.maxRead = maxRead;
    Observed o;
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    o.openResult = h < 0 ? h : 0;
    if (h < 0) return o;
    const size_t lineBytes = static_cast<size_t>(info[IffInfoWidth]) * info[IffInfoColorType];
    std::vector<uint8_t> line(lineBytes);
    for (int32_t y = 0; y < info[IffInfoHeight]; ++y) {
        std::fill(line.begin(), line.end(), uint8_t{0x5A});
        o.lineResults.push_back(IFFGetLine(h, 1, line.data()));
        o.pixels.insert(o.pixels.end(), line.begin(), line.end());
    }
    (void)IFFControl(h, IffCtlGetError, 0, 0, &o.lastError);
    o.closeResult = IFFClose(h);
    o.reads = file.reads;
    return o;
}

// Every CPU level the machine offers against level 0, the plain decoder.
::testing::AssertionResult SameAsPlain(const Bytes& jpeg, int32_t maxRead = 0) {
    const Observed plain = DecodeWith(0, jpeg, maxRead);
    for (const platform::CpuLevel& level : OfferedCpuLevels()) {
        if (level.mask == 0) continue;
        const Observed fast = DecodeWith(level.mask, jpeg, maxRead);
        if (plain == fast) continue;
        size_t firstLine = 0;
        while (firstLine < plain.lineResults.size() && firstLine < fast.lineResults.size() &&
               plain.lineResults[firstLine] == fast.lineResults[firstLine]) {
            ++firstLine;
        }
        return ::testing::AssertionFailure()
               << level.name << ": open " << plain.openResult << "/" << fast.openResult
               << ", error " << plain.lastError << "/" << fast.lastError << ", close "
               << plain.closeResult << "/" << fast.closeResult << ", reads " << plain.reads << "/"
               << fast.reads << ", first differing line result " << firstLine << ", pixels "
               << (plain.pixels == fast.pixels ? "same" : "differ");
    }
    return ::testing::AssertionSuccess();
}

Bytes Encode(const Image& image, int quality) {
    Bytes jpeg;
    EXPECT_EQ(EncodeToMemory(image, quality, &jpeg), IffOk);
    return jpeg;
}

// Random coefficients, including the largest a baseline file can code, with restart
// intervals of 1, 2 and 3 MCUs, in a frame of the given components.
Built RandomScan(uint32_t seed, int restartInterval, const std::vector<BuildComponent>& components,
                 int extraSize = 0) {
    std::mt19937 rng(seed);
    JpegLayout layout;
    layout.width = 8 + static_cast<int>(rng() % 40) + extraSize;
    layout.height = 8 + static_cast<int>(rng() % 40) + extraSize;
    layout.restartInterval = restartInterval;
    layout.components = components;
    layout.block = [seed](int comp, int by, int bx, int16_t zz[64]) {
        std::mt19937 r(seed * 977u + static_cast<uint32_t>(comp * 131 + by * 17 + bx));
        const auto density = static_cast<uint32_t>(1 + r() % 6);
        zz[0] = static_cast<int16_t>(static_cast<int>(r() % 2001) - 1000);
        for (int k = 1; k < 64; ++k) {
            if (r() % density != 0) continue;
            const int bits = 1 + static_cast<int>(r() % 10);
            zz[k] = static_cast<int16_t>(static_cast<int>(r() % (1u << bits)) - (1 << (bits - 1)));
        }
        if (r() % 5 == 0) zz[63] = 1023;  // the largest AC value of 8-bit data
    };
    return BuildJpeg(layout);
}

// Grey, or 4:2:0.
Built RandomScan(uint32_t seed, int restartInterval, bool chroma, int extraSize = 0) {
    if (chroma) {
        return RandomScan(seed, restartInterval,
                          {{1, 2, 2, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}, extraSize);
    }
    return RandomScan(seed, restartInterval, {{1, 1, 1, 0, 0}}, extraSize);
}

uint32_t LiveBits(uint32_t bits, int32_t count) {
    return count >= 32 ? bits : bits & ((1u << count) - 1);
}

// The plain decoder's whole state besides the coefficients: bytes read, the bit buffer (its
// live bits), predictors, restart count and recorded result.
bool SameDecoderState(DecoderHarness& plain, DecoderHarness& fast) {
    const DecoderWork& wa = plain.work();
    const DecoderWork& wb = fast.work();
    const StreamBuffer& sa = plain.ctx->stream;
    const StreamBuffer& sb = fast.ctx->stream;
    const DecompressState& st = plain.state();
    return sa.position - sa.bufferStart == sb.position - sb.bufferStart && sa.count == sb.count &&
           sa.atEnd == sb.atEnd && wa.inputBitCount == wb.inputBitCount &&
           LiveBits(wa.inputBits, wa.inputBitCount) == LiveBits(wb.inputBits, wb.inputBitCount) &&
           wa.pendingBitCount == wb.pendingBitCount &&
           LiveBits(wa.pendingBits, wa.pendingBitCount) ==
               LiveBits(wb.pendingBits, wb.pendingBitCount) &&
           std::memcmp(st.lastDc, fast.state().lastDc, sizeof st.lastDc) == 0 &&
           st.restartsToGo == fast.state().restartsToGo &&
           st.nextRestartNum == fast.state().nextRestartNum &&
           plain.ctx->lastResult == fast.ctx->lastResult && plain.file.reads == fast.file.reads;
}

::testing::AssertionResult DifferentState(int64_t where, int ra, int rb, DecoderHarness& plain,
                                          DecoderHarness& fast) {
    const StreamBuffer& sa = plain.ctx->stream;
    const StreamBuffer& sb = fast.ctx->stream;
    return ::testing::AssertionFailure()
           << "at " << where << ": result " << ra << "/" << rb << ", offset "
           << (sa.position - sa.bufferStart) << "/" << (sb.position - sb.bufferStart) << ", bits "
           << plain.work().inputBitCount << "+" << plain.work().pendingBitCount << "/"
           << fast.work().inputBitCount << "+" << fast.work().pendingBitCount;
}

// Coefficient rows laid out as the row steps have them: per component of the scan, its MCU
// block rows, each as wide as the MCU row.
struct CoefRows {
    std::vector<std::vector<CoefBlock>> storage;
    std::vector<BlockRow> rows;
    std::vector<BlockArray> components;

    explicit CoefRows(const DecompressState& st) {
        for (int i = 0; i < st.compsInScan; ++i) {
            const ComponentInfo& c = *st.scanComponents[i];
            const int high = st.compsInScan == 1 ? 1 : c.mcuBlocksHigh;
            const int wide = st.compsInScan == 1 ? 1 : c.mcuBlocksWide;
            for (int r = 0; r < high; ++r) {
                storage.emplace_back(static_cast<size_t>(wide) * st.mcusPerRow);
            }
        }
        for (auto& row : storage) rows.push_back(row.data());
        size_t next = 0;
        for (int i = 0; i < st.compsInScan; ++i) {
            const ComponentInfo& c = *st.scanComponents[i];
            components.push_back(&rows[next]);
            next += st.compsInScan == 1 ? 1 : c.mcuBlocksHigh;
        }
    }
    void Clear() {
        for (auto& row : storage) std::fill(row.begin(), row.end(), CoefBlock{});
    }
    bool operator==(const CoefRows& o) const {
        for (size_t r = 0; r < storage.size(); ++r) {
            if (std::memcmp(storage[r].data(), o.storage[r].data(),
                            storage[r].size() * sizeof(CoefBlock)) != 0) {
                return false;
            }
        }
        return true;
    }
};

// The plain decoder MCU by MCU against DecodeHuffmanRowWide, row by row.
::testing::AssertionResult SameStateAfterEveryRow(const Bytes& jpeg, int32_t maxRead) {
    DecoderHarness plain(jpeg);
    DecoderHarness fast(jpeg);
    plain.file.maxRead = maxRead;
    fast.file.maxRead = maxRead;
    if (plain.Open() != IffOk || fast.Open() != IffOk) {
        return ::testing::AssertionFailure() << "open";
    }
    const DecompressState& st = plain.state();
    CoefRows a(st);
    CoefRows b(st);
    for (int32_t row = 0; row < st.mcuRows; ++row) {
        a.Clear();
        b.Clear();
        int ra = IffOk;
        for (int32_t m = 0; m < st.mcusPerRow && ra == IffOk; ++m) {
            CoefBlock* list[10];
            int n = 0;
            for (int i = 0; i < st.compsInScan; ++i) {
                const ComponentInfo& c = *st.scanComponents[i];
                const int high = st.compsInScan == 1 ? 1 : c.mcuBlocksHigh;
                const int wide = st.compsInScan == 1 ? 1 : c.mcuBlocksWide;
                for (int r = 0; r < high; ++r) {
                    for (int col = 0; col < wide; ++col) {
                        list[n++] = &a.components[i][r][m * wide + col];
                    }
                }
            }
            ra = DecodeHuffmanMcu(*plain.ctx, plain.state(), list);
        }
        const int rb = DecodeHuffmanRowWide(*fast.ctx, fast.state(), b.components.data());
        if (ra != rb || !(a == b) || !SameDecoderState(plain, fast)) {
            return DifferentState(row, ra, rb, plain, fast);
        }
        if (ra != IffOk) break;
    }
    return ::testing::AssertionSuccess();
}

TEST(HuffmanWide, LeavesThePlainDecodersStateAfterEveryRow) {
    const Bytes colour = Encode(NoiseImage(320, 240, 3, 31), 100);
    const Bytes grey = Encode(NoiseImage(200, 120, 1, 32), 98);
    const Bytes photo = Encode(MakeTestImage(300, 200, 3, 33), 90);
    for (int32_t maxRead : {0, 1, 5000, 65537}) {
        EXPECT_TRUE(SameStateAfterEveryRow(colour, maxRead)) << maxRead;
        EXPECT_TRUE(SameStateAfterEveryRow(grey, maxRead)) << maxRead;
        EXPECT_TRUE(SameStateAfterEveryRow(photo, maxRead)) << maxRead;
    }
    EXPECT_TRUE(SameStateAfterEveryRow(Bytes(colour.begin(), colour.end() - 3000), 0));
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        for (int interval : {0, 1, 5}) {
            // Large enough for the window to run between the restart markers.
            const Built built = RandomScan(seed, interval, seed % 2 == 0, 150);
            EXPECT_TRUE(SameStateAfterEveryRow(built.bytes, 0)) << seed << " " << interval;
            EXPECT_TRUE(SameAsPlain(built.bytes, 3000)) << seed << " " << interval;
        }
    }
    // Markers and fill bytes where data belongs.
    for (int code : {0xFF, 0xD0, 0xD9, 0xE1}) {
        Bytes bad = grey;
        bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(bad.size() / 2),
                   {0xFF, static_cast<uint8_t>(code)});
        EXPECT_TRUE(SameStateAfterEveryRow(bad, 0)) << code;
    }
}

TEST(HuffmanWide, ValidFilesDecodeAsWithThePlainDecoder) {
    for (int32_t width : {1, 7, 16, 33, 64, 250}) {
        for (int channels : {1, 3}) {
            const auto seed = static_cast<uint32_t>(width + channels);
            EXPECT_TRUE(
                SameAsPlain(Encode(MakeTestImage(width, 3 + width % 29, channels, seed), 90)));
            EXPECT_TRUE(
                SameAsPlain(Encode(NoiseImage(width, 5 + width % 17, channels, seed), 100)));
        }
    }
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        EXPECT_TRUE(SameAsPlain(RandomScan(seed, 0, seed % 2 == 0).bytes)) << seed;
    }
}

TEST(HuffmanWide, RestartIntervalsDecodeAsWithThePlainDecoder) {
    for (int interval : {1, 2, 3, 7}) {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            EXPECT_TRUE(SameAsPlain(RandomScan(seed, interval, seed % 2 == 1).bytes))
                << interval << " " << seed;
        }
    }
    JpegLayout wrong;
    wrong.width = 64;
    wrong.height = 32;
    wrong.components = {{1, 1, 1}};
    wrong.restartInterval = 2;
    wrong.corruptRestart = 3;
    wrong.block = [](int, int by, int bx, int16_t zz[64]) {
        zz[0] = static_cast<int16_t>(8 * (by * 8 + bx));
        zz[5] = -3;
    };
    EXPECT_TRUE(SameAsPlain(BuildJpeg(wrong).bytes));
}

// Entropy data across the 262,140-byte buffer, with whole and short refills.
TEST(HuffmanWide, LargeFilesAndShortReadsDecodeAsWithThePlainDecoder) {
    const Bytes big = Encode(NoiseImage(640, 480, 3, 77), 100);
    ASSERT_GT(big.size(), 2u * 262140u);
    for (int32_t maxRead : {0, 1, 7, 4099, 100000})
        EXPECT_TRUE(SameAsPlain(big, maxRead)) << maxRead;
    const Bytes grey = Encode(NoiseImage(1500, 400, 1, 78), 95);
    ASSERT_GT(grey.size(), 262140u);
    EXPECT_TRUE(SameAsPlain(grey));
    // Cut inside the second buffer load, and one byte past the first.
    EXPECT_TRUE(SameAsPlain(Bytes(big.begin(), big.begin() + 262141)));
    EXPECT_TRUE(SameAsPlain(Bytes(big.begin(), big.begin() + 400000), 1000));
}

// Truncation at every byte, and a byte replaced (0xFF, 0x00, a restart marker code, its
// bits inverted) at every byte after the headers.
TEST(HuffmanWide, DamagedFilesDecodeAsWithThePlainDecoder) {
    const Bytes files[] = {
        Encode(MakeTestImage(24, 18, 3, 4), 75),
        Encode(NoiseImage(40, 32, 1, 5), 100),  // entropy data longer than the window needs
        RandomScan(9, 2, true).bytes,
    };
    for (const Bytes& file : files) {
        for (size_t cut = 0; cut < file.size(); ++cut) {
            ASSERT_TRUE(SameAsPlain(Bytes(file.begin(), file.begin() + cut))) << "cut " << cut;
        }
        for (size_t at = file.size() / 4; at < file.size(); ++at) {
            for (int kind = 0; kind < 4; ++kind) {
                Bytes bad = file;
                bad[at] = kind == 0   ? 0xFF
                          : kind == 1 ? 0x00
                          : kind == 2 ? 0xD1
                                      : static_cast<uint8_t>(~bad[at]);
                ASSERT_TRUE(SameAsPlain(bad)) << "byte " << at << " kind " << kind;
            }
        }
    }
}

// Huffman tables to put in front of a scan: counts per code length 1..16 and the symbols.
struct HuffmanCodes {
    uint8_t counts[16];
    std::vector<uint8_t> values;
};

// Random entropy data (0xFF bytes stuffed) under the given DC and AC tables, which replace
// the example tables of a grey or 4:2:0 frame.
Bytes RandomDataUnder(const HuffmanCodes& dc, const HuffmanCodes& ac, uint32_t seed, bool chroma) {
    JpegLayout layout;
    layout.width = 64 + static_cast<int>(seed % 9);
    layout.height = 48;
    if (chroma) {
        layout.components = {{1, 2, 2, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}};
    } else {
        layout.components = {{1, 1, 1, 0, 0}};
    }
    const Built built = BuildJpeg(layout);
    Bytes out(built.bytes.begin(),
              built.bytes.begin() + static_cast<std::ptrdiff_t>(built.scanStart));
    size_t sos = 2;
    while (!(out[sos] == 0xFF && out[sos + 1] == 0xDA)) ++sos;
    Bytes dht;
    for (int id = 0; id < 2; ++id) {
        for (const auto& [table, cls] : {std::pair{&dc, 0x00}, std::pair{&ac, 0x10}}) {
            dht.push_back(static_cast<uint8_t>(cls | id));
            dht.insert(dht.end(), table->counts, table->counts + 16);
            dht.insert(dht.end(), table->values.begin(), table->values.end());
        }
    }
    Bytes segment;
    AppendSegment(segment, 0xC4, dht);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(sos), segment.begin(), segment.end());
    std::mt19937 rng(seed);
    for (int n = 0; n < 6000; ++n) {
        const auto b = static_cast<uint8_t>(rng() % 7 == 0 ? 0xFF : rng());
        out.push_back(b);
        if (b == 0xFF) out.push_back(0);
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

// Tables of very short codes for large values: a code and its value bits ending exactly
// at, or just past, the combined lookahead, DC categories above 15, run-15 symbols and code
// space left unused (17-bit searches without a match).
TEST(HuffmanWide, ShortCodesForLargeValuesDecodeAsWithThePlainDecoder) {
    // DC: 9 with a 1-bit code (10 bits together), 10 and 16 with 2 and 3 bits, then the
    // small categories and one above 15; AC: size 9 and 8 behind 2- and 3-bit codes.
    const HuffmanCodes dc{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1},
                          {9, 10, 16, 0, 1, 2, 3, 4, 5, 6, 7, 31}};
    const HuffmanCodes ac{{0, 2, 2, 2, 2, 2, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1},
                          {0x01, 0x09, 0x18, 0xF0, 0x00, 0x02, 0x11, 0x0A, 0xFF, 0x21, 0x03, 0xE5,
                           0x31, 0x07, 0x0F, 0x1F, 0x41, 0xF9}};
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        const Bytes jpeg = RandomDataUnder(dc, ac, seed, seed % 2 == 0);
        EXPECT_TRUE(SameStateAfterEveryRow(jpeg, 0)) << seed;
        EXPECT_TRUE(SameAsPlain(jpeg, 1000)) << seed;
    }
}

// Codes of every length from 1 to 16, each with every value size from 0 to 15 in turn
// (rotated by the seed): one or two symbols per lookup at every split of the index, an end
// of block or a run of 16 zeros first or second, values past the index, runs past
// position 63 and long codes, under random data.
TEST(HuffmanWide, EveryCodeLengthAndValueSizeDecodesAsWithThePlainDecoder) {
    for (uint32_t seed = 0; seed < 16; ++seed) {
        HuffmanCodes dc{{}, {}};
        HuffmanCodes ac{{}, {}};
        for (int l = 1; l <= 16; ++l) {
            // One code per length, two at 16 bits: the code space is then full.
            const int codes = l == 16 ? 2 : 1;
            for (int j = 0; j < codes; ++j) {
                const auto size = static_cast<uint32_t>((l + j + seed) % 16);
                const auto run = static_cast<uint32_t>((l * 7 + j + seed) % 16);
                ac.values.push_back(static_cast<uint8_t>(run << 4 | size));
                dc.values.push_back(static_cast<uint8_t>(size == 15 ? 17 : size));
            }
            ac.counts[l - 1] = static_cast<uint8_t>(codes);
            dc.counts[l - 1] = static_cast<uint8_t>(codes);
        }
        const Bytes jpeg = RandomDataUnder(dc, ac, seed + 100, seed % 2 == 1);
        EXPECT_TRUE(SameStateAfterEveryRow(jpeg, 0)) << seed;
        EXPECT_TRUE(SameAsPlain(jpeg)) << seed;
    }
}

// Blocks whose last coefficients sit where one lookup takes a coefficient and the next
// code: the coefficient at 63 followed by the next block's DC code, ends of block and runs
// of 16 zeros right after a coefficient, runs that end exactly at 63. With small values
// and differences, so that the codes are short and pair up; truncated at every byte and
// with a byte replaced at every byte, so that markers and stuffed bytes come at every
// offset around the pairs.
TEST(HuffmanWide, BlockEndsInsidePairsDecodeAsWithThePlainDecoder) {
    const std::vector<std::vector<int>> patterns = {
        {63},         {62, 63}, {1, 63}, {1, 2, 3, 63}, {17, 33, 49, 63}, {47, 63},
        {16, 32, 48}, {1},      {1, 2},  {61, 62},      {15, 31, 47, 63}, {},
    };
    for (bool chroma : {false, true}) {
        JpegLayout layout;
        layout.width = chroma ? 96 : 256;
        layout.height = 48;
        if (chroma) {
            layout.components = {{1, 2, 2, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}};
        } else {
            layout.components = {{1, 1, 1, 0, 0}};
        }
        layout.block = [&patterns](int comp, int by, int bx, int16_t zz[64]) {
            const auto n = static_cast<size_t>(comp * 5 + by * 3 + bx);
            zz[0] = static_cast<int16_t>(static_cast<int>(n % 3) - 1);
            for (const int k : patterns[n % patterns.size()]) {
                zz[k] = static_cast<int16_t>((n + static_cast<size_t>(k)) % 2 == 0 ? 1 : -1);
            }
        };
        const Built built = BuildJpeg(layout);
        EXPECT_TRUE(SameStateAfterEveryRow(built.bytes, 0)) << chroma;
        EXPECT_TRUE(SameAsPlain(built.bytes)) << chroma;
        for (size_t cut = built.scanStart; cut < built.bytes.size(); cut += 3) {
            ASSERT_TRUE(SameAsPlain(Bytes(built.bytes.begin(), built.bytes.begin() + cut)))
                << "cut " << cut;
        }
        for (size_t at = built.scanStart; at < built.bytes.size(); ++at) {
            for (const uint8_t code : {uint8_t{0xFF}, uint8_t{0xD0}}) {
                Bytes bad = built.bytes;
                bad[at] = code;
                ASSERT_TRUE(SameAsPlain(bad)) << "byte " << at << " code " << int{code};
            }
        }
    }
}

// Runs of 0xFF: stuffed pairs back to back, fill bytes before a marker, and a marker in
// the middle of a block.
TEST(HuffmanWide, StuffingAndMarkersInsideTheDataDecodeAsWithThePlainDecoder) {
    JpegLayout layout;
    layout.width = 128;
    layout.height = 16;
    layout.components = {{1, 1, 1}};
    layout.block = [](int, int, int, int16_t zz[64]) {
        for (int k = 0; k < 64; ++k) zz[k] = -1;  // codes of ones: many 0xFF bytes
    };
    const Built built = BuildJpeg(layout);
    EXPECT_TRUE(SameAsPlain(built.bytes));
    const size_t middle = (built.scanStart + built.bytes.size()) / 2;
    for (int code : {0xFF, 0xD0, 0xD9, 0xC4}) {
        Bytes bad = built.bytes;
        bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(middle),
                   {0xFF, static_cast<uint8_t>(code)});
        EXPECT_TRUE(SameAsPlain(bad)) << code;
        EXPECT_TRUE(SameStateAfterEveryRow(bad, 0)) << code;
    }
}

// The buffer's end at every offset of the entropy data: reads of every size up to 48 bytes,
// and of one byte less, as many and one byte more than a worst-case MCU may take (the
// window's bound), for MCUs of 1 to 10 blocks, without and with restart markers (split by
// the buffer's end at every offset too), and cut short. Stuffed pairs and a marker's 0xFF
// land on a buffer's last byte.
TEST(HuffmanWide, BufferEndsAtEveryOffsetDecodeAsWithThePlainDecoder) {
    const std::vector<std::vector<BuildComponent>> layouts = {
        {{1, 1, 1, 0, 0}},
        {{1, 1, 1, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}},
        {{1, 2, 1, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}},
        {{1, 2, 2, 0, 0}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}},
        {{1, 2, 2, 0, 0}, {2, 2, 1, 1, 1}, {3, 2, 2, 1, 1}},
    };
    for (size_t n = 0; n < layouts.size(); ++n) {
        int blocks = 0;
        for (const BuildComponent& c : layouts[n]) blocks += c.h * c.v;
        const int32_t bound = blocks * 64 * 32 / 8 * 2 + 32;
        for (int interval : {0, 1, 3}) {
            const auto seed = static_cast<uint32_t>(n * 3 + static_cast<size_t>(interval));
            const Built built = RandomScan(seed, interval, layouts[n], 40 + 8 * blocks);
            const Bytes& file = built.bytes;
            std::vector<int32_t> reads = {bound - 1, bound, bound + 1};
            for (int32_t r = 1; r <= 48; ++r) reads.push_back(r);
            for (int32_t maxRead : reads) {
                ASSERT_TRUE(SameStateAfterEveryRow(file, maxRead))
                    << blocks << " blocks, interval " << interval << ", reads of " << maxRead;
                ASSERT_TRUE(SameAsPlain(file, maxRead))
                    << blocks << " blocks, interval " << interval << ", reads of " << maxRead;
            }
            const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(
                                                             (built.scanStart + file.size()) / 2));
            for (int32_t maxRead : {1, 7, 31, bound - 1}) {
                ASSERT_TRUE(SameAsPlain(cut, maxRead))
                    << blocks << " blocks, interval " << interval << ", cut, reads of " << maxRead;
            }
        }
    }
}

}  // namespace
}  // namespace linejpeg::test
