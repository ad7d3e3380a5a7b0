// The Huffman entropy decoder on hand-made bit streams.
#include <gtest/gtest.h>

#include <random>

#include "codec/decode/decoder_steps.h"
#include "support/decode_support.h"
#include "support/jpeg_builder.h"

namespace linejpeg::test {
namespace {

// One grey scan component over the Annex K luma tables and a chosen quantisation table.
struct EntropyRig {
    DecoderHarness h;
    HuffmanTable dc{}, ac{};
    QuantTable q{};
    ComponentInfo comp{};
    CoefBlock block{};

    explicit EntropyRig(Bytes data, int restartInterval = 0,
                        const HuffTable& dcDefinition = LumaDcTable())
        : h(std::move(data)) {
        FillHuffmanTable(&dc, dcDefinition);
        FillHuffmanTable(&ac, LumaAcTable());
        for (int k = 0; k < 64; ++k) q.values[k] = static_cast<uint16_t>(k + 1);
        DecompressState& s = h.state();
        s.dcTables[0] = &dc;
        s.acTables[0] = &ac;
        s.quantTables[0] = &q;
        s.compsInScan = 1;
        s.scanComponents[0] = &comp;
        s.blocksInMcu = 1;
        s.mcuMembership[0] = 0;
        s.restartInterval = static_cast<uint16_t>(restartInterval);
        SelectEntropyDecoder(s);
        EXPECT_EQ(StartHuffmanDecoder(*h.ctx, s), IffOk);
    }

    int Decode() {
        block = CoefBlock{};
        CoefBlock* list[1] = {&block};
        return DecodeHuffmanMcu(*h.ctx, h.state(), list);
    }
};

Bytes Bits(const std::vector<std::pair<uint32_t, int>>& fields) {
    Bytes out;
    BitWriter bw{&out};
    for (auto [v, n] : fields) bw.Put(v, n);
    bw.Flush();
    return out;
}

TEST(HuffmanDecoder, EmptyBlockFromOneByte) {
    // 00 (DC category 0), 1010 (EOB), 11 (fill).
    EntropyRig rig({0x2B});
    ASSERT_EQ(rig.Decode(), IffOk);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(rig.block.coef[k], 0) << k;
    EXPECT_EQ(rig.h.state().lastDc[0], 0);
}

TEST(HuffmanDecoder, RoundTripOfRandomBlocksWithLongCodesRunsAndStuffing) {
    // Blocks coded by the builder's independent coder: large values (codes up to 16 bits),
    // long zero runs (ZRL), DC categories up to 11 (9-bit codes); stuffed 0xFF bytes occur.
    std::mt19937 rng(7);
    std::vector<std::array<int16_t, 64>> blocks(200);
    for (auto& zz : blocks) {
        zz.fill(0);
        zz[0] = static_cast<int16_t>(static_cast<int>(rng() % 2047) - 1023);  // categories <= 11
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            const int mag = 1 << (rng() % 10);
            zz[1 + rng() % 63] = static_cast<int16_t>((rng() & 1) ? mag + (rng() % mag) : -mag);
        }
    }
    Bytes data;
    BitWriter bw{&data};
    const HuffmanCodes dc(LumaDcTable()), ac(LumaAcTable());
    int last = 0;
    for (const auto& zz : blocks) EncodeBlock(bw, zz.data(), &last, dc, ac);
    bw.Flush();
    bool stuffed = false;
    for (size_t i = 0; i + 1 < data.size(); ++i) stuffed |= data[i] == 0xFF && data[i + 1] == 0;
    EXPECT_TRUE(stuffed);

    EntropyRig rig(data);
    for (size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_EQ(rig.Decode(), IffOk);
        for (int k = 0; k < 64; ++k) {
            const int16_t want = static_cast<int16_t>(blocks[b][k] * (k + 1));
            ASSERT_EQ(rig.block.coef[kNaturalOrder[k]], want) << "block " << b << " zz " << k;
        }
    }
}

TEST(HuffmanDecoder, StuffedByteIsData) {
    // DC category 11 (the 9-bit code 111111110), value 2047, EOB: the first byte is 0xFF,
    // stuffed with 0x00.
    const Bytes data = Bits({{0x1FE, 9}, {0x7FF, 11}, {0xA, 4}});
    ASSERT_EQ(data[0], 0xFF);
    ASSERT_EQ(data[1], 0x00);
    EntropyRig rig(data);
    ASSERT_EQ(rig.Decode(), IffOk);
    EXPECT_EQ(rig.block.coef[0], 2047);
    for (int k = 1; k < 64; ++k) EXPECT_EQ(rig.block.coef[k], 0);
}

TEST(HuffmanDecoder, ZeroRunAtPosition49EndsTheBlock) {
    // DC 0; ZRL ZRL then run 15 size 1 (+1) puts a coefficient at position 48; ZRL at 49
    // carries k to 65 and ends the block; the next block must decode in step.
    const HuffmanCodes ac(LumaAcTable());
    const Bytes data = Bits({{0, 2},
                             {ac.code[0xF0], ac.length[0xF0]},
                             {ac.code[0xF0], ac.length[0xF0]},
                             {ac.code[0xF1], ac.length[0xF1]},
                             {1, 1},
                             {ac.code[0xF0], ac.length[0xF0]},
                             {2, 3},  // next block: DC category 1 ...
                             {1, 1},  // ... value +1
                             {0xA, 4}});
    EntropyRig rig(data);
    ASSERT_EQ(rig.Decode(), IffOk);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(rig.block.coef[k], k == kNaturalOrder[48] ? 49 : 0) << k;
    }
    ASSERT_EQ(rig.Decode(), IffOk);
    EXPECT_EQ(rig.block.coef[0], 1);
    for (int k = 1; k < 64; ++k) EXPECT_EQ(rig.block.coef[k], 0);
}

TEST(HuffmanDecoder, RunPastPosition63IsDroppedAndDecodingStaysInStep) {
    // DC +1; three ZRLs (k = 49), then run 15 size 1: position 64 does not exist. Its value
    // bit is read and dropped; nothing lands on the DC coefficient.
    const HuffmanCodes ac(LumaAcTable());
    const Bytes data = Bits({{2, 3},
                             {1, 1},
                             {ac.code[0xF0], ac.length[0xF0]},
                             {ac.code[0xF0], ac.length[0xF0]},
                             {ac.code[0xF0], ac.length[0xF0]},
                             {ac.code[0xF1], ac.length[0xF1]},
                             {0, 1},
                             {2, 3},
                             {1, 1},
                             {0xA, 4}});
    EntropyRig rig(data);
    ASSERT_EQ(rig.Decode(), IffOk);
    EXPECT_EQ(rig.block.coef[0], 1);
    for (int k = 1; k < 64; ++k) EXPECT_EQ(rig.block.coef[k], 0) << k;
    ASSERT_EQ(rig.Decode(), IffOk);
    EXPECT_EQ(rig.block.coef[0], 2);  // predictor 1 + 1
}

TEST(HuffmanDecoder, DcCategoryAbove15IsADifferenceOfZero) {
    // A DC table whose 1-bit codes are symbol 32 ('0') and category 0 ('1').
    const HuffTable odd{0x00, {2}, {0x20, 0x00}};
    const Bytes data = Bits({{0, 1}, {0xA, 4}, {1, 1}, {0xA, 4}});
    EntropyRig rig(data, 0, odd);
    ASSERT_EQ(rig.Decode(), IffOk);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(rig.block.coef[k], 0);
    ASSERT_EQ(rig.Decode(), IffOk);  // no value bits were taken for symbol 32
    for (int k = 0; k < 64; ++k) EXPECT_EQ(rig.block.coef[k], 0);
}

TEST(HuffmanDecoder, ZeroBitsAfterTheEndOfTheData) {
    // Nothing but the end marker: zero bits decode as DC 0 and, with the luma AC table, as
    // run 0 size 1 value -1 at every position.
    EntropyRig rig({});
    ASSERT_EQ(rig.Decode(), IffOk);
    EXPECT_EQ(rig.block.coef[0], 0);
    for (int k = 1; k < 64; ++k) EXPECT_EQ(rig.block.coef[kNaturalOrder[k]], -(k + 1)) << k;
    // The marker stays unread for whoever reads next.
    EXPECT_EQ(ReadByte(*rig.h.ctx), 0xFF);
    EXPECT_EQ(ReadByte(*rig.h.ctx), 0xD9);
}

TEST(HuffmanDecoder, RestartMarkersInSequenceResetPredictors) {
    // One MCU per interval, each DC +1 (010 1, EOB 1010 = 0x5A). RST0 .. RST7, RST0, RST1;
    // the first comes with an extra fill byte.
    Bytes data = {0x5A, 0xFF, 0xFF, 0xD0};
    for (int n = 1; n < 10; ++n) {
        data.push_back(0x5A);
        data.insert(data.end(), {0xFF, static_cast<uint8_t>(0xD0 + (n & 7))});
    }
    data.push_back(0x5A);
    EntropyRig rig(data, 1);
    for (int m = 0; m < 11; ++m) {
        ASSERT_EQ(rig.Decode(), IffOk) << m;
        EXPECT_EQ(rig.block.coef[0], 1) << m;
    }
    EXPECT_EQ(rig.h.state().nextRestartNum, 2);
}

TEST(HuffmanDecoder, RestartMarkerWithWrongNumberEndsTheData) {
    const Bytes data = {0x5A, 0xFF, 0xD0, 0x5A, 0xFF, 0xD2, 0x5A};
    EntropyRig rig(data, 1);
    EXPECT_EQ(rig.Decode(), IffOk);
    EXPECT_EQ(rig.Decode(), IffOk);
    EXPECT_EQ(rig.Decode(), IffErrDataEnded);
}

TEST(HuffmanDecoder, CodeSpaceCheck) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> counts;  // (length, count)
        bool fits;
    };
    const Case cases[] = {
        {"two 1-bit codes", {{1, 2}}, true},
        {"three 1-bit codes", {{1, 3}}, false},
        {"one 1-bit and three 2-bit", {{1, 1}, {2, 3}}, false},
        {"one 1-bit and two 2-bit", {{1, 1}, {2, 2}}, true},
        {"256 codes", {{8, 254}, {9, 2}}, true},
        {"more than 256 codes", {{16, 255}, {15, 255}, {14, 255}}, false},
        {"full 4-bit then one more", {{4, 16}, {5, 1}}, false},
        {"no codes", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HuffmanTable t{};
        for (auto [l, n] : c.counts) t.bits[l] = static_cast<uint8_t>(n);
        EXPECT_EQ(HuffmanTableFits(t), c.fits);
        if (c.fits) BuildDecodeTables(t);  // must stay within its tables
    }
}

}  // namespace
}  // namespace linejpeg::test
