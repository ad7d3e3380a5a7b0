// The kernels every CPU level installs against the plain ones of level 0, through the real
// selection functions: identical output bit for bit on random and adversarial input, and
// nothing written outside the rows' own samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/decode/decoder_steps.h"
#include "platform/cpu_features.h"
#include "support/cpu_levels.h"
#include "support/jpeg_builder.h"
#include "support/kernel_support.h"
#include "support/test_io.h"

namespace linejpeg {
namespace {

constexpr uint8_t kGuard = 0xA5;

// "" when equal, else the first differing index and both bytes.
std::string FirstDifference(const std::vector<uint8_t>& actual,
                            const std::vector<uint8_t>& expected) {
    if (actual.size() != expected.size()) return "sizes differ";
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            return "byte " + std::to_string(i) + ": " + std::to_string(actual[i]) + " instead of " +
                   std::to_string(expected[i]);
        }
    }
    return "";
}

template <typename Fn>
struct Variant {
    std::string name;
    Fn fn;
};

// What the selections install at one CPU level: the inverse DCT, the upsamplers of a 4:2:2
// and a 4:2:0 chroma component, and the YCbCr converter.
struct SelectedKernels {
    std::string level;
    decltype(DecoderMethods::DecodeMcuRow) decodeRow;  // of the interleaved scan
    InverseDctStep idct;
    InverseDctClearStep idctClear;  // the single-scan path's clearing twin of idct
    UpsampleStep h2v1;
    UpsampleStep h2v2;
    ConvertRowStep ycc;
};

SelectedKernels SelectAt(const platform::CpuLevel& level) {
    const test::CpuLevelScope scope(level.mask);
    test::KernelContext kernels;
    DecompressState& s = kernels.state();
    ComponentInfo comps[3]{};
    comps[0].hSampling = comps[0].vSampling = 2;
    comps[1].hSampling = 1;
    comps[1].vSampling = 2;
    comps[2].hSampling = comps[2].vSampling = 1;
    s.maxHSampling = s.maxVSampling = 2;
    s.compsInScan = 3;
    for (int i = 0; i < 3; ++i) s.scanComponents[i] = &comps[i];
    EXPECT_EQ(SelectScanMethods(s), IffOk);
    s.jpegColorSpace = ColorYCbCr;
    s.numComponents = 3;
    EXPECT_EQ(SelectOutputConverter(s), IffOk);
    return {level.name,
            s.methods->DecodeMcuRow,
            s.methods->InverseDctBlockRow,
            SelectDecoderKernels().inverseDctBlockRowClear,
            s.methods->Upsample[1],
            s.methods->Upsample[2],
            s.methods->ConvertOutputRow};
}

// Level 0 first, then every level the CPU offers.
std::vector<SelectedKernels> SelectedAtEveryLevel() {
    std::vector<SelectedKernels> levels;
    for (const platform::CpuLevel& level : test::OfferedCpuLevels())
        levels.push_back(SelectAt(level));
    return levels;
}

// The kernels of the levels above 0 that differ from every level below, by name of the
// first level that installs them.
template <typename Fn>
std::vector<Variant<Fn>> DistinctVariants(Fn SelectedKernels::*slot) {
    std::vector<Variant<Fn>> variants;
    const auto levels = SelectedAtEveryLevel();
    std::vector<Fn> seen = {levels[0].*slot};
    for (size_t i = 1; i < levels.size(); ++i) {
        const Fn fn = levels[i].*slot;
        if (std::find(seen.begin(), seen.end(), fn) != seen.end()) continue;
        seen.push_back(fn);
        variants.push_back({levels[i].level, fn});
    }
    return variants;
}

std::vector<Variant<InverseDctStep>> IdctVariants() {
    return DistinctVariants(&SelectedKernels::idct);
}

// Eight output rows of `count` blocks, with guard bytes on both sides of every row.
struct BlockRowOutput {
    static constexpr int32_t kPad = 16;
    int32_t width;
    std::vector<uint8_t> storage;
    SampleRow rows[8];

    explicit BlockRowOutput(int32_t count) : width(8 * count) {
        storage.assign(static_cast<size_t>(8) * (width + 2 * kPad), kGuard);
        for (int m = 0; m < 8; ++m) rows[m] = storage.data() + m * (width + 2 * kPad) + kPad;
    }
};

class IdctTwins : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(BuildRangeLimitTable(kernels.state()), IffOk);
        portable = SelectAt(platform::kCpuLevels[0]).idct;
        if (IdctVariants().empty()) GTEST_SKIP() << "no other inverse DCT on this CPU or build";
    }

    // Transforms the blocks with every variant and the portable kernel; all must agree on
    // every byte of the rows, guards included.
    void ExpectSameAsPortable(const std::vector<CoefBlock>& blocks, const std::string& label) {
        const auto count = static_cast<int32_t>(blocks.size());
        const std::vector<CoefBlock> original = blocks;
        BlockRowOutput expected(count);
        portable(blocks.data(), count, workspace, kernels.state().rangeLimit, expected.rows);
        for (const auto& variant : IdctVariants()) {
            BlockRowOutput actual(count);
            variant.fn(blocks.data(), count, workspace, kernels.state().rangeLimit, actual.rows);
            ASSERT_EQ(FirstDifference(actual.storage, expected.storage), "")
                << variant.name << ": " << label << ", rows of "
                << expected.width + 2 * BlockRowOutput::kPad;
            ASSERT_EQ(
                0, std::memcmp(blocks.data(), original.data(), blocks.size() * sizeof(CoefBlock)))
                << variant.name << " changed its input: " << label;
        }
        // The clearing twins of every level, the portable one included: the same bytes, and
        // every block zero afterwards.
        for (const SelectedKernels& level : SelectedAtEveryLevel()) {
            std::vector<CoefBlock> cleared = blocks;
            BlockRowOutput actual(count);
            level.idctClear(cleared.data(), count, workspace, kernels.state().rangeLimit,
                            actual.rows);
            ASSERT_EQ(FirstDifference(actual.storage, expected.storage), "")
                << level.level << " clearing twin: " << label;
            const std::vector<CoefBlock> zero(blocks.size(), CoefBlock{});
            ASSERT_EQ(0, std::memcmp(cleared.data(), zero.data(), zero.size() * sizeof(CoefBlock)))
                << level.level << " clearing twin left a coefficient: " << label;
        }
    }

    test::KernelContext kernels;
    InverseDctStep portable = nullptr;
    int16_t workspace[64] = {};
    std::mt19937 rng{20240611};
};

int16_t RandomNonZero(std::mt19937& rng, int32_t magnitude) {
    std::uniform_int_distribution<int32_t> d(-magnitude, magnitude);
    int32_t v = 0;
    while (v == 0) v = d(rng);
    return static_cast<int16_t>(v);
}

// Blocks with only a DC coefficient, every DC value, in pairs of flat blocks and beside a
// block with one AC coefficient.
TEST_F(IdctTwins, EveryFlatBlockMatchesPortable) {
    std::vector<CoefBlock> flat(512);
    for (int32_t first = -32768; first < 32768; first += 512) {
        for (int32_t i = 0; i < 512; ++i) {
            flat[i] = CoefBlock{};
            flat[i].coef[0] = static_cast<int16_t>(first + i);
            if (i % 64 == 63) flat[i].coef[1 + i % 63] = 1;
        }
        ExpectSameAsPortable(flat, "flat blocks from " + std::to_string(first));
    }
}

// Every zero pattern of the eight inputs of a row, with the rows of one block each taking a
// different pattern so that the SIMD lanes disagree; the same for columns, by making only
// the rows of a pattern non-zero (the row pass then leaves that pattern in every column).
TEST_F(IdctTwins, EveryZeroPatternMatchesPortable) {
    for (const int32_t magnitude : {3, 60, 1023, 32767}) {
        std::vector<CoefBlock> rowPatterns(256), columnPatterns(256), dcColumns(256);
        for (int p = 0; p < 256; ++p) {
            for (int m = 0; m < 8; ++m) {
                const int rowPattern = (p + 37 * m) & 255;
                for (int n = 0; n < 8; ++n) {
                    const bool rowOn = (rowPattern >> n) & 1;
                    const bool columnOn = (p >> m) & 1;
                    rowPatterns[p].coef[8 * m + n] = rowOn ? RandomNonZero(rng, magnitude) : 0;
                    columnPatterns[p].coef[8 * m + n] =
                        columnOn ? RandomNonZero(rng, magnitude) : 0;
                    dcColumns[p].coef[8 * m + n] =
                        columnOn && n == 0 ? RandomNonZero(rng, magnitude) : 0;
                }
            }
        }
        const std::string label = "magnitude " + std::to_string(magnitude);
        ExpectSameAsPortable(rowPatterns, "row patterns, " + label);
        ExpectSameAsPortable(columnPatterns, "column patterns, " + label);
        ExpectSameAsPortable(dcColumns, "DC-only rows, " + label);
    }
}

// The extremes of 16 bits, where the row pass results leave 16 bits and the clamp of the
// level shift must saturate rather than wrap.
TEST_F(IdctTwins, ExtremeCoefficientsMatchPortable) {
    const int16_t extremes[] = {-32768, 32767, -32767, 16384, -16385, 1, -1, 0, 0, 0};
    std::uniform_int_distribution<int> pick(0, sizeof extremes / sizeof extremes[0] - 1);
    std::vector<CoefBlock> blocks(512);
    for (auto& block : blocks) {
        for (auto& c : block.coef) c = extremes[pick(rng)];
    }
    // Blocks of one value everywhere, and DC alone at the extremes.
    for (const int16_t v :
         {int16_t{-32768}, int16_t{32767}, int16_t{-3}, int16_t{-5}, int16_t{1020}}) {
        CoefBlock flat{}, dc{};
        for (auto& c : flat.coef) c = v;
        dc.coef[0] = v;
        blocks.push_back(flat);
        blocks.push_back(dc);
    }
    ExpectSameAsPortable(blocks, "extremes");
}

// The largest sums of the column pass, where the SIMD kernels' rounding (with the level
// shift in it) comes closest to 2^31: rows of DC alone leave 4 x DC in every column, so
// DC values of 8,191 and -8,192 give column inputs of 32,764 and -32,768, here with the
// signs of each output's constants (and all reversed), so that every product adds up.
TEST_F(IdctTwins, LargestColumnSumsMatchPortable) {
    // Sign of the constant of input m (the row) in output k (the sample row).
    const char* const kSigns[8] = {"++++++++", "+++-----", "++---+++", "++--++--",
                                   "+--++--+", "+--+--+-", "+-++-+-+", "+-+-+-+-"};
    std::vector<CoefBlock> blocks;
    for (const char* signs : kSigns) {
        for (const bool reversed : {false, true}) {
            CoefBlock block{};
            for (int m = 0; m < 8; ++m) {
                block.coef[8 * m] = (signs[m] == '+') != reversed ? int16_t{8191} : int16_t{-8192};
            }
            blocks.push_back(block);
        }
    }
    ExpectSameAsPortable(blocks, "largest column sums");
}

// Coefficient blocks as an encoder leaves them: magnitude falling with frequency, most
// high frequencies zero; and fully random 16-bit blocks.
TEST_F(IdctTwins, RandomBlocksMatchPortable) {
    std::vector<CoefBlock> realistic(2000), noise(500);
    std::uniform_real_distribution<double> u(0, 1);
    for (auto& block : realistic) {
        const double keep = u(rng);
        for (int k = 0; k < 64; ++k) {
            const int freq = k / 8 + k % 8;
            const double scale = 1024.0 / (1 + freq * freq);
            const bool on = k == 0 || u(rng) < keep / (1 + freq);
            block.coef[k] = on ? static_cast<int16_t>((u(rng) * 2 - 1) * scale) : 0;
        }
    }
    std::uniform_int_distribution<int32_t> any(-32768, 32767);
    for (auto& block : noise) {
        for (auto& c : block.coef) c = static_cast<int16_t>(any(rng));
    }
    ExpectSameAsPortable(realistic, "realistic");
    ExpectSameAsPortable(noise, "noise");
}

// Blocks whose coefficients lie in the top-left 4 x 4, which the SIMD kernels transform by
// a shorter path: every zero pattern of the 15 AC terms there (the DC random, zero
// included), at small, large and extreme magnitudes (the row pass's results leave 16 bits),
// in shuffled order so that pairs of blocks mix the patterns.
TEST_F(IdctTwins, EveryTopLeftPatternMatchesPortable) {
    for (const int32_t magnitude : {3, 1023, 32767, 32768}) {
        std::vector<CoefBlock> blocks(1 << 15);
        std::uniform_int_distribution<int32_t> dc(-magnitude, magnitude - 1);
        std::uniform_int_distribution<int> extreme(0, 2);
        for (int p = 0; p < (1 << 15); ++p) {
            CoefBlock& block = blocks[static_cast<size_t>(p)];
            block.coef[0] = static_cast<int16_t>(dc(rng));
            for (int i = 1; i < 16; ++i) {
                if (((p >> (i - 1)) & 1) == 0) continue;
                const int16_t value = magnitude == 32768
                                          ? std::array<int16_t, 3>{-32768, 32767, -1}[extreme(rng)]
                                          : RandomNonZero(rng, magnitude);
                block.coef[8 * (i / 4) + i % 4] = value;
            }
        }
        std::shuffle(blocks.begin(), blocks.end(), rng);
        ExpectSameAsPortable(blocks, "top-left 4 x 4, magnitude " + std::to_string(magnitude));
    }
}

// The border of the shorter path: a top-left 4 x 4 block with one more coefficient at each
// position outside it, and every order of a DC-only, a 4 x 4 and a full block in pairs and
// as the odd last block.
TEST_F(IdctTwins, BlocksJustOutsideTheTopLeftMatchPortable) {
    auto topLeft = [&] {
        CoefBlock block{};
        for (int m = 0; m < 4; ++m) {
            for (int n = 0; n < 4; ++n) block.coef[8 * m + n] = RandomNonZero(rng, 300);
        }
        return block;
    };
    std::vector<CoefBlock> border;
    for (int k = 0; k < 64; ++k) {
        if (k / 8 < 4 && k % 8 < 4) continue;
        for (const int16_t extra : {int16_t{1}, int16_t{-1}, int16_t{-32768}}) {
            border.push_back(topLeft());
            border.back().coef[k] = extra;
        }
    }
    ExpectSameAsPortable(border, "one coefficient outside the top-left 4 x 4");

    CoefBlock dcOnly{};
    dcOnly.coef[0] = -77;
    CoefBlock full = topLeft();
    full.coef[63] = 5;
    const CoefBlock kinds[3] = {dcOnly, topLeft(), full};
    std::vector<CoefBlock> mixed;
    for (int first = 0; first < 3; ++first) {
        for (int second = 0; second < 3; ++second) {
            mixed.push_back(kinds[first]);
            mixed.push_back(kinds[second]);
        }
    }
    for (int last = 0; last < 3; ++last) {
        std::vector<CoefBlock> row = mixed;
        row.push_back(kinds[last]);
        ExpectSameAsPortable(row, "pairs of every kind, last kind " + std::to_string(last));
    }
}

// Every group of four of those kinds, at each alignment of the groups to the row's start
// (the four-block kernel takes a group with a full block in it, the two-block kernels the
// runs of other groups and the row's last blocks).
TEST_F(IdctTwins, EveryGroupOfFourKindsMatchesPortable) {
    CoefBlock kinds[3]{};
    kinds[0].coef[0] = 91;
    for (int m = 0; m < 4; ++m) {
        for (int n = 0; n < 4; ++n) kinds[1].coef[8 * m + n] = RandomNonZero(rng, 300);
    }
    kinds[2] = kinds[1];
    kinds[2].coef[8 * 7 + 7] = -3;
    for (int shift = 0; shift < 4; ++shift) {
        std::vector<CoefBlock> row(static_cast<size_t>(shift), kinds[2]);
        for (int group = 0; group < 81; ++group) {
            for (int g = group, i = 0; i < 4; ++i, g /= 3) row.push_back(kinds[g % 3]);
        }
        ExpectSameAsPortable(row, "groups of four kinds after " + std::to_string(shift));
    }
}

// Rows of 1 to 9 blocks: the pairing of the two-block kernel and its odd last block.
TEST_F(IdctTwins, EveryRowLengthMatchesPortable) {
    std::uniform_int_distribution<int32_t> small(-200, 200);
    for (int32_t count = 1; count <= 9; ++count) {
        std::vector<CoefBlock> blocks(static_cast<size_t>(count));
        for (size_t b = 0; b < blocks.size(); ++b) {
            for (int k = 0; k < 64; ++k) {
                // Alternate DC-only and full blocks so that pairs mix the two.
                blocks[b].coef[k] =
                    (k == 0 || (b + count) % 2 == 0) ? static_cast<int16_t>(small(rng)) : 0;
            }
        }
        ExpectSameAsPortable(blocks, std::to_string(count) + " blocks");
    }
}

// ---- Upsamplers -------------------------------------------------------------------------

using UpsampleFn = std::remove_reference_t<decltype(DecoderMethods{}.Upsample[0])>;

// Rows with a guard region behind each: junk behind the input rows (a kernel that reads it
// would disagree with the portable one), a known byte behind the output rows.
struct GuardedRows {
    static constexpr int32_t kGuardBytes = 32;
    std::vector<std::vector<uint8_t>> storage;
    std::vector<SampleRow> rows;

    GuardedRows(int32_t count, int32_t width, uint8_t fill) {
        storage.assign(static_cast<size_t>(count),
                       std::vector<uint8_t>(static_cast<size_t>(width + kGuardBytes), fill));
        for (auto& row : storage) rows.push_back(row.data());
    }
};

struct UpsampleCase {
    std::string name;
    UpsampleStep portable;
    UpsampleStep variant;
    int32_t rowsOut;  // output rows per input row
};

std::vector<UpsampleCase> UpsampleVariants() {
    std::vector<UpsampleCase> v;
    const SelectedKernels plain = SelectAt(platform::kCpuLevels[0]);
    for (const auto& h2v1 : DistinctVariants(&SelectedKernels::h2v1))
        v.push_back({"h2v1 " + h2v1.name, plain.h2v1, h2v1.fn, 1});
    for (const auto& h2v2 : DistinctVariants(&SelectedKernels::h2v2))
        v.push_back({"h2v2 " + h2v2.name, plain.h2v2, h2v2.fn, 2});
    return v;
}

// Input widths 1 to 64 and a few long rows, output widths from below twice the input
// (the output limit cuts the interpolation short) to above it (the tail fill), one and two
// input rows, on random, flat and alternating 0 / 255 rows.
TEST(UpsampleTwins, EveryWidthMatchesPortable) {
    const auto variants = UpsampleVariants();
    if (variants.empty()) GTEST_SKIP() << "no other upsampler on this CPU or build";
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 64; ++w) widths.push_back(w);
    for (int32_t w : {100, 255, 517}) widths.push_back(w);
    for (const auto& variant : variants) {
        for (int32_t w : widths) {
            for (int32_t outWidth : {2 * w, 2 * w - 1, 2 * w + 7, 2 * w - 9, 2 * w + 16}) {
                if (outWidth < 1) continue;
                for (int32_t inRows : {1, 2}) {
                    for (int pattern = 0; pattern < 3; ++pattern) {
                        // above, current and below rows, each with junk behind it.
                        GuardedRows in(3 * inRows, w, 0);
                        for (auto& row : in.storage) {
                            for (size_t k = 0; k < row.size(); ++k) {
                                const bool inside = static_cast<int32_t>(k) < w;
                                row[k] = !inside || pattern == 0 ? static_cast<uint8_t>(byte(rng))
                                         : pattern == 1          ? 255
                                                        : static_cast<uint8_t>(k % 2 ? 255 : 0);
                            }
                        }
                        const SampleRow* above = in.rows.data();
                        const SampleRow* current = in.rows.data() + inRows;
                        const SampleRow* below = in.rows.data() + 2 * inRows;
                        const int32_t outRows = inRows * variant.rowsOut;
                        GuardedRows expected(outRows, outWidth, kGuard);
                        GuardedRows actual(outRows, outWidth, kGuard);
                        const int32_t vFactor = variant.rowsOut;
                        variant.portable({above, current, below, w, inRows, 2, vFactor,
                                          expected.rows.data(), outWidth, outRows});
                        variant.variant({above, current, below, w, inRows, 2, vFactor,
                                         actual.rows.data(), outWidth, outRows});
                        for (int32_t r = 0; r < outRows; ++r) {
                            ASSERT_EQ(FirstDifference(actual.storage[r], expected.storage[r]), "")
                                << variant.name << ", width " << w << " -> " << outWidth << ", "
                                << inRows << " rows, pattern " << pattern << ", row " << r;
                        }
                    }
                }
            }
        }
    }
}

// ---- Colour conversion ------------------------------------------------------------------

std::vector<Variant<ConvertRowStep>> ConvertVariants() {
    return DistinctVariants(&SelectedKernels::ycc);
}

// Every (Y, Cb, Cr) triple, 4,096 pixels to a row, the row start moving through the
// positions of a vector step.
TEST(ColorConvertTwins, EveryInputTripleMatchesPortable) {
    const auto variants = ConvertVariants();
    if (variants.empty()) GTEST_SKIP() << "no other colour converter on this CPU or build";
    test::KernelContext kernels;
    ASSERT_EQ(BuildRangeLimitTable(kernels.state()), IffOk);
    constexpr int32_t kRow = 4096;
    std::vector<uint8_t> planes[3];
    for (auto& p : planes) p.resize(kRow + 16);
    std::vector<uint8_t> expected(3 * kRow), actual(3 * kRow);
    for (const auto& variant : variants) {
        for (uint32_t first = 0; first < (1u << 24); first += kRow) {
            const int32_t skew = static_cast<int32_t>((first / kRow) % 16);
            SampleRow starts[3];
            for (int c = 0; c < 3; ++c) starts[c] = planes[c].data() + skew;
            for (int32_t i = 0; i < kRow; ++i) {
                const uint32_t v = first + static_cast<uint32_t>(i);
                starts[0][i] = static_cast<uint8_t>(v >> 16);
                starts[1][i] = static_cast<uint8_t>(v >> 8);
                starts[2][i] = static_cast<uint8_t>(v);
            }
            SampleArray rows[3] = {&starts[0], &starts[1], &starts[2]};
            ConvertYCbCrRow(kernels.state(), 0, kRow, rows, expected.data());
            variant.fn(kernels.state(), 0, kRow, rows, actual.data());
            ASSERT_EQ(expected, actual) << variant.name << ", triples from " << first;
        }
    }
}

// Pixel counts 1 to 130 and long rows, on random samples and on every combination of the
// extremes 0, 1, 127, 128, 254, 255 (the clamp's ends); nothing written past the line.
TEST(ColorConvertTwins, EveryCountMatchesPortable) {
    const auto variants = ConvertVariants();
    if (variants.empty()) GTEST_SKIP() << "no other colour converter on this CPU or build";
    test::KernelContext kernels;
    ASSERT_EQ(BuildRangeLimitTable(kernels.state()), IffOk);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    const uint8_t extremes[] = {0, 1, 127, 128, 254, 255};
    std::vector<int32_t> counts;
    for (int32_t c = 1; c <= 130; ++c) counts.push_back(c);
    for (int32_t c : {216, 1000, 6 * 6 * 6}) counts.push_back(c);
    for (const auto& variant : variants) {
        for (int32_t count : counts) {
            for (int pattern = 0; pattern < 2; ++pattern) {
                GuardedRows planes(3, count, 0);
                for (int32_t j = 0; j < count; ++j) {
                    for (int c = 0; c < 3; ++c) {
                        const int digit = (j / (c == 0 ? 1 : c == 1 ? 6 : 36)) % 6;
                        planes.storage[c][j] =
                            pattern == 0 ? static_cast<uint8_t>(byte(rng)) : extremes[digit];
                    }
                }
                SampleArray rows[3] = {&planes.rows[0], &planes.rows[1], &planes.rows[2]};
                std::vector<uint8_t> expected(static_cast<size_t>(3 * count + 16), kGuard);
                std::vector<uint8_t> actual = expected;
                ConvertYCbCrRow(kernels.state(), 0, count, rows, expected.data());
                variant.fn(kernels.state(), 0, count, rows, actual.data());
                ASSERT_EQ(FirstDifference(actual, expected), "")
                    << variant.name << ", " << count << " pixels, pattern " << pattern;
            }
        }
    }
}

// ---- The chroma path: 2:1 upsampling finished inside the conversion --------------------

// What StartDecoder's selection leaves for the chroma of a YCbCr stripe at one CPU level:
// Y 2 x maxV, Cb 1 x cbV and Cr 1 x crV, chroma rows of w samples (the stripe 2w wide).
struct ChromaPath {
    std::string level;
    UpsampleStep cb, cr;
    ConvertRowStep convert;
};

struct ChromaLayout {
    const char* name;
    int32_t maxV, cbV, crV;
};
constexpr ChromaLayout kChromaLayouts[] = {
    {"4:2:0", 2, 1, 1}, {"4:2:2", 1, 1, 1}, {"Cb 1 x 2, Cr 1 x 1", 2, 2, 1}};

ChromaPath ChromaPathAt(const platform::CpuLevel& level, const ChromaLayout& layout, int32_t w) {
    const test::CpuLevelScope scope(level.mask);
    test::KernelContext kernels;
    DecompressState& s = kernels.state();
    ComponentInfo comps[3]{};
    const int32_t v[3] = {layout.maxV, layout.cbV, layout.crV};
    for (int i = 0; i < 3; ++i) {
        comps[i].componentIndex = static_cast<int16_t>(i);
        comps[i].hSampling = static_cast<int16_t>(i == 0 ? 2 : 1);
        comps[i].vSampling = static_cast<int16_t>(v[i]);
        comps[i].paddedWidth = i == 0 ? 2 * w : w;
        s.scanComponents[i] = &comps[i];
    }
    s.maxHSampling = 2;
    s.maxVSampling = static_cast<int16_t>(layout.maxV);
    s.compsInScan = 3;
    s.numComponents = 3;
    s.jpegColorSpace = ColorYCbCr;
    EXPECT_EQ(SelectScanMethods(s), IffOk);
    EXPECT_EQ(SelectOutputConverter(s), IffOk);
    SelectChromaSums(s, 2 * w);
    return {level.name, s.methods->Upsample[1], s.methods->Upsample[2],
            s.methods->ConvertOutputRow};
}

// One chroma component's row group: above, current and below rows (v each, w samples and
// junk behind), and the stripe rows it is upsampled into (maxV rows with room for sums
// rows, a guard behind).
struct ChromaGroup {
    GuardedRows in;
    GuardedRows out;
    int32_t v, maxV, w;

    ChromaGroup(int32_t v_, int32_t maxV_, int32_t w_)
        : in(3 * v_, w_, 0),
          out(maxV_, 2 * w_ + kChromaSumsExtraBytes, kGuard),
          v(v_),
          maxV(maxV_),
          w(w_) {}

    void Run(UpsampleStep step) {
        step({in.rows.data(), in.rows.data() + v, in.rows.data() + 2 * v, w, v, 2, maxV / v,
              out.rows.data(), 2 * w, maxV});
    }
};

// Samples of pattern 0 (random), 1 (flat: 255 in Cb, 0 in Cr), 2 (0 / 255 alternating
// across and down) and 3 (runs of five 0 or 255 across, alternating down).
uint8_t PatternSample(int pattern, int comp, int32_t row, int32_t k, std::mt19937& rng) {
    switch (pattern) {
        case 0:
            return static_cast<uint8_t>(rng() & 0xFF);
        case 1:
            return comp == 1 ? 255 : 0;
        case 2:
            return (k + row + comp) % 2 != 0 ? 255 : 0;
        default:
            return (k / 5 + row) % 2 != 0 ? 255 : 0;
    }
}

// One row group through the chroma path of every level against the plain level, for each
// layout: every line of the group, for chroma rows of 1 to 40 samples and a few long ones,
// pixel counts from the stripe's full 2w down to 2w - 15 (odd ones too); nothing read
// behind the input rows, nothing written behind the stripe rows or the line. From the AVX2
// level on the path is the sums pair.
TEST(ChromaPathTwins, EveryWidthAndCountMatchesPlainLevel) {
    test::KernelContext kernels;
    ASSERT_EQ(BuildRangeLimitTable(kernels.state()), IffOk);
    const DecompressState& state = kernels.state();
    std::mt19937 rng(23);
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 40; ++w) widths.push_back(w);
    for (int32_t w : {64, 100, 517}) widths.push_back(w);
    for (const ChromaLayout& layout : kChromaLayouts) {
        for (int32_t w : widths) {
            const ChromaPath plain = ChromaPathAt(platform::kCpuLevels[0], layout, w);
            std::vector<ChromaPath> variants;
            for (const platform::CpuLevel& level : test::OfferedCpuLevels()) {
                const ChromaPath path = ChromaPathAt(level, layout, w);
#if LINEJPEG_HAVE_AVX2
                if ((level.mask & platform::kCpuAvx2) != 0) {
                    auto sums = &ConvertYCbCrSumsRowAvx2;
#if LINEJPEG_HAVE_AVX512
                    if ((level.mask & platform::kCpuAvx512) != 0) sums = &ConvertYCbCrSumsRowAvx512;
#endif
                    ASSERT_EQ(path.convert, sums) << level.name;
                }
#endif
                if (path.convert != plain.convert) variants.push_back(path);
            }
            for (int pattern = 0; pattern < 4; ++pattern) {
                GuardedRows y(layout.maxV, 2 * w, 0);
                for (int32_t r = 0; r < layout.maxV; ++r) {
                    for (int32_t k = 0; k < 2 * w; ++k) {
                        y.storage[r][k] = PatternSample(pattern, 0, r, k, rng);
                    }
                }
                ChromaGroup cb(layout.cbV, layout.maxV, w), cr(layout.crV, layout.maxV, w);
                for (int comp = 1; comp <= 2; ++comp) {
                    ChromaGroup& g = comp == 1 ? cb : cr;
                    for (size_t r = 0; r < g.in.storage.size(); ++r) {
                        for (size_t k = 0; k < g.in.storage[r].size(); ++k) {
                            const auto column = static_cast<int32_t>(k);
                            g.in.storage[r][k] =
                                column < w ? PatternSample(pattern, comp, static_cast<int32_t>(r),
                                                           column, rng)
                                           : static_cast<uint8_t>(rng() & 0xFF);
                        }
                    }
                }
                // Every line of the group at every count, as one byte string per path.
                const auto lines = [&](const ChromaPath& path, ChromaGroup& cbGroup,
                                       ChromaGroup& crGroup) {
                    cbGroup.Run(path.cb);
                    crGroup.Run(path.cr);
                    const SampleArray rows[3] = {y.rows.data(), cbGroup.out.rows.data(),
                                                 crGroup.out.rows.data()};
                    std::vector<uint8_t> all;
                    for (int32_t count = 2 * w; count >= std::max(1, 2 * w - 15); --count) {
                        for (int32_t r = 0; r < layout.maxV; ++r) {
                            std::vector<uint8_t> line(static_cast<size_t>(3 * count + 16), kGuard);
                            path.convert(state, r, count, rows, line.data());
                            all.insert(all.end(), line.begin(), line.end());
                        }
                    }
                    return all;
                };
                ChromaGroup cbPlain = cb, crPlain = cr;
                const std::vector<uint8_t> expected = lines(plain, cbPlain, crPlain);
                for (const ChromaPath& variant : variants) {
                    ChromaGroup cbVariant = cb, crVariant = cr;
                    ASSERT_EQ(FirstDifference(lines(variant, cbVariant, crVariant), expected), "")
                        << variant.level << ", " << layout.name << ", chroma width " << w
                        << ", pattern " << pattern;
                    for (const ChromaGroup* g : {&cbVariant, &crVariant}) {
                        for (const auto& row : g->out.storage) {
                            ASSERT_TRUE(std::all_of(row.end() - GuardedRows::kGuardBytes, row.end(),
                                                    [](uint8_t b) { return b == kGuard; }))
                                << variant.level << ", " << layout.name << ", chroma width " << w
                                << ": written behind a stripe row";
                        }
                    }
                }
            }
        }
    }
}

// Whole images through the entry points at every level against the plain level, in each
// layout, of widths 1 to 33 and around the vector steps (the image's right edge at every
// position of a step), at odd heights, from noise data: every kind of coefficient block,
// and samples that clamp.
TEST(ChromaPathTwins, ImagesOfEverySizeMatchPlainLevel) {
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 33; ++w) widths.push_back(w);
    for (int32_t w : {47, 48, 49, 63, 64, 65, 95, 96, 97, 255}) widths.push_back(w);
    uint32_t seed = 1;
    for (const ChromaLayout& layout : kChromaLayouts) {
        for (int32_t width : widths) {
            for (int32_t height : {1, 9, 17, 31}) {
                test::JpegFile file = test::ColourFile(width, height, 2, layout.maxV, ++seed);
                file.components[1].v = layout.cbV;
                file.components[2].v = layout.crV;
                const int32_t mcus =
                    (width + 15) / 16 * ((height + 8 * layout.maxV - 1) / (8 * layout.maxV));
                file.data = test::NoiseData(mcus * 8 * 6, seed);
                const test::Bytes jpeg = test::BuildJpeg(file);
                test::Image plain;
                int32_t plainResult = 0;
                {
                    const test::CpuLevelScope scope(0);
                    plainResult = test::DecodeFromMemory(jpeg, &plain);
                }
                ASSERT_EQ(plainResult, IffOk) << layout.name << " " << width << " x " << height;
                for (const platform::CpuLevel& level : test::OfferedCpuLevels()) {
                    const test::CpuLevelScope scope(level.mask);
                    test::Image image;
                    ASSERT_EQ(test::DecodeFromMemory(jpeg, &image), IffOk);
                    ASSERT_EQ(FirstDifference(image.pixels, plain.pixels), "")
                        << level.name << ", " << layout.name << " " << width << " x " << height;
                }
            }
        }
    }
}

TEST(KernelSelection, PlainLevelInstallsThePortableKernels) {
    const SelectedKernels plain = SelectAt(platform::kCpuLevels[0]);
    EXPECT_EQ(plain.decodeRow, &DecodeMcuRowInterleaved);
    EXPECT_EQ(plain.idct, &InverseDctBlockRow);
    EXPECT_EQ(plain.idctClear, &InverseDctBlockRowClear);
    EXPECT_EQ(plain.h2v1, &UpsampleH2V1);
    EXPECT_EQ(plain.h2v2, &UpsampleH2V2);
    EXPECT_EQ(plain.ycc, &ConvertYCbCrRow);
}

// Each level installs the row decoder of its kind, and each level with SSE2 or AVX2 kernels
// of its own in every slot that has them, so that the comparisons above reach every variant
// file.
TEST(KernelSelection, EverySimdLevelInstallsItsOwnKernels) {
    const SelectedKernels plain = SelectAt(platform::kCpuLevels[0]);
    const SelectedKernels* sse2 = nullptr;
    const auto levels = SelectedAtEveryLevel();
    for (size_t i = 0; i < levels.size(); ++i) {
        const uint32_t mask = test::OfferedCpuLevels()[i].mask;
        const SelectedKernels& k = levels[i];
        EXPECT_EQ(k.decodeRow,
                  (mask & platform::kCpuWide) != 0 ? &DecodeMcuRowWide : &DecodeMcuRowInterleaved)
            << k.level;
        if ((mask & platform::kCpuSse2) != 0 && LINEJPEG_HAVE_SSE2) {
            EXPECT_NE(k.idct, plain.idct) << k.level;
            EXPECT_NE(k.idctClear, plain.idctClear) << k.level;
            EXPECT_NE(k.h2v1, plain.h2v1) << k.level;
            EXPECT_NE(k.h2v2, plain.h2v2) << k.level;
            EXPECT_NE(k.ycc, plain.ycc) << k.level;
            if (sse2 == nullptr) sse2 = &k;
        }
        if ((mask & platform::kCpuAvx2) != 0 && LINEJPEG_HAVE_AVX2) {
            ASSERT_NE(sse2, nullptr);
            EXPECT_NE(k.idct, sse2->idct) << k.level;
            EXPECT_NE(k.idctClear, sse2->idctClear) << k.level;
            EXPECT_EQ(k.h2v1, sse2->h2v1) << k.level;  // no AVX2 twin
            EXPECT_NE(k.h2v2, sse2->h2v2) << k.level;
            EXPECT_NE(k.ycc, sse2->ycc) << k.level;
        }
    }
}

}  // namespace
}  // namespace linejpeg
