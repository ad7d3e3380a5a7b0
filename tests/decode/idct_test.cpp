// Inverse DCT and sample output: the transform against a direct computation from the
// coefficient tables for every zero pattern, pinned values, and TransformMcuRow's writes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/decode/decode_internal.h"
#include "driver/driver.h"
#include "platform/platform.h"
#include "support/kernel_support.h"

namespace linejpeg {
namespace {

using Block = std::array<int16_t, 64>;

// ---- Reference: the 1-D transform as sums of tabled coefficient x input ---------------

// Even coefficients by input (x0, x2, x4, x6) and term e0..e3.
constexpr int32_t kEven[4][4] = {
    {8192, 8192, 8192, 8192},
    {10703, 4433, -4433, -10703},
    {8192, -8192, -8192, 8192},
    {4433, -10704, 10704, -4433},
};
constexpr int32_t kEvenX6WithoutX2[4] = {4433, -10703, 10703, -4433};

// Odd coefficients by input (x1, x3, x5, x7) and term o0..o3, three or four inputs in play.
constexpr int32_t kOddDense[4][4] = {
    {11363, 9633, 6437, 2260},
    {9633, -2259, -11362, -6436},
    {6437, -11362, 2261, 9633},
    {2260, -6436, 9633, -11363},
};

// One or two odd inputs in play: the rows of the pair table. Inputs as bits: 1 x1, 2 x3,
// 4 x5, 8 x7.
struct SparseRow {
    int inputsInPlay;
    int input;
    int32_t c[4];
};
constexpr SparseRow kOddSparse[] = {
    {1, 1, {11363, 9633, 6436, 2260}},     {2, 2, {9633, -2260, -11363, -6436}},
    {4, 4, {6436, -11363, 2260, 9633}},    {8, 8, {2260, -6436, 9633, -11363}},
    {3, 1, {11363, 9633, 6436, 2261}},     {3, 2, {9633, -2260, -11363, -6436}},
    {5, 1, {11362, 9633, 6436, 2260}},     {5, 4, {6436, -11362, 2260, 9633}},
    {9, 1, {11362, 9633, 6437, 2260}},     {9, 8, {2260, -6436, 9633, -11363}},
    {6, 2, {9633, -2261, -11363, -6436}},  {6, 4, {6437, -11363, 2260, 9633}},
    {10, 2, {9633, -2260, -11362, -6436}}, {10, 8, {2260, -6436, 9633, -11362}},
    {12, 4, {6437, -11362, 2261, 9633}},   {12, 8, {2260, -6436, 9633, -11362}},
};

const int32_t* SparseCoefficients(int inputsInPlay, int input) {
    for (const SparseRow& row : kOddSparse) {
        if (row.inputsInPlay == inputsInPlay && row.input == input) return row.c;
    }
    ADD_FAILURE() << "no sparse row for pattern " << inputsInPlay << " input " << input;
    return kOddDense[0];
}

// out[k] = (e_k + o_k + round) >> shift, out[7 - k] = (e_k - o_k + round) >> shift, each
// kept as its low 16 bits.
void ReferencePass(const int32_t x[8], int64_t round, int shift, int16_t out[8]) {
    int64_t e[4] = {0, 0, 0, 0};
    const int32_t even[4] = {x[0], x[2], x[4], x[6]};
    for (int i = 0; i < 4; ++i) {
        if (even[i] == 0) continue;
        const int32_t* c = (i == 3 && x[2] == 0) ? kEvenX6WithoutX2 : kEven[i];
        for (int k = 0; k < 4; ++k) e[k] += int64_t{c[k]} * even[i];
    }
    int64_t o[4] = {0, 0, 0, 0};
    const int32_t odd[4] = {x[1], x[3], x[5], x[7]};
    int inPlay = 0;
    int count = 0;
    for (int i = 0; i < 4; ++i) {
        if (odd[i] != 0) {
            inPlay |= 1 << i;
            ++count;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (odd[i] == 0) continue;
        const int32_t* c = count <= 2 ? SparseCoefficients(inPlay, 1 << i) : kOddDense[i];
        for (int k = 0; k < 4; ++k) o[k] += int64_t{c[k]} * odd[i];
    }
    for (int k = 0; k < 4; ++k) {
        const int64_t plus = e[k] + o[k] + round;
        const int64_t minus = e[k] - o[k] + round;
        // The sums of 16-bit inputs fit 32 bits; the kernel relies on it.
        ASSERT_GE(plus, INT32_MIN);
        ASSERT_LE(plus, INT32_MAX);
        ASSERT_GE(minus, INT32_MIN);
        ASSERT_LE(minus, INT32_MAX);
        out[k] = static_cast<int16_t>(plus >> shift);
        out[7 - k] = static_cast<int16_t>(minus >> shift);
    }
}

void ReferenceRows(Block& b) {
    for (int r = 0; r < 8; ++r) {
        int32_t x[8];
        for (int n = 0; n < 8; ++n) x[n] = b[8 * r + n];
        ReferencePass(x, 1024, 11, &b[8 * r]);
    }
}

void ReferenceColumns(Block& b) {
    for (int c = 0; c < 8; ++c) {
        int32_t x[8];
        int16_t out[8];
        for (int m = 0; m < 8; ++m) x[m] = b[8 * m + c];
        ReferencePass(x, 131072, 18, out);
        for (int m = 0; m < 8; ++m) b[8 * m + c] = out[m];
    }
}

// A random coefficient of one of three magnitudes: typical, large, any 16-bit value.
int16_t RandomValue(std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 2);
    std::uniform_int_distribution<int> small(-64, 64);
    std::uniform_int_distribution<int> large(-2048, 2048);
    std::uniform_int_distribution<int> any(-32768, 32767);
    int v = 0;
    switch (kind(rng)) {
        case 0:
            v = small(rng);
            break;
        case 1:
            v = large(rng);
            break;
        default:
            v = any(rng);
            break;
    }
    return static_cast<int16_t>(v == 0 ? 1 : v);
}

std::string Show(const Block& b) {
    std::string s;
    for (int i = 0; i < 64; ++i) s += std::to_string(b[i]) + (i % 8 == 7 ? "\n" : " ");
    return s;
}

// ---- The transform against the reference ----------------------------------------------

// Every zero pattern of eight inputs, each row (or column) of the block with its own
// random values in that pattern.
TEST(InverseDct, RowPassMatchesTablesForEveryZeroPattern) {
    std::mt19937 rng(11);
    for (int pattern = 0; pattern < 256; ++pattern) {
        for (int trial = 0; trial < 64; ++trial) {
            Block in{};
            for (int i = 0; i < 64; ++i) {
                if (pattern & (1 << (i % 8))) in[i] = RandomValue(rng);
            }
            Block expected = in;
            ReferenceRows(expected);
            Block actual = in;
            InverseDctRows(actual.data());
            ASSERT_EQ(actual, expected) << "pattern " << pattern << "\n" << Show(in);
        }
    }
}

TEST(InverseDct, ColumnPassMatchesTablesForEveryZeroPattern) {
    std::mt19937 rng(12);
    for (int pattern = 0; pattern < 256; ++pattern) {
        for (int trial = 0; trial < 64; ++trial) {
            Block in{};
            for (int i = 0; i < 64; ++i) {
                if (pattern & (1 << (i / 8))) in[i] = RandomValue(rng);
            }
            Block expected = in;
            ReferenceColumns(expected);
            Block actual = in;
            InverseDctColumns(actual.data());
            ASSERT_EQ(actual, expected) << "pattern " << pattern << "\n" << Show(in);
        }
    }
}

// Extreme inputs stress the 32-bit sums and the 16-bit wrap of the results: every row
// made of the values 0, 1, -1, 32767, -32768.
TEST(InverseDct, ExtremeInputsMatchTables) {
    constexpr int16_t kValues[5] = {0, 1, -1, 32767, -32768};
    int32_t digits[8] = {};
    for (int n = 0; n < 390625; ++n) {  // 5^8 rows
        int rest = n;
        for (int& d : digits) {
            d = rest % 5;
            rest /= 5;
        }
        Block in{};
        for (int i = 0; i < 8; ++i) {
            in[i] = kValues[digits[i]];      // row 0
            in[8 * i] = kValues[digits[i]];  // column 0 (shares in[0])
        }
        Block rows = in;
        Block expectedRows = in;
        InverseDctRows(rows.data());
        ReferenceRows(expectedRows);
        ASSERT_EQ(rows, expectedRows) << Show(in);
        Block columns = in;
        Block expectedColumns = in;
        InverseDctColumns(columns.data());
        ReferenceColumns(expectedColumns);
        ASSERT_EQ(columns, expectedColumns) << Show(in);
    }
}

// Whole blocks of every density, the dense odd factorisation included.
TEST(InverseDct, WholeBlocksMatchTables) {
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> density(0, 64);
    std::uniform_int_distribution<int> position(0, 63);
    for (int trial = 0; trial < 40000; ++trial) {
        Block in{};
        const int count = density(rng);
        for (int i = 0; i < count; ++i) in[position(rng)] = RandomValue(rng);
        Block expected = in;
        ReferenceRows(expected);
        ReferenceColumns(expected);
        Block actual = in;
        InverseDct(actual.data());
        ASSERT_EQ(actual, expected) << Show(in);
    }
}

// ---- Pinned values --------------------------------------------------------------------

struct PinnedCase {
    const char* label;
    int index;  // natural index of the only coefficient
    int16_t value;
    std::array<int16_t, 8> rowValues;  // every row of the result (when byColumn: every column)
    bool byColumn;
};

TEST(InverseDct, PinnedSingleCoefficientBlocks) {
    const PinnedCase cases[] = {
        {"DC 80", 0, 80, {10, 10, 10, 10, 10, 10, 10, 10}, false},
        {"DC -3", 0, -3, {0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"DC -5", 0, -5, {-1, -1, -1, -1, -1, -1, -1, -1}, false},
        {"DC 1020", 0, 1020, {128, 128, 128, 128, 128, 128, 128, 128}, false},
        {"index 1", 1, 100, {17, 15, 10, 3, -3, -10, -15, -17}, false},
        // index 8 is the same function down the block: row 0 all 17, row 1 all 15, ...
        {"index 8", 8, 100, {17, 15, 10, 3, -3, -10, -15, -17}, true},
    };
    for (const PinnedCase& c : cases) {
        Block b{};
        b[c.index] = c.value;
        InverseDct(b.data());
        for (int m = 0; m < 8; ++m) {
            for (int n = 0; n < 8; ++n) {
                const int16_t want = c.byColumn ? c.rowValues[m] : c.rowValues[n];
                ASSERT_EQ(b[8 * m + n], want) << c.label << " at row " << m << " column " << n;
            }
        }
    }
}

TEST(InverseDct, RowWithOnlyX6UsesItsOwnCoefficients) {
    // The dense factorisation would give -220 and 220 in places 1, 2, 5 and 6.
    Block b{};
    b[6] = 42;
    InverseDctRows(b.data());
    const std::array<int16_t, 8> want = {91, -219, 219, -91, -91, 219, -219, 91};
    for (int n = 0; n < 8; ++n) EXPECT_EQ(b[n], want[n]) << "place " << n;
    for (int i = 8; i < 64; ++i) EXPECT_EQ(b[i], 0);
}

TEST(InverseDct, RowWithoutAcTermsIsFourTimesDcWrapped) {
    Block b{};
    b[0] = 100;
    b[8] = 9000;  // 36000 does not fit 16 bits: kept as 36000 - 65536
    InverseDctRows(b.data());
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(b[n], 400);
        EXPECT_EQ(b[8 + n], 36000 - 65536);
    }
}

// ---- Range-limit table and TransformMcuRow --------------------------------------------

uint8_t Saturate(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

TEST(RangeLimit, CoversMinus256To511) {
    test::KernelContext k;
    ASSERT_EQ(BuildRangeLimitTable(k.state()), IffOk);
    const uint8_t* limit = k.state().rangeLimit;
    for (int x = -256; x <= 511; ++x) ASSERT_EQ(limit[x], Saturate(x)) << x;
}

TEST(RangeLimit, ReportsNoMemory) {
    test::KernelContext k;
    k.state().rangeLimit = nullptr;
    platform::SetHeapFailure(1, 2);
    const int result = BuildRangeLimitTable(k.state());
    platform::SetHeapFailure(0);
    EXPECT_EQ(result, IffErrNoMemory);
    EXPECT_EQ(k.state().rangeLimit, nullptr);
}

// One MCU row of two scan components through TransformMcuRow.
struct McuRowFixture {
    test::KernelContext k;
    ComponentInfo comps[2]{};
    BlockArray coefRows[2]{};
    SampleArray views[2]{};
    static constexpr int32_t kViewRows = 24;

    // Component 0: 7 blocks across (paddedWidth 56) and 2 block rows; component 1: 3
    // blocks across, 1 block row. The views get 24 rows of paddedWidth + 8 samples.
    McuRowFixture() {
        DecompressState& s = k.state();
        EXPECT_EQ(BuildRangeLimitTable(s), IffOk);
        SelectInverseDct(s);  // every CPU level's kernel gives these samples
        comps[0].paddedWidth = 56;
        comps[0].mcuBlocksHigh = 2;
        comps[1].paddedWidth = 24;
        comps[1].mcuBlocksHigh = 1;
        s.compsInScan = 2;
        for (int i = 0; i < 2; ++i) {
            s.scanComponents[i] = &comps[i];
            coefRows[i] = k.memory()->AllocBlockArray(k.memory(), comps[i].paddedWidth / 8,
                                                      comps[i].mcuBlocksHigh);
            views[i] = k.memory()->AllocSampleArray(
                k.memory(), static_cast<uint32_t>(comps[i].paddedWidth + 8), kViewRows);
            EXPECT_NE(coefRows[i], nullptr);
            EXPECT_NE(views[i], nullptr);
            for (int r = 0; r < kViewRows; ++r) {
                std::memset(views[i][r], 0xA5, static_cast<size_t>(comps[i].paddedWidth + 8));
            }
        }
    }

    // The sample a block gives at (m, n): InverseDct then +128 and saturation.
    static Block Expected(const CoefBlock& block) {
        Block w;
        std::memcpy(w.data(), block.coef, sizeof(block.coef));
        InverseDct(w.data());
        for (int16_t& v : w) v = Saturate(v + 128);
        return w;
    }

    void Run(int32_t r0) { TransformMcuRow(*k.ctx, k.state(), coefRows, views, r0); }

    // Checks every sample of the views: blocks at rows r0.., canary elsewhere.
    void Check(int32_t r0) {
        for (int i = 0; i < 2; ++i) {
            const int32_t width = comps[i].paddedWidth;
            const int32_t filled = 8 * comps[i].mcuBlocksHigh;
            std::vector<Block> want;
            for (int32_t j = 0; j < comps[i].mcuBlocksHigh; ++j) {
                for (int32_t b = 0; b < width / 8; ++b) want.push_back(Expected(coefRows[i][j][b]));
            }
            for (int32_t r = 0; r < kViewRows; ++r) {
                for (int32_t c = 0; c < width + 8; ++c) {
                    const uint8_t got = views[i][r][c];
                    if (r < r0 || r >= r0 + filled || c >= width) {
                        ASSERT_EQ(got, 0xA5) << "component " << i << " row " << r << " col " << c;
                        continue;
                    }
                    const Block& block =
                        want[static_cast<size_t>((r - r0) / 8 * (width / 8) + c / 8)];
                    ASSERT_EQ(got, block[8 * ((r - r0) % 8) + c % 8])
                        << "component " << i << " row " << r << " col " << c;
                }
            }
        }
    }
};

TEST(TransformMcuRow, WritesEveryBlockAtItsPlaceAndLeavesBlocksUnchanged) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> density(0, 20);
    std::uniform_int_distribution<int> position(0, 63);
    std::uniform_int_distribution<int> coefficient(-300, 300);
    for (int32_t r0 : {0, 8}) {
        McuRowFixture f;
        std::vector<CoefBlock> before;
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < f.comps[i].mcuBlocksHigh; ++j) {
                for (int b = 0; b < f.comps[i].paddedWidth / 8; ++b) {
                    CoefBlock& block = f.coefRows[i][j][b];
                    std::memset(block.coef, 0, sizeof(block.coef));
                    block.coef[0] = static_cast<int16_t>(coefficient(rng) * 3);
                    // Every third block DC only, the others with a few AC terms.
                    if (b % 3 != 0) {
                        const int n = density(rng);
                        for (int t = 0; t < n; ++t) {
                            block.coef[position(rng)] = static_cast<int16_t>(coefficient(rng));
                        }
                    }
                    before.push_back(block);
                }
            }
        }
        f.Run(r0);
        f.Check(r0);
        size_t index = 0;
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < f.comps[i].mcuBlocksHigh; ++j) {
                for (int b = 0; b < f.comps[i].paddedWidth / 8; ++b) {
                    ASSERT_EQ(std::memcmp(&f.coefRows[i][j][b], &before[index++], 128), 0);
                }
            }
        }
    }
}

TEST(TransformMcuRow, PinnedSamplesAndSaturationOfCorruptValues) {
    struct Case {
        int16_t dc;
        int16_t ac1;  // coefficient at natural index 1 (0: the block is DC only)
        uint8_t sample;
    };
    // 4000 and -4000 give transform values 500 and -500, beyond the table's -384..383.
    const Case cases[] = {
        {80, 0, 138},   {-3, 0, 128},  {-5, 0, 127},   {1020, 0, 255},
        {4000, 0, 255}, {-4000, 0, 0}, {8000, 1, 255}, {-8000, 1, 0},
    };
    for (const Case& c : cases) {
        McuRowFixture f;
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < f.comps[i].mcuBlocksHigh; ++j) {
                for (int b = 0; b < f.comps[i].paddedWidth / 8; ++b) {
                    CoefBlock& block = f.coefRows[i][j][b];
                    std::memset(block.coef, 0, sizeof(block.coef));
                    block.coef[0] = c.dc;
                    block.coef[1] = c.ac1;
                }
            }
        }
        f.Run(0);
        for (int i = 0; i < 2; ++i) {
            for (int r = 0; r < 8 * f.comps[i].mcuBlocksHigh; ++r) {
                for (int col = 0; col < f.comps[i].paddedWidth; ++col) {
                    ASSERT_EQ(f.views[i][r][col], c.sample)
                        << "dc " << c.dc << " component " << i << " row " << r << " col " << col;
                }
            }
        }
    }
}

// Blocks of DC alone take a shortcut: it must agree with the full transform for every
// 16-bit DC value (4 x DC wraps above 8191), and corrupt dense blocks saturate.
TEST(TransformMcuRow, AnyCoefficientValuesGiveTheTransformsSaturatedSamples) {
    McuRowFixture f;
    std::mt19937 rng(22);
    int32_t dc = -32768;
    while (dc <= 32767) {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < f.comps[i].mcuBlocksHigh; ++j) {
                for (int b = 0; b < f.comps[i].paddedWidth / 8; ++b) {
                    CoefBlock& block = f.coefRows[i][j][b];
                    std::memset(block.coef, 0, sizeof(block.coef));
                    block.coef[0] = static_cast<int16_t>(dc <= 32767 ? dc : 0);
                    ++dc;
                    if (b == 6) {  // one dense block of extreme values per row
                        for (int16_t& v : block.coef) v = RandomValue(rng);
                    }
                }
            }
        }
        f.Run(0);
        f.Check(0);
    }
}

}  // namespace
}  // namespace linejpeg
