// Private to codec/decode/: the setup, entropy-decoding and row-pipeline steps that the
// decoder's files call across each other.
//
// At open: SetDecompressDefaults -> (marker reader) -> PrepareDecoder (ComputeFrameGeometry,
// SelectDecompressMethods) -> DriveDecoder(0) = StartDecoder (StartScan, buffers,
// StartEntropyDecoder). Per line: DriveDecoder(1) -> DecodeStripe when the stripe is used
// up -> EmitLine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/decode/decode.h"

namespace linejpeg {

// --- decompress_setup.cpp ---------------------------------------------------------------

// components null, every table pointer null, outColorSpace ColorRgb, jpegColorSpace
// ColorUnknown. IffOk.
[[nodiscard]] int SetDecompressDefaults(DecompressState& state);

// ComputeFrameGeometry, then SelectDecompressMethods; the first failure.
[[nodiscard]] int PrepareDecoder(DecompressState& state);

// Checks the frame (precision 8, at least one component, non-zero size, sampling factors
// 1..4 whose ratios to the maxima are whole numbers, quantisation selectors 0..3) and sets
// maxHSampling, maxVSampling, compWidth and compHeight. IffOk or IffErrBadData.
[[nodiscard]] int ComputeFrameGeometry(DecompressState& state);

// Entropy decoder, output converter, decoding path, SelectScanMethods slot. IffOk,
// IffErrNotImplemented (arithmetic coding), or the converter's code.
[[nodiscard]] int SelectDecompressMethods(DecompressState& state);

// MCU geometry of the current scan (mcusPerRow, mcuRows, blocksInMcu, mcuMembership and
// the per-component MCU fields), then the SelectScanMethods slot. IffOk, IffErrInvalid
// (more than 10 blocks per MCU, no SelectScanMethods), or that slot's failure.
[[nodiscard]] int SetupScanGeometry(DecompressState& state);

// The start of every scan on either path: SetupScanGeometry, mcuRowsPerStripe, one MCU row
// of blocks (coefRows) and the two sample views; mcuRowsDecoded 0, currentView 1. IffOk,
// or the first failure (IffErrNoMemory for a buffer).
[[nodiscard]] int StartScan(DriverContext& ctx, DecompressState& state);

// Request 0 of the single-scan path: StartScan, the stripe, clamp table, entropy decoder.
[[nodiscard]] int StartDecoder(DriverContext& ctx, DecompressState& state);

// Samples per row of a scan component's sample buffer: its paddedWidth, widened where the
// upsampler reads the full output width (a lone component whose padded row is narrower
// than fullWidth). The widening columns hold zeros and only feed output columns beyond the
// image.
[[nodiscard]] int32_t SampleRowWidth(const DecompressState& state, const ComponentInfo& c,
                                     int32_t fullWidth);

// One MCU row of coefficient blocks per scan component; null on failure (nothing kept).
[[nodiscard]] BlockArray* AllocCoefRows(DecompressState& state);
void FreeCoefRows(DecompressState& state, BlockArray* rows);

// The two views of ten row groups per scan component (view 1 swaps groups 6, 7 with 8, 9).
// IffOk or IffErrNoMemory (nothing kept).
[[nodiscard]] int AllocSampleViews(DecompressState& state, int32_t fullWidth,
                                   SampleArray* views[2]);
void FreeSampleViews(DecompressState& state, SampleArray* views[2]);

// count SampleArrays of rows x width samples; null on failure (nothing kept).
[[nodiscard]] SampleArray* AllocSampleArraySet(DecompressState& state, int32_t count, int32_t rows,
                                               int32_t width);

// EXTEND of T.81 F.2.2.1 by table: s received bits v (s = 1..15) stand for v when
// v >= kExtendThreshold[s] = 2^(s - 1), else for v + kExtendOffset[s] = v - 2^s + 1.
inline constexpr int32_t kExtendThreshold[16] = {0,   1,   2,   4,    8,    16,   32,   64,
                                                 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
inline constexpr int32_t kExtendOffset[16] = {
    0, -1, -3, -7, -15, -31, -63, -127, -255, -511, -1023, -2047, -4095, -8191, -16383, -32767};

// --- huffman_decoder.cpp -----------------------------------------------------------------

// Installs the Huffman decoder in StartEntropyDecoder, DecodeMcu and FinishEntropyDecoder,
// the plain or the wide start as SelectDecoderKernels offers (its row step follows per
// scan, in SelectScanMethods).
void SelectEntropyDecoder(DecompressState& state);

// Per scan: checks and builds the tables of the scan's components, empties the bit buffer,
// resets predictors and the restart count. IffErrInvalid (a table number above 3 or not
// defined), IffErrBadData (a Huffman table whose counts over-fill the code space, or a
// quantisation table that is not defined), else IffOk.
[[nodiscard]] int StartHuffmanDecoder(DriverContext& ctx, DecompressState& state);

// Decodes one MCU into blocks (blocksInMcu pointers, coefficients already 0), dequantised,
// natural order. IffOk, or IffErrDataEnded when the expected restart marker is missing.
[[nodiscard]] int DecodeHuffmanMcu(DriverContext& ctx, DecompressState& state, CoefBlock** blocks);

// DecodeHuffmanMcu's first step when restartsToGo is 0: drops the held bits, reads up to
// and through the next marker, and takes it as the expected RSTn (predictors 0, the count
// full again, the next number due). IffOk, or IffErrDataEnded for any other marker.
[[nodiscard]] int ProcessRestart(DriverContext& ctx, DecompressState& state);

// The wide decoder (huffman_decoder_wide.cpp). DecodeHuffmanRowWide: a whole MCU row of the
// scan (blocks already 0), as DecodeHuffmanMcu called for each MCU in turn would leave it:
// one 64-bit window runs across the MCUs while the buffer holds a worst-case MCU past the
// window, and over a copy of the buffer's last bytes once it does not; a restart marker is
// read by ProcessRestart before the window opens. Only an MCU that needs bytes past the
// buffer's end goes to DecodeHuffmanMcu.
// StartHuffmanDecoderWide: StartHuffmanDecoder, then the lookCoded tables the window reads.
[[nodiscard]] int DecodeHuffmanRowWide(DriverContext& ctx, DecompressState& state,
                                       BlockArray* coefRows);
[[nodiscard]] int StartHuffmanDecoderWide(DriverContext& ctx, DecompressState& state);

// lookCoded of a table built by BuildDecodeTables, for the wide decoder: AC entries of one
// or two symbols (coefficients, runs of 16 zeros, ends of block) with their value bits, DC
// entries of one difference (a category above 15: 0 without value bits).
void BuildCodedLookahead(HuffmanTable& table, bool dc);

// minCode, maxCode, valPtr and the 8-bit lookahead of a table whose code space is not
// over-filled (see HuffmanTableFits).
void BuildDecodeTables(HuffmanTable& table);

// True when the bits counts give codes that fit their lengths, 256 at most.
[[nodiscard]] bool HuffmanTableFits(const HuffmanTable& table);

// --- decoder_pipeline.cpp ---------------------------------------------------------------

// pipelineController: SingleScanPath when the first scan holds every frame component,
// MultiScanPath (which rewinds in place) otherwise. IffOk.
[[nodiscard]] int SelectDecoderPath(DecompressState& state);

// DecodeMcuRow (by compsInScan), the upsamplers and the inverse DCT of the current scan.
// IffOk or the upsamplers' code.
[[nodiscard]] int SelectScanMethods(DecompressState& state);

// The DecodeMcuRow fillings: each clears the row's blocks, then decodes it MCU by MCU
// through DecodeMcu (one block per MCU in a one-component scan, the MCU's blocks in order
// otherwise), or through DecodeHuffmanRowWide (wide, either kind of scan). IffOk or the
// decoder's code.
[[nodiscard]] int DecodeMcuRowOneComponent(DriverContext& ctx, DecompressState& state,
                                           BlockArray* coefRows);
[[nodiscard]] int DecodeMcuRowInterleaved(DriverContext& ctx, DecompressState& state,
                                          BlockArray* coefRows);
[[nodiscard]] int DecodeMcuRowWide(DriverContext& ctx, DecompressState& state,
                                   BlockArray* coefRows);

// The blocks of the MCUs of one row (coefRows laid out as AllocCoefRows makes them), in the
// order the entropy decoder takes them: each block's place in MCU 0 and the blocks from one
// MCU's to the next's, worked out once per row, so that listing MCU m is an add per block.
struct McuBlockWalk {
    CoefBlock* first[kMaxBlocksInMcu];
    int32_t step[kMaxBlocksInMcu];
    int blocks = 0;

    McuBlockWalk(const DecompressState& state, BlockArray* coefRows) {
        if (state.compsInScan == 1) {  // one block per MCU, whatever the component's sampling
            first[0] = coefRows[0][0];
            step[0] = 1;
            blocks = 1;
            return;
        }
        ForEachMcuBlock(state, 0, [&](int i, const ComponentInfo& c, int r, int32_t column) {
            first[blocks] = &coefRows[i][r][column];
            step[blocks] = c.mcuBlocksWide;
            ++blocks;
        });
    }

    // The blocks of MCU m into list (blocks entries).
    void List(int32_t m, CoefBlock** list) const {
        if (blocks == 1) {  // a one-component scan: the common grey case, kept short
            list[0] = first[0] + m;
            return;
        }
        for (int b = 0; b < blocks; ++b)
            list[b] = first[b] + static_cast<std::ptrdiff_t>(m) * step[b];
    }
};

// Upsamples row group `current` of every scan component of view (with groups above and
// below as context, -1: the group's own edge row repeated) into row group `target` of
// out, indexed by frame component.
void UpsampleRowGroup(const DecompressState& state, const SampleArray* view, SampleArray* out,
                      int32_t fullWidth, int32_t above, int32_t current, int32_t below,
                      int32_t target);

// The step of both paths' loops: flips to the other sample view and fills its row groups
// 0..7 with the next mcuRowsPerStripe MCU rows, decoded and transformed (past the scan's
// last MCU row, its last sample row repeated). IffOk or DecodeMcuRow's failure.
[[nodiscard]] int DecodeIntoNextView(DriverContext& ctx, DecompressState& state);

// Rows f + 1 .. f + n of array become copies of row f (width samples each).
void ReplicateRow(SampleArray array, int32_t width, int32_t f, int32_t n);

// --- multi_scan.cpp ----------------------------------------------------------------------

// The multi-scan path's dispatcher: request 0 DecodeAllScans, 1 the next line from the
// planes (IffErrNoMemory when the backing store failed), 2 nothing, 3 FreeAll.
[[nodiscard]] int MultiScanPath(DriverContext& ctx, int request);

// Run at open once the first scan header is read: decodes every scan into one whole-image
// plane per frame component (upsampled, before colour conversion) and reads up to the end
// of the image. IffOk (ctx.lastResult becomes IffErrDataEnded when a component was never
// coded; it is delivered as samples 128), IffErrNoMemory (a buffer or plane that cannot be
// obtained, or a backing-store failure), IffErrBadData (the marker reader's code), or the
// scan setup's or entropy decoder's failure. A component that a later scan codes again
// takes that scan's samples.
[[nodiscard]] int DecodeAllScans(DriverContext& ctx, DecompressState& state);

}  // namespace linejpeg
