// Huffman entropy encoder: codes, runs, stuffing, padding and DC prediction.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "encode/encoder_harness.h"

namespace linejpeg::test {
namespace {

// A bit string ('0'/'1', spaces ignored) as the bytes of entropy-coded data: padded with
// 1-bits to a whole byte, a zero byte after every 0xFF.
Bytes CodedBytes(const std::string& text) {
    // For example, "00 1010" becomes 001010, is padded to 00101011 and gives the single byte 0x2B.
    std::string bits;
    for (char c : text) {
        if (c == '0' || c == '1') bits += c;
    }
    while (bits.size() % 8 != 0) bits += '1';
    Bytes out;
    for (size_t i = 0; i < bits.size(); i += 8) {
        const auto byte = static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2));
        out.push_back(byte);
        // Padding comes before this step, so a last byte that the 1-bits complete to 0xFF is
        // stuffed too.
        if (byte == 0xFF) out.push_back(0x00);
    }
    return out;
}

// The luminance tables derived on a fresh write context.
class HuffmanEncoderTest : public ::testing::Test {
  protected:
    // The tables belong to the state that Open sets up, and they must be derived before
    // EncodeBlock takes codes from them.
    void SetUp() override {
        ASSERT_EQ(h.Open(8, 8, 1), IffOk);
        DeriveEncodeTable(*h.state().dcTables[0]);
        DeriveEncodeTable(*h.state().acTables[0]);
    }
    // Ends the bit stream and returns the whole file so far. FlushBits must come first: it pads
    // the partial byte into the stream buffer, which the second call then writes out. A test that
    // calls this repeatedly has to clear the file in between to see only its new bytes.
    Bytes Output() {
        FlushBits(h.ctx());
        (void)FlushStreamBuffer(h.ctx());
        return h.file.data;
    }
    // EncodeBlock codes coef[0] as the DC difference itself, so no prediction takes place here.
    // Bits left over from one block run on into the next until Output is called.
    void Encode(const CoefBlock& b) {
        EncodeBlock(h.ctx(), b, *h.state().dcTables[0], *h.state().acTables[0]);
    }
    EncoderHarness h;
};

// Luminance codes used below: DC category 0 "00", 1 "010", 3 "100"; AC EOB "1010",
// ZRL "11111111001", 0x02 "01", 0x31 "111010", 0xE1 "1111111111101011".
const char kZrl[] = "11111111001";

TEST_F(HuffmanEncoderTest, BlocksCodeToTheirExactBits) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int16_t>> coefficients;  // zig-zag position, value
        std::string bits;
    };
    const std::string zrl = kZrl;
    // A negative value v of category n is sent as the low n bits of v - 1: -5 has category 3 and
    // gives 010, -2 has category 2 and gives 01. A coefficient at position 36 follows 35 zeros,
    // that is two ZRL codes of 16 and a run of 3, hence symbol 0x31. Position 63 follows 62 zeros,
    // three ZRL codes and a run of 14, hence 0xE1, and leaves nothing for an EOB to end.
    const Case cases[] = {
        {"empty block", {}, "00 1010"},
        {"dc -1", {{0, -1}}, "010 0 1010"},
        {"dc +1", {{0, 1}}, "010 1 1010"},
        {"dc -5", {{0, -5}}, "100 010 1010"},
        {"ac -2 first", {{1, -2}}, "00 01 01 1010"},
        {"35 zeros then 1", {{36, 1}}, "00" + zrl + zrl + "111010 1 1010"},
        {"last coefficient, no EOB", {{63, 1}}, "00" + zrl + zrl + zrl + "1111111111101011 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.file.data.clear();
        h.file.position = 0;
        CoefBlock b{};
        for (auto [k, v] : c.coefficients) b.coef[k] = v;
        Encode(b);
        EXPECT_EQ(Output(), CodedBytes(c.bits));
    }
}

TEST_F(HuffmanEncoderTest, StuffsEveryFfAndPadsWithOnes) {
    EmitBits(h.ctx(), 0xFF, 8);
    EmitBits(h.ctx(), 0x5, 3);  // 101, padded to 10111111
    EXPECT_EQ(Output(), (Bytes{0xFF, 0x00, 0xBF}));

    h.file.data.clear();
    h.file.position = 0;
    EmitBits(h.ctx(), 1, 1);  // padding completes 0xFF, which is stuffed as well
    EXPECT_EQ(Output(), (Bytes{0xFF, 0x00}));

    h.file.data.clear();
    h.file.position = 0;
    EmitBits(h.ctx(), 0xABCD, 16);
    EXPECT_EQ(Output(), (Bytes{0xAB, 0xCD}));  // whole bytes: the flush adds nothing
    EXPECT_EQ(h.work().bitCount, 0);
}

TEST_F(HuffmanEncoderTest, OnlyTheLowBitsOfACodeAreSent) {
    EmitBits(h.ctx(), 0xFFFFFFF2u, 4);  // 0010
    EmitBits(h.ctx(), 0, 0);            // nothing
    EmitBits(h.ctx(), 0x1FFFF, 16);     // 16 ones
    // The 20 bits pad to 2F FF FF, which stuffing turns into 2F FF 00 FF 00. A stray high bit from
    // either code would change these bytes.
    EXPECT_EQ(Output(), CodedBytes("0010 1111111111111111"));
}

TEST_F(HuffmanEncoderTest, RandomBlocksNeverLeaveAnUnstuffedFf) {
    uint32_t seed = 12345;
    for (int n = 0; n < 500; ++n) {
        CoefBlock b{};
        for (int k = 0; k < 64; ++k) {
            // The fixed seed and the wrapping 32-bit arithmetic give the same blocks on each run.
            // The top four bits pick about 5 positions in 16, and the value lies in -1020..1020.
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 28) < 5)
                b.coef[k] = static_cast<int16_t>(static_cast<int>((seed >> 8) % 2041) - 1020);
        }
        Encode(b);
    }
    const Bytes out = Output();
    ASSERT_GT(out.size(), 1000u);
    int ffCount = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == 0xFF) {
            ++ffCount;
            // An 0xFF at the very end would have no stuffed zero, and reading past it would leave
            // the vector.
            ASSERT_LT(i + 1, out.size());
            EXPECT_EQ(out[i + 1], 0x00) << "at " << i;
            // Steps over the stuffed zero, so that the next byte examined is coded data.
            ++i;
        }
    }
    // Without a single 0xFF in the output the loop above would have checked nothing.
    EXPECT_GT(ffCount, 0);
}

TEST(HuffmanEncoder, EachComponentPredictsFromItsOwnPreviousDc) {
    EncoderHarness h;
    ASSERT_EQ(h.Open(32, 16, 3), IffOk);
    ASSERT_EQ(h.Start(), IffOk);
    CompressState& s = h.state();
    ASSERT_EQ(s.blocksInMcu, 6);
    const std::vector<int16_t> mcus[2] = {{10, 20, 30, 40, 5, -7}, {40, 40, 41, 40, 8, -7}};
    // Blocks 0 to 3 share the first component's predictor, blocks 4 and 5 have one each, and all
    // start from 0. In the second MCU the first component gives 40 - 40, 40 - 40, 41 - 40 and 40 -
    // 41, and block 4 gives 8 - 5 = 3. With one shared predictor, block 4 of the first MCU would
    // give 5 - 40 = -35.
    const std::vector<int16_t> differences[2] = {{10, 10, 10, 10, 5, -7}, {0, 0, 1, -1, 3, 0}};
    for (int m = 0; m < 2; ++m) {
        CoefBlock blocks[10] = {};
        for (int b = 0; b < 6; ++b) blocks[b].coef[0] = mcus[m][b];
        // EncodeMcu replaces each coef[0] with its difference in place, which is how the
        // differences can be read back here. The predictors in lastDc keep the full values.
        s.methods->EncodeMcu(h.ctx(), s, blocks);
        for (int b = 0; b < 6; ++b)
            EXPECT_EQ(blocks[b].coef[0], differences[m][b]) << m << "," << b;
    }
    EXPECT_EQ(s.lastDc[0], 40);
    EXPECT_EQ(s.lastDc[1], 8);
    EXPECT_EQ(s.lastDc[2], -7);
}

}  // namespace
}  // namespace linejpeg::test
