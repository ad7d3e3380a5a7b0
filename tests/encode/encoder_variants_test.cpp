// The encoder's variants against its plain kernels (CPU level 0), through the real
// selections, on random and extreme inputs:
// - EncoderLevels: whole files at every CPU level the machine offers, byte for byte;
// - FusedBlock: the fused block path (generic and AVX2 builds) piece by piece: divisors,
//   forward DCT, transform into natural order, block coders;
// - EncoderSimdTwins: the SSE2 and AVX2 RGB converters and the SSE2 downsampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/encode/fused_block_inl.h"
#include "encode/encoder_harness.h"
#include "platform/cpu_features.h"
#include "support/cpu_levels.h"

namespace linejpeg::test {
namespace {

struct Encoded {
    int32_t result = 0;
    Bytes bytes;
    std::vector<int32_t> writeSizes;
};

Encoded EncodeWith(uint32_t cpuMask, const Image& image, int quality) {
    const CpuLevelScope level(cpuMask);
    MemoryFile file;
    int32_t info[IffInfoWords] = {
        0, image.width, image.height, image.channels == 1 ? IffColorGray : IffColorRgb, 8, 1, 0};
    Encoded out;
    const int32_t h = file.Open(IffModeWrite, info);
    if (h < 0) {
        out.result = h;
        return out;
    }
    (void)IFFControl(h, IffCtlJpegQuality, quality, 0, nullptr);
    const size_t lineBytes = static_cast<size_t>(image.width) * image.channels;
    for (int32_t y = 0; y < image.height; ++y) {
        (void)IFFPutLine(h, 1, image.pixels.data() + y * lineBytes);
    }
    out.result = IFFClose(h);
    out.bytes = file.data;
    out.writeSizes = file.writeSizes;
    return out;
}

// Every CPU level the machine offers writes level 0's file, in the same writes.
void ExpectSameFile(const Image& image, int quality) {
    const Encoded plain = EncodeWith(0, image, quality);
    ASSERT_EQ(plain.result, IffOk);
    for (const platform::CpuLevel& level : OfferedCpuLevels()) {
        if (level.mask == 0) continue;
        const Encoded variant = EncodeWith(level.mask, image, quality);
        ASSERT_EQ(variant.result, IffOk) << level.name;
        ASSERT_EQ(variant.bytes, plain.bytes)
            << level.name << ": " << image.width << " x " << image.height << " x " << image.channels
            << " q" << quality;
        ASSERT_EQ(variant.writeSizes, plain.writeSizes) << level.name;
    }
}

// Whether the AVX2 build of the fused path exists here and may run on this CPU.
bool FusedAvx2Offered() {
    return LINEJPEG_HAVE_AVX2 &&
           (platform::CpuFeaturesDetected() & kFusedCoderAvx2Features) == kFusedCoderAvx2Features;
}

TEST(EncoderLevels, FilesMatchThePlainEncoderForEveryWidthUpTo64) {
    for (int32_t width = 1; width <= 64; ++width) {
        const int32_t height = 1 + (width * 7) % 41;  // odd and even heights, 1..41
        const int quality = 1 + (width * 37) % 100;
        for (int channels : {1, 3}) {
            const auto seed = static_cast<uint32_t>(width * 4 + channels);
            ExpectSameFile(MakeTestImage(width, height, channels, seed), quality);
            ExpectSameFile(NoiseImage(width, height, channels, seed), 101 - quality);
        }
    }
}

TEST(EncoderLevels, FilesMatchThePlainEncoderAtEveryQuality) {
    const Image photo = MakeTestImage(37, 29, 3, 5);
    const Image noise = NoiseImage(23, 17, 3, 6);
    const Image grey = NoiseImage(19, 21, 1, 7);
    for (int quality = 1; quality <= 100; ++quality) {
        ExpectSameFile(photo, quality);
        ExpectSameFile(noise, quality);
        ExpectSameFile(grey, quality);
    }
}

// Noise at quality 100 gives long codes, many 0xFF bytes and several buffer flushes.
TEST(EncoderLevels, LargeFilesMatchAcrossStreamBufferFlushes) {
    ExpectSameFile(NoiseImage(1023, 301, 3, 11), 100);
    ExpectSameFile(NoiseImage(2001, 203, 1, 12), 97);
}

TEST(FusedBlock, ReciprocalQuotientsEqualDivisionForEveryDivisor) {
    QuantTable table;
    QuantDivisors divisors;
    for (int32_t q = 1; q <= 32767; ++q) {
        for (auto& v : table.values) v = static_cast<uint16_t>(q);
        ASSERT_TRUE(BuildQuantDivisors(table, divisors));
        const uint32_t m = divisors.multiplier[0];
        const uint32_t half = divisors.half[0];
        // The transform's outputs lie well inside -4096..4096
        // (ForwardDctMatchesThePlainTransformAndStaysInRange below checks it), the range of the
        // 16-bit form; the ends of the 16-bit range are checked for the 32-bit one as well.
        static_assert(kShortQuantRange == 4096);
        for (int32_t a = -4096; a <= 4096; ++a) {
            const int16_t expected = QuantizeCoefficient(a, q);
            if (QuantizeWithDivisor(a, m, half) != expected ||
                QuantizeWithShortDivisor(a, divisors, 0) != expected) {
                FAIL() << a << " / " << q;
            }
        }
        for (int32_t a : {-32768, -32767, -20000, 20000, 32766, 32767}) {
            ASSERT_EQ(QuantizeWithDivisor(a, m, half), QuantizeCoefficient(a, q))
                << a << " / " << q;
        }
    }
    table.values[5] = 0;
    EXPECT_FALSE(BuildQuantDivisors(table, divisors));
    table.values[5] = 32768;
    EXPECT_FALSE(BuildQuantDivisors(table, divisors));
}

// Level-shifted sample blocks: random, flat extremes, and for every coefficient the ±128
// sign pattern of its basis function (the input that drives it furthest).
std::vector<std::vector<int16_t>> AdversarialSampleBlocks() {
    std::vector<std::vector<int16_t>> blocks;
    std::mt19937 rng(3);
    for (int n = 0; n < 2000; ++n) {
        std::vector<int16_t> b(64);
        for (auto& v : b) v = static_cast<int16_t>(static_cast<int>(rng() % 256) - 128);
        blocks.push_back(b);
    }
    for (int v : {-128, 127, 0}) blocks.emplace_back(64, static_cast<int16_t>(v));
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            for (int polarity : {1, -1}) {
                std::vector<int16_t> b(64);
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        const double basis = std::cos((2 * x + 1) * u * M_PI / 16) *
                                             std::cos((2 * y + 1) * v * M_PI / 16);
                        b[8 * y + x] = static_cast<int16_t>(basis * polarity >= 0 ? 127 : -128);
                    }
                }
                blocks.push_back(b);
            }
        }
    }
    return blocks;
}

// The fused path block by block, built here from fused_block_inl.h as the library builds
// it: the transform into natural order with its zig-zag mask of non-zero coefficients, and
// the Huffman bits of such a block through the 64-bit accumulator; again compiled for AVX2
// CPUs with BMI1, BMI2 and LZCNT, as fused_block_avx2.cpp compiles its coder.
uint64_t TransformBlockNatural(const SampleRow* rows, int32_t firstRow, int32_t firstColumn,
                               int16_t* natural, const QuantDivisors& divisors) {
    return fused::TransformBlockNaturalInline(rows, firstRow, firstColumn, natural, divisors);
}

void EncodeNaturalBlock(DriverContext& ctx, const int16_t* natural, uint64_t nonzero,
                        int16_t dcDiff, const uint32_t* dcWords, const uint32_t* acWords) {
    fused::BitAccumulator a = fused::LoadAccumulator(ctx.encoder);
    fused::EncodeNaturalBlock(ctx, a, natural, nonzero, dcDiff, dcWords, acWords);
    fused::StoreAccumulator(ctx, a);
}

#if LINEJPEG_HAVE_AVX2
LINEJPEG_TARGET_AVX2_BMI2 uint64_t TransformBlockNaturalAvx2(const SampleRow* rows,
                                                             int32_t firstRow, int32_t firstColumn,
                                                             int16_t* natural,
                                                             const QuantDivisors& divisors) {
    return fused::TransformBlockNaturalInline(rows, firstRow, firstColumn, natural, divisors);
}

LINEJPEG_TARGET_AVX2_BMI2 void EncodeNaturalBlockAvx2(DriverContext& ctx, const int16_t* natural,
                                                      uint64_t nonzero, int16_t dcDiff,
                                                      const uint32_t* dcWords,
                                                      const uint32_t* acWords) {
    fused::BitAccumulator a = fused::LoadAccumulator(ctx.encoder);
    fused::EncodeNaturalBlock(ctx, a, natural, nonzero, dcDiff, dcWords, acWords);
    fused::StoreAccumulator(ctx, a);
}
#endif

// The fused path's transform on its own, as it runs inside TransformBlockNaturalInline.
void ForwardDctFused(int16_t* block) {
#if LINEJPEG_HAVE_SSE2
    __m128i rows[8];
    for (int r = 0; r < 8; ++r) {
        rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
    }
    fused::TransformRegisters(rows);
    for (int r = 0; r < 8; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r), rows[r]);
#else
    ForwardDct(block);
#endif
}

TEST(FusedBlock, ForwardDctMatchesThePlainTransformAndStaysInRange) {
    int32_t largest = 0;
    for (const auto& input : AdversarialSampleBlocks()) {
        int16_t plain[64];
        int16_t fused[64];
        std::memcpy(plain, input.data(), sizeof plain);
        std::memcpy(fused, input.data(), sizeof fused);
        ForwardDct(plain);
        ForwardDctFused(fused);
        ASSERT_EQ(0, std::memcmp(plain, fused, sizeof plain));
        for (int16_t v : plain) largest = std::max(largest, static_cast<int32_t>(std::abs(v)));
    }
    EXPECT_LT(largest, 4096);  // the range the quotient test covers exhaustively
}

// Images tiled with the adversarial sample blocks: the largest coefficients the transform
// gives, through the whole pipeline at every level, as grey and as colour (one block per
// channel).
TEST(EncoderLevels, FilesOfExtremeBlocksMatchThePlainEncoder) {
    const auto blocks = AdversarialSampleBlocks();
    const int32_t width = 8 * 29, height = 8 * 23;  // 667 blocks, the last ones random
    for (int32_t channels : {1, 3}) {
        Image img;
        img.width = width;
        img.height = height;
        img.channels = channels;
        img.pixels.resize(static_cast<size_t>(width) * height * channels);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                for (int32_t c = 0; c < channels; ++c) {
                    const size_t n = (static_cast<size_t>(y / 8) * (width / 8) + x / 8 +
                                      static_cast<size_t>(c) * 7) %
                                     blocks.size();
                    const size_t b = blocks.size() - 1 - n;  // the basis patterns first
                    img.pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
                        static_cast<uint8_t>(blocks[b][8 * (y % 8) + x % 8] + 128);
                }
            }
        }
        for (int quality : {1, 50, 90, 100}) ExpectSameFile(img, quality);
    }
}

TEST(FusedBlock, TransformBlockMatchesThePlainStepForAnyTable) {
    EncoderHarness h;
    std::mt19937 rng(9);
    const auto blocks = AdversarialSampleBlocks();
    std::vector<uint8_t> storage(8 * 24);
    SampleRow rows[8];
    for (int r = 0; r < 8; ++r) rows[r] = storage.data() + 24 * r;
    for (size_t n = 0; n < blocks.size(); ++n) {
        QuantTable table;
        for (int i = 0; i < 64; ++i) {
            const uint32_t pick = rng() % 4;
            table.values[i] = static_cast<uint16_t>(pick == 0   ? 1
                                                    : pick == 1 ? 32767
                                                    : pick == 2 ? 1 + rng() % 255
                                                                : 1 + rng() % 32767);
        }
        QuantDivisors divisors;
        ASSERT_TRUE(BuildQuantDivisors(table, divisors));
        const int32_t column = static_cast<int32_t>(n % 16);
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 8; ++c)
                rows[r][column + c] = static_cast<uint8_t>(blocks[n][8 * r + c] + 128);
        }
        CoefBlock plain{};
        TransformBlock(h.ctx(), rows, 0, column, &plain, table);
        // The natural-order form and its zig-zag mask of non-zero coefficients.
        int16_t natural[64];
        const uint64_t nonzero = TransformBlockNatural(rows, 0, column, natural, divisors);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(natural[kNaturalOrder[i]], plain.coef[i]) << "block " << n << " at " << i;
            ASSERT_EQ((nonzero >> i) & 1, plain.coef[i] != 0 ? 1u : 0u) << "block " << n;
        }
#if LINEJPEG_HAVE_AVX2
        if (FusedAvx2Offered()) {
            int16_t wide[64];
            ASSERT_EQ(TransformBlockNaturalAvx2(rows, 0, column, wide, divisors), nonzero);
            ASSERT_EQ(0, std::memcmp(wide, natural, sizeof natural)) << "AVX2, block " << n;
        }
#endif
    }
}

// Coefficient blocks the quantiser can give and worse: full 16-bit values, long runs, a
// lone last coefficient, every position set, and random sparse blocks.
std::vector<CoefBlock> ExtremeCoefficientBlocks() {
    std::vector<CoefBlock> blocks;
    auto add = [&](auto fill) {
        CoefBlock b{};
        fill(b.coef);
        blocks.push_back(b);
    };
    add([](int16_t*) {});
    add([](int16_t* c) { c[63] = 1; });
    add([](int16_t* c) {
        c[0] = -32768;
        c[63] = -32768;
    });
    add([](int16_t* c) {
        for (int k = 0; k < 64; ++k) c[k] = static_cast<int16_t>(k % 2 ? 32767 : -32767);
    });
    add([](int16_t* c) {
        for (int k = 0; k < 64; ++k) c[k] = -1;
    });
    add([](int16_t* c) {
        c[17] = 255;
        c[34] = -256;
        c[51] = 1023;
    });  // runs of 16 and more
    add([](int16_t* c) {
        c[0] = 3;
        c[17] = 1;   // a run of exactly 16
        c[33] = -2;  // 15
        c[49] = 2;   // 15
        c[62] = -1;  // 12, then the end of block before position 63
    });
    std::mt19937 rng(21);
    for (int n = 0; n < 3000; ++n) {
        add([&](int16_t* c) {
            const uint32_t density = 1 + rng() % 8;
            for (int k = 0; k < 64; ++k) {
                if (rng() % density != 0) continue;
                const int bits = 1 + static_cast<int>(rng() % 16);
                c[k] = static_cast<int16_t>(static_cast<int32_t>(rng() % (1u << bits)) -
                                            (1 << (bits - 1)));
            }
        });
    }
    return blocks;
}

// The bytes and the accumulator left behind by one of the two block coders, starting
// from `pending` bits already in the accumulator.
struct CoderOutput {
    Bytes bytes;
    uint32_t bitBuffer;
    int32_t bitCount;
};

// The coders use table set `tables` (0 luminance, 1 chrominance), whose code words are
// those of scan component 0.
template <typename Coder>
CoderOutput CodeBlocks(const std::vector<CoefBlock>& blocks, int pending, int tables, Coder coder) {
    EncoderHarness h;
    EXPECT_EQ(h.Open(8, 8, 1), IffOk);
    CompressState& state = h.state();
    DeriveEncodeTable(*state.dcTables[tables]);
    DeriveEncodeTable(*state.acTables[tables]);
    state.components[0].dcSelector = static_cast<int16_t>(tables);
    state.components[0].acSelector = static_cast<int16_t>(tables);
    state.compsInScan = 1;
    state.scanComponents[0] = &state.components[0];
    BuildHuffmanCodeWords(state, h.work());
    EmitBits(h.ctx(), 0x7F, pending);
    for (const CoefBlock& b : blocks) coder(h, b);
    CoderOutput out;
    // Only bits 23 down to 24 - bitCount hold pending bits; the ones above are stale.
    out.bitCount = h.work().bitCount;
    out.bitBuffer = h.work().bitBuffer & (0xFFFFFFu & ~(0xFFFFFFu >> out.bitCount));
    (void)FlushStreamBuffer(h.ctx());
    out.bytes = h.file.data;
    return out;
}

// The plain coder and the natural-order coder of the fused path in both builds, from every
// number of pending bits, with both table sets.
TEST(FusedBlock, BlockCodersWriteThePlainCodersBitsForExtremeCoefficients) {
    const auto blocks = ExtremeCoefficientBlocks();
    for (int tables = 0; tables < 2; ++tables) {
        for (int pending = 0; pending < 8; ++pending) {
            const CoderOutput plain =
                CodeBlocks(blocks, pending, tables, [=](EncoderHarness& h, const CoefBlock& b) {
                    EncodeBlock(h.ctx(), b, *h.state().dcTables[tables],
                                *h.state().acTables[tables]);
                });
            const auto naturalCoder = [](bool avx2) {
                return [avx2](EncoderHarness& h, const CoefBlock& b) {
                    int16_t coef[64];
                    uint64_t nonzero = 0;
                    for (int k = 0; k < 64; ++k) {
                        coef[kNaturalOrder[k]] = b.coef[k];
                        nonzero |= static_cast<uint64_t>(b.coef[k] != 0) << k;
                    }
                    // natural[0] is ignored in favour of the DC difference.
                    coef[0] = static_cast<int16_t>(~b.coef[0]);
                    const auto& words = h.work().codeWords[0];
#if LINEJPEG_HAVE_AVX2
                    if (avx2) {
                        EncodeNaturalBlockAvx2(h.ctx(), coef, nonzero, b.coef[0], words[0],
                                               words[1]);
                        return;
                    }
#endif
                    EncodeNaturalBlock(h.ctx(), coef, nonzero, b.coef[0], words[0], words[1]);
                };
            };
            for (bool avx2 : {false, true}) {
                if (avx2 && !FusedAvx2Offered()) continue;
                const CoderOutput natural = CodeBlocks(blocks, pending, tables, naturalCoder(avx2));
                ASSERT_EQ(natural.bytes, plain.bytes) << pending << (avx2 ? " AVX2" : "");
                EXPECT_EQ(natural.bitBuffer, plain.bitBuffer);
                EXPECT_EQ(natural.bitCount, plain.bitCount);
            }
        }
    }
}

// The kernels of a slot at the levels above 0 that differ from every level below, with
// the name of the first level that installs them.
template <typename Fn>
std::vector<std::pair<std::string, Fn>> DistinctVariants(Fn EncoderKernels::*slot) {
    std::vector<std::pair<std::string, Fn>> variants;
    std::vector<Fn> seen;
    for (const platform::CpuLevel& level : OfferedCpuLevels()) {
        const CpuLevelScope scope(level.mask);
        const Fn fn = SelectEncoderKernels().*slot;
        if (std::find(seen.begin(), seen.end(), fn) != seen.end()) continue;
        seen.push_back(fn);
        if (level.mask != 0) variants.emplace_back(level.name, fn);
    }
    return variants;
}

TEST(EncoderSimdTwins, RgbConversionMatchesTheTableForEveryColour) {
    const auto variants = DistinctVariants(&EncoderKernels::convertRgbRow);
    if (variants.empty()) GTEST_SKIP() << "no other RGB converter on this CPU or build";
    EncoderHarness h;
    ASSERT_EQ(h.Open(4096, 1, 3), IffOk);
    std::vector<uint8_t> line(3 * 4096);
    std::vector<uint8_t> planeRows[2][3];
    SampleRow rows[2][3];
    SampleArray planes[2][3];
    for (int v = 0; v < 2; ++v) {
        for (int c = 0; c < 3; ++c) {
            planeRows[v][c].resize(4096);
            rows[v][c] = planeRows[v][c].data();
            planes[v][c] = &rows[v][c];
        }
    }
    h.ctx().callerLine = line.data();
    CompressState& state = h.state();
    // Every colour once, 4096 to a line; then short lines for the tails.
    for (uint32_t first = 0; first < (1u << 24); first += 4096) {
        for (uint32_t i = 0; i < 4096; ++i) {
            const uint32_t rgb = first + i;
            line[3 * i] = static_cast<uint8_t>(rgb >> 16);
            line[3 * i + 1] = static_cast<uint8_t>(rgb >> 8);
            line[3 * i + 2] = static_cast<uint8_t>(rgb);
        }
        state.imageWidth = 4096 - static_cast<int32_t>((first >> 12) % 64);
        ConvertRgbRow(h.ctx(), state, 0, planes[0]);
        for (const auto& [name, convert] : variants) {
            convert(h.ctx(), state, 0, planes[1]);
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(
                    0, std::memcmp(rows[0][c], rows[1][c], static_cast<size_t>(state.imageWidth)))
                    << name << ", colours from " << first << ", plane " << c;
            }
        }
    }
}

TEST(EncoderSimdTwins, DownsamplerMatchesThePlainOneForWidthsUpTo64) {
    const auto variants = DistinctVariants(&EncoderKernels::downsampleH2V2);
    if (variants.empty()) GTEST_SKIP() << "no other downsampler on this CPU or build";
    std::mt19937 rng(4);
    for (int32_t outWidth = 1; outWidth <= 64; ++outWidth) {
        std::vector<uint8_t> in(4 * 2 * outWidth);
        for (auto& v : in) v = static_cast<uint8_t>(outWidth % 3 == 0 ? (rng() % 2) * 255 : rng());
        SampleRow inRows[4];
        for (int r = 0; r < 4; ++r) inRows[r] = in.data() + r * 2 * outWidth;
        std::vector<uint8_t> plain(2 * outWidth);
        SampleRow plainRows[2] = {plain.data(), plain.data() + outWidth};
        DownsampleH2V2({inRows, 2 * outWidth, 4, plainRows, outWidth, 2});
        for (const auto& [name, downsample] : variants) {
            std::vector<uint8_t> variant(2 * outWidth);
            SampleRow variantRows[2] = {variant.data(), variant.data() + outWidth};
            downsample({inRows, 2 * outWidth, 4, variantRows, outWidth, 2});
            ASSERT_EQ(variant, plain) << name << ", " << outWidth;
        }
    }
}

// The plain level installs the plain kernels, and the fused path comes with its own start.
TEST(EncoderLevels, PlainLevelInstallsThePlainKernels) {
    const CpuLevelScope plain(0);
    const EncoderKernels k = SelectEncoderKernels();
    EXPECT_EQ(k.convertRgbRow, &ConvertRgbRow);
    EXPECT_EQ(k.downsampleH2V2, &DownsampleH2V2);
    EXPECT_EQ(k.encodeStripe, &EncodeMcuRows);
    EXPECT_EQ(k.startEntropyCoder, &StartHuffmanEncoder);
    for (const platform::CpuLevel& level : OfferedCpuLevels()) {
        const CpuLevelScope scope(level.mask);
        const EncoderKernels f = SelectEncoderKernels();
        EXPECT_EQ(f.encodeStripe == &EncodeMcuRows, f.startEntropyCoder == &StartHuffmanEncoder)
            << level.name;
    }
}

}  // namespace
}  // namespace linejpeg::test
