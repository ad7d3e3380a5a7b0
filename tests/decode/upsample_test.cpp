// Upsampling: the choice of upsampler per sampling ratio, and every upsampler against the
// plain rule on rows allocated to their exact size (AddressSanitizer sees any read past the
// input row or write past the output row), including input rows narrower than the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/decode/decode_internal.h"
#include "support/cpu_levels.h"
#include "support/kernel_support.h"

namespace linejpeg {
namespace {

using Upsampler = decltype(DecoderMethods{}.Upsample[0]);
using Row = std::vector<uint8_t>;

// ---- Selection ------------------------------------------------------------------------

TEST(SelectUpsamplers, ChoosesByRatio) {
    const test::CpuLevelScope plain(0);  // pins the plain kernels
    struct Case {
        int16_t h, v, maxH, maxV;
        Upsampler expected;  // null: refused with IffErrBadData
    };
    const Case cases[] = {
        {1, 1, 1, 1, UpsampleCopy},     {2, 2, 2, 2, UpsampleCopy},
        {1, 1, 2, 1, UpsampleH2V1},     {1, 2, 2, 2, UpsampleH2V1},
        {1, 1, 2, 2, UpsampleH2V2},     {2, 1, 4, 2, UpsampleH2V2},
        {2, 2, 4, 4, UpsampleH2V2},     {1, 1, 4, 1, UpsampleIntegral},
        {1, 1, 1, 2, UpsampleIntegral}, {1, 1, 4, 2, UpsampleIntegral},
        {1, 1, 3, 3, UpsampleIntegral}, {1, 2, 4, 4, UpsampleIntegral},
        {3, 1, 4, 1, nullptr},          {1, 3, 1, 4, nullptr},
        {2, 3, 4, 4, nullptr},          {3, 3, 4, 4, nullptr},
    };
    for (const Case& c : cases) {
        test::KernelContext k;
        DecompressState& s = k.state();
        ComponentInfo comp{};
        comp.hSampling = c.h;
        comp.vSampling = c.v;
        s.maxHSampling = c.maxH;
        s.maxVSampling = c.maxV;
        s.compsInScan = 1;
        s.scanComponents[0] = &comp;
        const std::string label = std::to_string(c.h) + "x" + std::to_string(c.v) + " of " +
                                  std::to_string(c.maxH) + "x" + std::to_string(c.maxV);
        const int result = SelectUpsamplers(s);
        EXPECT_EQ(result, c.expected ? IffOk : IffErrBadData) << label;
        if (c.expected) {
            EXPECT_EQ(s.methods->Upsample[0], c.expected) << label;
        }
    }
}

TEST(SelectUpsamplers, FillsOneSlotPerScanComponent) {
    const test::CpuLevelScope plain(0);  // pins the plain kernels
    test::KernelContext k;
    DecompressState& s = k.state();
    ComponentInfo comps[3]{};
    comps[0].hSampling = comps[0].vSampling = 2;  // 4:2:0
    comps[1].hSampling = comps[1].vSampling = 1;
    comps[2].hSampling = comps[2].vSampling = 1;
    s.maxHSampling = s.maxVSampling = 2;
    s.compsInScan = 3;
    for (int i = 0; i < 3; ++i) s.scanComponents[i] = &comps[i];
    s.methods->Upsample[3] = UpsampleCopy;  // left from an earlier scan
    ASSERT_EQ(SelectUpsamplers(s), IffOk);
    EXPECT_EQ(s.methods->Upsample[0], UpsampleCopy);
    EXPECT_EQ(s.methods->Upsample[1], UpsampleH2V2);
    EXPECT_EQ(s.methods->Upsample[2], UpsampleH2V2);
    EXPECT_EQ(s.methods->Upsample[3], nullptr);

    comps[2].hSampling = 2;  // Y 2x2 with 4:2:2 and 4:2:0 chroma
    comps[2].vSampling = 1;
    ASSERT_EQ(SelectUpsamplers(s), IffOk);
    EXPECT_EQ(s.methods->Upsample[2], UpsampleIntegral);

    // A ratio that is not whole anywhere in the scan refuses it.
    s.maxHSampling = 3;
    comps[0].hSampling = 3;
    EXPECT_EQ(SelectUpsamplers(s), IffErrBadData);
}

// ---- The plain rule -------------------------------------------------------------------

Row RuleH2V1(const Row& x) {
    const size_t w = x.size();
    Row y(2 * w);
    y[0] = x[0];
    y[2 * w - 1] = x[w - 1];
    for (size_t k = 0; k + 1 < w; ++k)
        y[2 * k + 1] = static_cast<uint8_t>((3 * x[k] + x[k + 1] + 2) >> 2);
    for (size_t k = 1; k < w; ++k) y[2 * k] = static_cast<uint8_t>((x[k - 1] + 3 * x[k] + 2) >> 2);
    return y;
}

Row RuleH2V2(const Row& x, const Row& n) {
    const size_t w = x.size();
    std::vector<int> c(w);
    for (size_t k = 0; k < w; ++k) c[k] = 3 * x[k] + n[k];
    Row y(2 * w);
    y[0] = static_cast<uint8_t>((4 * c[0] + 8) >> 4);
    y[2 * w - 1] = static_cast<uint8_t>((4 * c[w - 1] + 8) >> 4);
    for (size_t k = 0; k + 1 < w; ++k)
        y[2 * k + 1] = static_cast<uint8_t>((3 * c[k] + c[k + 1] + 8) >> 4);
    for (size_t k = 1; k < w; ++k) y[2 * k] = static_cast<uint8_t>((3 * c[k] + c[k - 1] + 8) >> 4);
    return y;
}

Row RuleIntegral(const Row& x, int a) {
    Row y;
    for (uint8_t v : x) y.insert(y.end(), static_cast<size_t>(a), v);
    return y;
}

struct Config {
    const char* name;
    Upsampler fn;
    int16_t h, v, maxH, maxV;
};

const Config kConfigs[] = {
    {"Copy 1x1", UpsampleCopy, 1, 1, 1, 1},         {"Copy 2x2", UpsampleCopy, 2, 2, 2, 2},
    {"H2V1 v1", UpsampleH2V1, 1, 1, 2, 1},          {"H2V1 v2", UpsampleH2V1, 1, 2, 2, 2},
    {"H2V2 v1", UpsampleH2V2, 1, 1, 2, 2},          {"H2V2 v2", UpsampleH2V2, 2, 2, 4, 4},
    {"Integral 4x1", UpsampleIntegral, 1, 1, 4, 1}, {"Integral 1x2", UpsampleIntegral, 1, 1, 1, 2},
    {"Integral 2x4", UpsampleIntegral, 2, 1, 4, 4}, {"Integral 3x3", UpsampleIntegral, 1, 1, 3, 3},
};

// One row group through an upsampler, every row its own exactly sized heap block.
struct Group {
    std::vector<Row> above, current, below, out;
    std::vector<SampleRow> abovePtr, currentPtr, belowPtr, outPtr;

    Group(int inRows, int32_t inWidth, int outRows, int32_t outWidth, std::mt19937& rng) {
        std::uniform_int_distribution<int> sample(0, 255);
        auto fill = [&](std::vector<Row>& rows, std::vector<SampleRow>& ptrs) {
            rows.assign(static_cast<size_t>(inRows), Row(static_cast<size_t>(inWidth)));
            for (Row& r : rows) {
                for (uint8_t& v : r) v = static_cast<uint8_t>(sample(rng));
                ptrs.push_back(r.data());
            }
        };
        fill(above, abovePtr);
        fill(current, currentPtr);
        fill(below, belowPtr);
        out.assign(static_cast<size_t>(outRows), Row(static_cast<size_t>(outWidth), 0xA5));
        for (Row& r : out) outPtr.push_back(r.data());
    }
};

// Output row o of the group by the plain rule, at its natural width (factor x inWidth).
Row RuleRow(const Config& c, const Group& g, int o) {
    const int v = c.v;
    const int b = c.maxV / c.v;
    if (c.fn == UpsampleCopy) return g.current[static_cast<size_t>(o)];
    if (c.fn == UpsampleH2V1) return RuleH2V1(g.current[static_cast<size_t>(o)]);
    if (c.fn == UpsampleH2V2) {
        const int r = o / 2;
        const Row& x = g.current[static_cast<size_t>(r)];
        if (o % 2 == 0)
            return RuleH2V2(x, r == 0 ? g.above[static_cast<size_t>(v - 1)]
                                      : g.current[static_cast<size_t>(r - 1)]);
        return RuleH2V2(x, r == v - 1 ? g.below[0] : g.current[static_cast<size_t>(r + 1)]);
    }
    return RuleIntegral(g.current[static_cast<size_t>(o / b)], c.maxH / c.h);
}

// Every upsampler, for input widths 1 to 33 and two padded widths, with the output row
// as wide as the input covers, 8 or 16 samples wider (a component padded to blocks only,
// as a grey image sampled 2x2 alone: 104 samples for 112), and one sample narrower.
// Columns the input covers follow the plain rule; wider columns repeat the last of them.
TEST(Upsample, MatchesThePlainRuleWithoutReadingPastTheInputRow) {
    std::mt19937 rng(31);
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 33; ++w) widths.push_back(w);
    widths.push_back(52);
    widths.push_back(104);
    for (const Config& c : kConfigs) {
        const int32_t a = c.maxH / c.h;
        for (int32_t w : widths) {
            for (int32_t outWidth : {a * w, a * w + 8, a * w + 16, a * w - 1}) {
                if (outWidth < 1) continue;
                Group g(c.v, w, c.maxV, outWidth, rng);
                c.fn({g.abovePtr.data(), g.currentPtr.data(), g.belowPtr.data(), w, c.v, a,
                      c.maxV / c.v, g.outPtr.data(), outWidth, c.maxV});
                for (int o = 0; o < c.maxV; ++o) {
                    const Row rule = RuleRow(c, g, o);
                    for (int32_t col = 0; col < outWidth; ++col) {
                        const uint8_t want =
                            col < a * w ? rule[static_cast<size_t>(col)] : rule.back();
                        ASSERT_EQ(g.out[static_cast<size_t>(o)][static_cast<size_t>(col)], want)
                            << c.name << " width " << w << " out " << outWidth << " row " << o
                            << " col " << col;
                    }
                }
            }
        }
    }
}

TEST(Upsample, PinnedValues) {
    // A chroma row 0, 255 across: 0, 64, 191, 255.
    Row x = {0, 255};
    Row y(4);
    SampleRow in[1] = {x.data()};
    SampleRow out[1] = {y.data()};
    UpsampleH2V1({in, in, in, 2, 1, 2, 1, out, 4, 1});
    EXPECT_EQ(y, (Row{0, 64, 191, 255}));

    // A flat region stays flat through H2V2, whatever its value.
    for (int value : {0, 1, 127, 128, 254, 255}) {
        Row flat(8, static_cast<uint8_t>(value));
        Row up(16), down(16);
        SampleRow rows[1] = {flat.data()};
        SampleRow outRows[2] = {up.data(), down.data()};
        UpsampleH2V2({rows, rows, rows, 8, 1, 2, 2, outRows, 16, 2});
        EXPECT_EQ(up, Row(16, static_cast<uint8_t>(value)));
        EXPECT_EQ(down, Row(16, static_cast<uint8_t>(value)));
    }

    // H2V2 weighs the row itself 3:1 against its neighbour: 0 with 255 below gives 64 in
    // the lower output row, 0 in the upper one (its neighbour above is 0 too).
    Row top(1, 0), bottom(1, 255), cur(1, 0);
    Row upper(2), lower(2);
    SampleRow above[1] = {top.data()};
    SampleRow current[1] = {cur.data()};
    SampleRow below[1] = {bottom.data()};
    SampleRow outPair[2] = {upper.data(), lower.data()};
    UpsampleH2V2({above, current, below, 1, 1, 2, 2, outPair, 2, 2});
    EXPECT_EQ(upper, (Row{0, 0}));
    EXPECT_EQ(lower, (Row{64, 64}));  // (4 x (3 x 0 + 255) + 8) >> 4
}

}  // namespace
}  // namespace linejpeg
