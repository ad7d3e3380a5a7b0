// The SIMD kernels against their portable twins: identical output bit for bit on random
// and adversarial input, and nothing written outside the rows' own samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.h"
#include "support/kernel_support.h"

namespace linejpeg {
namespace {

constexpr uint8_t kGuard = 0xA5;

// "" when equal, else the first differing index and both bytes.
std::string FirstDifference(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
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

using IdctFn = decltype(&InverseDctBlockRow);

std::vector<Variant<IdctFn>> IdctVariants() {
    std::vector<Variant<IdctFn>> v;
#if defined(__SSE2__)
    if (platform::CpuHasSse2()) v.push_back({"sse2", InverseDctBlockRowSse2});
#endif
#if defined(__SSE2__) && defined(__x86_64__)
    if (platform::CpuHasAvx2()) v.push_back({"avx2", InverseDctBlockRowAvx2});
#endif
    return v;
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

class FastIdct : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(BuildRangeLimitTable(kernels.state()), IffOk);
        if (IdctVariants().empty()) GTEST_SKIP() << "no SIMD inverse DCT on this CPU or build";
    }

    // Transforms the blocks with every variant and the portable kernel; all must agree on
    // every byte of the rows, guards included.
    void ExpectSameAsPortable(const std::vector<CoefBlock>& blocks, const std::string& label) {
        const auto count = static_cast<int32_t>(blocks.size());
        const std::vector<CoefBlock> original = blocks;
        BlockRowOutput expected(count);
        InverseDctBlockRow(blocks.data(), count, workspace, kernels.state().rangeLimit,
                           expected.rows);
        for (const auto& variant : IdctVariants()) {
            BlockRowOutput actual(count);
            variant.fn(blocks.data(), count, workspace, kernels.state().rangeLimit, actual.rows);
            ASSERT_EQ(FirstDifference(actual.storage, expected.storage), "")
                << variant.name << ": " << label << ", rows of " << expected.width + 2 * BlockRowOutput::kPad;
            ASSERT_EQ(
                0, std::memcmp(blocks.data(), original.data(), blocks.size() * sizeof(CoefBlock)))
                << variant.name << " changed its input: " << label;
        }
    }

    test::KernelContext kernels;
    int16_t workspace[64] = {};
    std::mt19937 rng{20240611};
};

int16_t RandomNonZero(std::mt19937& rng, int32_t magnitude) {
    std::uniform_int_distribution<int32_t> d(-magnitude, magnitude);
    int32_t v = 0;
    while (v == 0) v = d(rng);
    return static_cast<int16_t>(v);
}

// Every zero pattern of the eight inputs of a row, with the rows of one block each taking a
// different pattern so that the SIMD lanes disagree; the same for columns, by making only
// the rows of a pattern non-zero (the row pass then leaves that pattern in every column).
TEST_F(FastIdct, EveryZeroPatternMatchesPortable) {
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
TEST_F(FastIdct, ExtremeCoefficientsMatchPortable) {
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

// Coefficient blocks as an encoder leaves them: magnitude falling with frequency, most
// high frequencies zero; and fully random 16-bit blocks.
TEST_F(FastIdct, RandomBlocksMatchPortable) {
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

// Rows of 1 to 9 blocks: the pairing of the two-block kernel and its odd last block.
TEST_F(FastIdct, EveryRowLengthMatchesPortable) {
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

TEST(KernelSelection, PortableSwitchInstallsPortableKernels) {
    test::KernelContext kernels;
    platform::SetPortableKernelsOnly(true);
    SelectInverseDct(kernels.state());
    EXPECT_EQ(kernels.state().methods->InverseDctBlockRow, &InverseDctBlockRow);
    platform::SetPortableKernelsOnly(false);
    SelectInverseDct(kernels.state());
#if defined(__SSE2__) && defined(__x86_64__)
    EXPECT_EQ(kernels.state().methods->InverseDctBlockRow,
              platform::CpuHasAvx2() ? &InverseDctBlockRowAvx2 : &InverseDctBlockRowSse2);
#endif
}

}  // namespace
}  // namespace linejpeg
