// Steps of the encoder shared by its source files (and reached by the encoder tests).
//
// Parameters (compress_params.cpp): SetCompressDefaults -> SetQuality -> ScaleQuantTable;
// SetStandardHuffmanTables -> SetHuffmanTable; SelectColorConverter on the first line.
// Row pipeline (encoder_pipeline.cpp): PrepareEncoder -> ComputeSamplingGeometry (records.h),
// SelectCompressMethods (SelectEncoderKernels); DriveEncoder -> StartEncoder (scan geometry,
// SelectScanMethods, StartEntropyCoder), EncodeLine (ReadInputRow, ExpandEdges, Downsample,
// EncodeStripe), FinishEncoder, ReleaseEncoder.
// EncodeStripe, plain: per block TransformBlock (forward_dct.cpp), per MCU EncodeMcu
// (huffman_encoder.cpp); fused: fused_block.cpp or fused_block_avx2.cpp (fused_block_inl.h).
#pragma once

#include <cstdint>

#include "codec/encode/encode.h"
#include "codec/fixed_point.h"
#include "platform/cpu_features.h"

namespace linejpeg {

// The base quantisation tables of T.81 Annex K (K.1 luminance, K.2 chrominance), in zig-zag
// order.
extern const uint16_t kLuminanceQuantBase[64];
extern const uint16_t kChrominanceQuantBase[64];

// The quality rule: quality <= 0 counts as 1, above 100 as 100; below 50 the scale is
// 5000 / quality, else 200 - 2 x quality (percent).
[[nodiscard]] int32_t QualityScale(int quality);
// Fills table tableNo (allocating it once) with base x scale / 100, rounded, limited to
// 1..32767. 1 on success, 0 when the table cannot be allocated.
[[nodiscard]] int ScaleQuantTable(CompressState& state, int tableNo, const uint16_t* base,
                                  int32_t scale);
// The four Annex K Huffman tables into dcTables/acTables 0 and 1. IffOk or IffErrNoMemory.
[[nodiscard]] int SetStandardHuffmanTables(CompressState& state);
// Fills *slot (allocating it when null) with bits[0..16] and the symbols; clears sentTable.
// 1 on success, 0 when the table cannot be allocated.
[[nodiscard]] int SetHuffmanTable(CompressState& state, HuffmanTable** slot, const uint8_t* bits,
                                  const uint8_t* huffval);
// Chooses ReadInputRow for grey -> grey or RGB -> YCbCr. IffOk, or IffErrInvalid for any
// other combination.
[[nodiscard]] int SelectColorConverter(CompressState& state);

// Colour converter, Huffman encoder, pipeline controller, scan method selection.
[[nodiscard]] int SelectCompressMethods(CompressState& state);

// Row pipeline steps.
void CopyGrayRow(DriverContext& ctx, CompressState& state, int32_t row, SampleArray* planes);
void ConvertRgbRow(DriverContext& ctx, CompressState& state, int32_t row, SampleArray* planes);
// Extends every plane from inWidth x inRows to outWidth x outRows by repeating the last
// column to the right and then the last row downwards.
void ExpandEdges(const CompressState& state, int32_t inWidth, int32_t inRows, int32_t outWidth,
                 int32_t outRows, SampleArray* planes);
// 2 x 2 average with bias 2: (a + b + c + d + 2) >> 2.
void DownsampleH2V2(const DownsampleGroup& group);
// The plain EncodeStripe: each block through TransformBlock, each MCU through EncodeMcu.
void EncodeMcuRows(DriverContext& ctx, CompressState& state, SampleArray* planes, int32_t count);
void CopySampleRows(const SampleRow* src, int32_t srcRow, SampleRow* dst, int32_t dstRow,
                    int32_t count, int32_t width);

// Level shift, ForwardDct in ctx.dctWorkspace, quantisation into outBlock (zig-zag order).
void TransformBlock(DriverContext& ctx, const SampleRow* rows, int32_t firstRow,
                    int32_t firstColumn, CoefBlock* outBlock, const QuantTable& quantTable);
// In-place 8 x 8 forward DCT at the scale of T.81 A.3.3 (DC = 8 x the mean).
void ForwardDct(int16_t* block);
// a / q rounded to the nearest integer, halves away from zero (q >= 1).
[[nodiscard]] inline int16_t QuantizeCoefficient(int32_t a, int32_t q) {
    const int32_t h = q >> 1;
    return static_cast<int16_t>(a >= 0 ? (a + h) / q : -((h - a) / q));
}

// Huffman encoder.
[[nodiscard]] int SelectHuffmanEncoder(CompressState& state);
// codeOf/lengthOf from bits and huffval (T.81 Annex C).
void DeriveEncodeTable(HuffmanTable& table);
// One block whose entry 0 already holds the DC difference.
void EncodeBlock(DriverContext& ctx, const CoefBlock& block, const HuffmanTable& dc,
                 const HuffmanTable& ac);
// Appends the low size bits (0..16) of code, most significant first, stuffing 0x00 after
// every 0xFF byte.
void EmitBits(DriverContext& ctx, uint32_t code, int32_t size);
// Completes a partial byte with 1-bits; nothing is written when no bits are pending.
void FlushBits(DriverContext& ctx);

// --- Kernel variants (same bytes out as the plain steps above) --------------------------

// The kernels of the steps that have variants, as the allowed CPU features offer them; the
// selections take their entries from here.
struct EncoderKernels {
    ReadRowStep convertRgbRow;      // ConvertRgbRow and its Sse2, Avx2 and Avx512 twins
    DownsampleStep downsampleH2V2;  // DownsampleH2V2, DownsampleH2V2Sse2
    // EncodeMcuRows (with the plain coder), EncodeMcuRowsFused, EncodeMcuRowsFusedAvx2, and
    // the start step each needs: StartHuffmanEncoder, or StartFusedCoder for either fused
    // build.
    EncodeStripeStep encodeStripe;
    void (*startEntropyCoder)(DriverContext& ctx, CompressState& state);
};

// RgbYccTable: the process-wide RGB-to-YCbCr table, eight sub-tables of 256 entries (the
// weights of codec/fixed_point.h times the sample value, the offsets on sub-tables 2 and
// 5), computed by the compiler: read-only data that no image builds and no unload releases.
// Sub-table 5 serves B to Cb and R to Cr, whose weights are the same.
struct RgbYccTable {
    int32_t t[8][256];
};
constexpr RgbYccTable MakeRgbYccTable() {
    RgbYccTable table{};
    for (int32_t i = 0; i < 256; ++i) {
        table.t[0][i] = kYFromR * i;
        table.t[1][i] = kYFromG * i;
        table.t[2][i] = kYFromB * i + kColorHalf;
        table.t[3][i] = kCbFromR * i;
        table.t[4][i] = kCbFromG * i;
        table.t[5][i] = kCbFromB * i + kChromaOffset;
        table.t[6][i] = kCrFromG * i;
        table.t[7][i] = kCrFromB * i;
    }
    return table;
}
inline constexpr RgbYccTable kRgbYcc = MakeRgbYccTable();
static_assert(kCbFromB == kCrFromR);

// One pixel of ConvertRgbRow: its step, and the last pixels of a row in its SIMD twins. The
// weights of each row of the matrix sum to 65,536 (or to 0 for the chroma rows, plus the
// offset), so every result lies in 0..255 before the shift truncates.
inline void ConvertRgbPixel(const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    const auto& t = kRgbYcc.t;
    const int r = rgb[0], g = rgb[1], b = rgb[2];
    *y = static_cast<uint8_t>((t[0][r] + t[1][g] + t[2][b]) >> kColorBits);
    *cb = static_cast<uint8_t>((t[3][r] + t[4][g] + t[5][b]) >> kColorBits);
    *cr = static_cast<uint8_t>((t[5][r] + t[6][g] + t[7][b]) >> kColorBits);
}

// The AVX2 conversion of `width` pixels from in (rgb_convert_avx2.cpp): the AVX-512
// kernel's last pixels.
void ConvertRgbPixelsAvx2(const uint8_t* in, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width);

// The plain kernels, then each variant file's entries where platform::CpuFeatures() holds
// its bits.
[[nodiscard]] EncoderKernels SelectEncoderKernels();

// Each writes its file's kernels over the entries they replace; where the compiler's target
// cannot build them it leaves k unchanged.
void InstallRgbConvertSse2(EncoderKernels& k);
void InstallRgbConvertAvx2(EncoderKernels& k);
void InstallRgbConvertAvx512(EncoderKernels& k);
void InstallDownsampleSse2(EncoderKernels& k);
void InstallFusedCoder(EncoderKernels& k);      // fused_block.cpp
void InstallFusedCoderAvx2(EncoderKernels& k);  // fused_block_avx2.cpp

// The CPU features each fused build needs: the generic one uses SSE2 where the target has
// it, the AVX2 one BMI1, BMI2 and LZCNT as well.
inline constexpr uint32_t kFusedCoderFeatures =
    platform::kCpuWide | (LINEJPEG_HAVE_SSE2 ? platform::kCpuSse2 : 0u);
inline constexpr uint32_t kFusedCoderAvx2Features = kFusedCoderFeatures | platform::kCpuAvx2 |
                                                    platform::kCpuBmi1 | platform::kCpuBmi2 |
                                                    platform::kCpuLzcnt;

// The fused path's StartEntropyCoder: the plain start, then the divisors of every table and
// the scan's code words. Where a divisor lies outside 1..32,767 (never from the entry
// points, which keep quantisers in that range) it installs the plain EncodeStripe instead.
void StartFusedCoder(DriverContext& ctx, CompressState& state);
// The plain StartEntropyCoder: derives the scan's tables and resets the predictors.
void StartHuffmanEncoder(DriverContext& ctx, CompressState& state);

// Multipliers of table. False (out unusable) when a divisor lies outside 1..32,767.
[[nodiscard]] bool BuildQuantDivisors(const QuantTable& table, QuantDivisors& out);
// QuantizeCoefficient through a multiplier: identical for every int16 a.
[[nodiscard]] inline int16_t QuantizeWithDivisor(int32_t a, uint32_t multiplier, uint32_t half) {
    const uint32_t n = static_cast<uint32_t>(a < 0 ? -a : a) + half;  // < 65,536
    const auto quotient = static_cast<int32_t>((static_cast<uint64_t>(n) * multiplier) >> 31);
    return static_cast<int16_t>(a < 0 ? -quotient : quotient);
}
// The 16-bit form of the same quotient, lane by lane as the SIMD quantiser computes it:
// identical to QuantizeCoefficient for |a| <= kShortQuantRange.
[[nodiscard]] inline int16_t QuantizeWithShortDivisor(int32_t a, const QuantDivisors& d, int i) {
    const uint32_t n = static_cast<uint32_t>(a < 0 ? -a : a) + d.shortHalf[i];
    const uint32_t scaled = (n * d.preScale[i]) & 0xFFFF;
    const uint32_t high = (scaled * d.reciprocal[i]) >> 16;
    const auto quotient = static_cast<int32_t>((high * d.postScale[i]) >> 16);
    return static_cast<int16_t>(a < 0 ? -quotient : quotient);
}
// Code words of the scan's Huffman tables for the fused path: entry s of codeWords[i][0]
// (DC) or [i][1] (AC) of scan component i is code << 8 | length, 0 for a symbol without a
// code. Call after the tables are derived.
void BuildHuffmanCodeWords(CompressState& state, EncoderWork& w);

}  // namespace linejpeg
