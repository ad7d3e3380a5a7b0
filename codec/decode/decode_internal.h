// Private to codec/decode/: the steps the decoder's files share.
//
// Per image: SelectOutputConverter (at open) -> per scan: SetupScanGeometry ->
// SelectScanMethods (SelectUpsamplers, SelectInverseDct) -> per MCU row: DecodeMcuRow ->
// TransformMcuRow -> Upsample[i] per row group -> per line: ConvertOutputRow into the
// caller's line.
#pragma once

#include <cstdint>

#include "codec/decode/decode.h"
#include "codec/fixed_point.h"

namespace linejpeg {

// Row groups of samples held per component of a scan: one MCU row (eight groups) and two
// more. The single-scan path allocates them; the multi-scan path counts them in its budget.
inline constexpr int kRowGroups = 10;

// --- Kernel variants (decompress_setup.cpp and the *_sse2.cpp / *_avx2.cpp files) -------

// The kernels of the steps that have variants, as the allowed CPU features offer them. The
// selections (SelectInverseDct, SelectUpsamplers, SelectOutputConverter) take their entries
// from here; every entry gives the portable kernel's output bit for bit.
struct DecoderKernels {
    // The Huffman decoder's scan start and row steps: the plain ones, or the wide ones
    // (huffman_decoder_wide.cpp), whose start also builds the tables its row step reads.
    int (*startEntropyDecoder)(DriverContext& ctx, DecompressState& state);
    int (*decodeMcuRowOneComponent)(DriverContext& ctx, DecompressState& state,
                                    BlockArray* coefRows);
    int (*decodeMcuRowInterleaved)(DriverContext& ctx, DecompressState& state,
                                   BlockArray* coefRows);
    InverseDctStep inverseDctBlockRow;
    InverseDctClearStep inverseDctBlockRowClear;
    UpsampleStep upsampleH2V1;
    UpsampleStep upsampleH2V2;
    ConvertRowStep convertYCbCrRow;
    // The chroma-sums pair (see SelectChromaSums), null where no variant has it: the
    // vertical half of the 2:1 upsamplers into sums rows, and the converter that finishes
    // the horizontal half while it converts.
    UpsampleStep upsampleH2V1Sums;
    UpsampleStep upsampleH2V2Sums;
    ConvertRowStep convertYCbCrSumsRow;
};

// The portable kernels, then each variant file's entries where platform::CpuFeatures()
// holds its bits (the wide scalar paths, SSE2, then AVX2 over them).
[[nodiscard]] DecoderKernels SelectDecoderKernels();

void InstallHuffmanDecoderWide(DecoderKernels& k);  // huffman_decoder_wide.cpp

// Each writes its file's kernels over the entries they replace; where the compiler's target
// cannot build them (LINEJPEG_HAVE_SSE2 / LINEJPEG_HAVE_AVX2 is 0) it leaves k unchanged.
void InstallInverseDctSse2(DecoderKernels& k);
void InstallInverseDctAvx2(DecoderKernels& k);
void InstallInverseDctAvx512(DecoderKernels& k);
void InstallUpsamplersSse2(DecoderKernels& k);
void InstallUpsamplersAvx2(DecoderKernels& k);
void InstallColorConvertSse2(DecoderKernels& k);
void InstallColorConvertAvx2(DecoderKernels& k);
void InstallColorConvertAvx512(DecoderKernels& k);

// --- idct.cpp: inverse DCT and sample output -------------------------------------------

// Obtains the 768-byte clamp table (AllocSmall) and points state.rangeLimit at its byte 256:
// rangeLimit[x] is 0 for x < 0, x for 0..255, 255 for x > 255 over -256..511.
// IffOk or IffErrNoMemory.
[[nodiscard]] int BuildRangeLimitTable(DecompressState& state);

// Two passes of the sparse-aware 1-D transform over 64 coefficients in natural order, in
// place; the results are the sample values before the +128 level shift.
void InverseDct(int16_t* workspace);

// The two passes of InverseDct on their own: the row pass (rounding 1024, shift 11: results
// keep two fraction bits) and the column pass (rounding 131072, shift 18).
void InverseDctRows(int16_t* workspace);
void InverseDctColumns(int16_t* workspace);

// Transforms every block of one MCU row (coefRows: one BlockArray per scan component,
// mcuBlocksHigh rows of paddedWidth / 8 blocks) into views[i] (row pointers per scan
// component) starting at row r0, through the InverseDctBlockRow slot, ctx.dctWorkspace
// and the clamp table. The blocks are left unchanged, or zero where the
// InverseDctBlockRowClear slot is set (then coefRowsZero becomes true). Transform values
// outside -384..383 (corrupt data only) saturate to 0 below and 255 above.
void TransformMcuRow(DriverContext& ctx, DecompressState& state, BlockArray* coefRows,
                     SampleArray* views, int32_t r0);

// Fills state.methods->InverseDctBlockRow from SelectDecoderKernels() and empties the
// InverseDctBlockRowClear slot (the single-scan path fills it once the scan is set up).
void SelectInverseDct(DecompressState& state);

// The block-row kernels (signature of DecoderMethods::InverseDctBlockRow): count blocks
// transformed and clamped into rows[0..7], block b at columns 8 b .. 8 b + 7; nothing else
// of the rows is written and the blocks are left unchanged. The portable kernel works
// through workspace (64 values) and the clamp table; the SIMD ones need neither and exist
// only under their compile-time gates (platform/cpu_features.h).
void InverseDctBlockRow(const CoefBlock* blocks, int32_t count, int16_t* workspace,
                        const uint8_t* rangeLimit, SampleRow* rows);
// Each block-row kernel has a clearing twin (signature of InverseDctBlockRowClear): the
// same samples, and every block of the row zero afterwards.
void InverseDctBlockRowClear(CoefBlock* blocks, int32_t count, int16_t* workspace,
                             const uint8_t* rangeLimit, SampleRow* rows);

// The SIMD kernels' column-pass rounding with the level shift of +128 in it: adding
// 128 x 2^18 before the shift adds 128 after it, and the sums stay below
// 61,214 x 32,768 + 2^17 + 2^25 < 2^31 for any 16-bit inputs.
inline constexpr int32_t kColumnRoundLevelShifted = kColumnRound + (128 << kColumnShift);
void InverseDctBlockRowSse2(const CoefBlock* blocks, int32_t count, int16_t* workspace,
                            const uint8_t* rangeLimit, SampleRow* rows);
void InverseDctBlockRowAvx2(const CoefBlock* blocks, int32_t count, int16_t* workspace,
                            const uint8_t* rangeLimit, SampleRow* rows);
void InverseDctBlockRowClearSse2(CoefBlock* blocks, int32_t count, int16_t* workspace,
                                 const uint8_t* rangeLimit, SampleRow* rows);
void InverseDctBlockRowClearAvx2(CoefBlock* blocks, int32_t count, int16_t* workspace,
                                 const uint8_t* rangeLimit, SampleRow* rows);
void InverseDctBlockRowAvx512(const CoefBlock* blocks, int32_t count, int16_t* workspace,
                              const uint8_t* rangeLimit, SampleRow* rows);
void InverseDctBlockRowClearAvx512(CoefBlock* blocks, int32_t count, int16_t* workspace,
                                   const uint8_t* rangeLimit, SampleRow* rows);

// --- upsample.cpp ---------------------------------------------------------------------

// Fills state.methods->Upsample[i] for each scan component from its sampling factors and
// the frame's maxima (the other slots become null). IffErrBadData when a component's
// factors do not divide the maxima; IffErrInvalid for a scan without components.
[[nodiscard]] int SelectUpsamplers(DecompressState& state);

// The upsamplers (signature of DecoderMethods::Upsample). Each reads the group's inRows
// rows of inWidth samples (H2V2 also the last row of above and the first of below) and
// writes outRows rows of outWidth samples. No sample at or beyond inWidth is read; output
// columns that the input does not cover (inWidth x hFactor < outWidth) repeat the last
// computed sample.
//   UpsampleCopy      h = H, v = V: the rows as they are.
//   UpsampleH2V1      2h = H, v = V: 3:1 interpolation across, rounding constant 2.
//   UpsampleH2V2      2h = H, 2v = V: 3:1 interpolation across and down, rounding 8.
//   UpsampleIntegral  whole factors hFactor, vFactor: each sample hFactor times, each row
//                     vFactor times.
void UpsampleCopy(const UpsampleGroup& group);
void UpsampleH2V1(const UpsampleGroup& group);
void UpsampleH2V2(const UpsampleGroup& group);
void UpsampleIntegral(const UpsampleGroup& group);

// Finishes one H2V1 output row (of input row x, w samples) whose outputs 0 .. 2k are
// written: the scalar rule from column k on, the last column, and the fill beyond what the
// input covers. The SSE2 twin calls it after its vector loop.
void FinishH2V1Row(const uint8_t* x, int32_t w, int32_t k, uint8_t* y, int32_t outWidth);

// Finishes one H2V2 output row whose outputs 0 .. 2k are written: the scalar rule from
// column k on, the last column, and the fill beyond what the input covers. The SIMD twins
// call it after their vector loops.
void FinishH2V2Row(const uint8_t* x, const uint8_t* n, int32_t w, int32_t k, uint8_t* y,
                   int32_t outWidth);

// The H2V2 upsampler's walk over a group's rows: each input row gives two output rows, one
// from it and the row above, one from it and the row below, through row(x, n, w, y,
// outWidth); the plain kernel and its SIMD twins differ only in row.
template <typename Row>
inline void UpsampleH2V2Rows(const UpsampleGroup& g, Row row) {
    for (int32_t r = 0; r < g.inRows; ++r) {
        const uint8_t* upper = r == 0 ? g.above[g.inRows - 1] : g.current[r - 1];
        const uint8_t* lower = r == g.inRows - 1 ? g.below[0] : g.current[r + 1];
        row(g.current[r], upper, g.inWidth, g.out[2 * r], g.outWidth);
        row(g.current[r], lower, g.inWidth, g.out[2 * r + 1], g.outWidth);
    }
}

// The SSE2 twins of UpsampleH2V1 and UpsampleH2V2 (upsample_sse2.cpp), chosen by
// SelectUpsamplers; the same samples bit for bit.
void UpsampleH2V1Sse2(const UpsampleGroup& group);
void UpsampleH2V2Sse2(const UpsampleGroup& group);

// The AVX2 twin of UpsampleH2V2 (upsample_avx2.cpp), chosen by SelectUpsamplers where the
// CPU has AVX2; the same samples bit for bit.
void UpsampleH2V2Avx2(const UpsampleGroup& group);

// --- Chroma sums: the 2:1 upsampling finished inside the colour conversion ---------------
//
// On the single-scan path of a YCbCr image whose chroma is halved across (4:2:0, 4:2:2),
// the stripe's chroma rows can hold, in place of the full-width samples, the column sums
// of the 2 x 2 rule at half width: s[k] = 3 x[k] + n[k] (UpsampleH2V2's sums, n the row
// above or below) or s[k] = 4 x[k] (UpsampleH2V1's rule, (x[k - 1] + 3 x[k] + 2) >> 2, is
// the same as (4 x[k - 1] + 12 x[k] + 8) >> 4). A converter then forms each output sample
// from two neighbouring sums, (s[k - 1] + 3 s[k] + 8) >> 4 for pixel 2k and (3 s[k] +
// s[k + 1] + 8) >> 4 for pixel 2k + 1, in registers, and the full-width chroma rows are
// never written and read back.
//
// A sums row of w = fullWidth / 2 columns is w + 2 signed 16-bit values (native order, at
// any alignment): value k + 1 is s[k] - kChromaSumsBias (-510 .. 510), value 0 repeats
// value 1 and value w + 1 repeats value w, so that the edge pixels 0 and 2w - 1, which the
// plain upsamplers compute from one column (4 s[0] and 4 s[w - 1]), follow the same rule.
// The stripe rows are kChromaSumsExtraBytes longer than fullWidth to hold them.
inline constexpr int32_t kChromaSumsBias = 510;
inline constexpr int32_t kChromaSumsExtraBytes = 4;

// Run by StartDecoder once the scan's methods are chosen (single-scan path): where the
// kernels offer the pair, the frame is YCbCr with Y (component 0) at the largest factors
// and each chroma component at half of them across (and the full or half height), and the
// chroma rows are exactly half of fullWidth, installs the sums upsamplers for the chroma
// components and convertYCbCrSumsRow as ConvertOutputRow. Otherwise changes nothing.
void SelectChromaSums(DecompressState& state, int32_t fullWidth);

// The AVX2 pair (upsample_avx2.cpp, color_convert_avx2.cpp). The upsamplers write one sums
// row per output row (H2V2: from each input row and the row above it, then the row below;
// H2V1: from each input row alone) and need inWidth x 2 = outWidth. The converter takes
// rows[0] as Y samples and rows[1], rows[2] as sums rows; the same bytes as UpsampleH2V1 /
// UpsampleH2V2 followed by ConvertYCbCrRow, nothing written past 3 x count bytes.
void UpsampleH2V1SumsAvx2(const UpsampleGroup& group);
void UpsampleH2V2SumsAvx2(const UpsampleGroup& group);
void ConvertYCbCrSumsRowAvx2(const DecompressState& state, int32_t row, int32_t count,
                             SampleArray const* rows, uint8_t* line);

// --- color_convert.cpp ------------------------------------------------------------------

// Chooses ConvertOutputRow by the file's colour space and sets state.outComponents.
// IffErrInvalid (colour space outside 1..5, or component count that does not fit it),
// IffErrBadData (YIQ, CMYK), else IffOk.
[[nodiscard]] int SelectOutputConverter(DecompressState& state);

// The converters (signature of DecoderMethods::ConvertOutputRow): row `row` of the
// full-resolution rows of every component, count pixels, into line.
//   CopyLumaRow      one byte per pixel, component 0 as it is.
//   ConvertYCbCrRow  three bytes per pixel, R, G, B, clamped through state.rangeLimit;
//                    the colour tables are fixed data built into the library.
void CopyLumaRow(const DecompressState& state, int32_t row, int32_t count, SampleArray const* rows,
                 uint8_t* line);
void ConvertYCbCrRow(const DecompressState& state, int32_t row, int32_t count,
                     SampleArray const* rows, uint8_t* line);
// The process-wide YCbCr-to-RGB tables (weights and centring in codec/fixed_point.h),
// computed by the compiler: read-only data that no image builds and no unload releases.
// crToR and cbToB hold the shifted red and blue terms; crToG and cbToG the green terms,
// unshifted until their sum. (>> of a negative value shifts arithmetically in C++20.)
struct YCbCrTables {
    int32_t crToR[256];
    int32_t cbToB[256];
    int32_t crToG[256];
    int32_t cbToG[256];
};
constexpr YCbCrTables MakeYCbCrTables() {
    YCbCrTables t{};
    for (int32_t i = 0; i < 256; ++i) {
        t.crToR[i] = (kCrToR * i - kROffset) >> kColorBits;
        t.cbToB[i] = (kCbToB * i - kBOffset) >> kColorBits;
        t.crToG[i] = kCrToG * 255 / 2 - kCrToG * i;
        t.cbToG[i] = kCbToG * 255 / 2 + kColorHalf - kCbToG * i;
    }
    return t;
}
inline constexpr YCbCrTables kYCbCr = MakeYCbCrTables();
static_assert(kYCbCr.crToR[0] == -179 && kYCbCr.crToR[255] == 179 && kYCbCr.cbToB[0] == -226 &&
              kYCbCr.cbToB[255] == 226 && kYCbCr.crToG[0] == 5967255 && kYCbCr.cbToG[0] == 2908403);

// One pixel of ConvertYCbCrRow into rgb[0..2], through the tables and the clamp table (Y +
// term stays within -226 .. 481): the portable converter's step and its SIMD twins' tail.
inline void ConvertYCbCrPixel(const uint8_t* clamp, int32_t y, int32_t cb, int32_t cr,
                              uint8_t* rgb) {
    rgb[0] = clamp[y + kYCbCr.crToR[cr]];
    rgb[1] = clamp[y + ((kYCbCr.cbToG[cb] + kYCbCr.crToG[cr]) >> kColorBits)];
    rgb[2] = clamp[y + kYCbCr.cbToB[cb]];
}

// The SSE2 twin of ConvertYCbCrRow (color_convert_sse2.cpp), chosen by
// SelectOutputConverter; the same bytes, computed rather than looked up (it reads no
// colour table), and nothing written past 3 x count bytes.
void ConvertYCbCrRowSse2(const DecompressState& state, int32_t row, int32_t count,
                         SampleArray const* rows, uint8_t* line);
// The AVX2 twin (color_convert_avx2.cpp), chosen where the CPU has AVX2;
// the same bytes, nothing written past 3 x count bytes.
void ConvertYCbCrRowAvx2(const DecompressState& state, int32_t row, int32_t count,
                         SampleArray const* rows, uint8_t* line);
// The AVX-512 twins of ConvertYCbCrRow and of the sums converter (color_convert_avx512.cpp),
// chosen where the CPU has AVX512F and AVX512BW; the same bytes, nothing written past
// 3 x count bytes.
void ConvertYCbCrRowAvx512(const DecompressState& state, int32_t row, int32_t count,
                           SampleArray const* rows, uint8_t* line);
void ConvertYCbCrSumsRowAvx512(const DecompressState& state, int32_t row, int32_t count,
                               SampleArray const* rows, uint8_t* line);

}  // namespace linejpeg
