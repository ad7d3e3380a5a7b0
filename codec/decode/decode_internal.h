// Private to codec/decode/: the steps the decoder's files share.
//
// Per image: SelectOutputConverter (at open) -> per scan: SetupScanGeometry ->
// SelectUpsamplers -> per MCU row: DecodeMcuRow -> TransformMcuRow -> Upsample[i] per row
// group -> per line: ConvertOutputRow into the caller's line.
#pragma once

#include <cstdint>

#include "codec/decode/decode.h"

namespace linejpeg {

// --- idct.cpp: inverse DCT and sample output -------------------------------------------

// Obtains the 768-byte clamp table (AllocSmall) and points state.rangeLimit at its byte 256:
// rangeLimit[x] is 0 for x < 0, x for 0..255, 255 for x > 255 over -256..511.
// IffOk or IffErrNoMemory.
[[nodiscard]] int BuildRangeLimitTable(DecompressState& state);

// Two passes of the sparse-aware 1-D transform over 64 coefficients in natural order, in
// place; the results are the sample values before the +128 level shift.
void InverseDct(int16_t* workspace);

// Transforms every block of one MCU row (coefRows: one BlockArray per scan component,
// mcuBlocksHigh rows of paddedWidth / 8 blocks) into views[i] (row pointers per scan
// component) starting at row r0, through ctx.dctWorkspace and the clamp table.
void TransformMcuRow(DriverContext& ctx, DecompressState& state, BlockArray* coefRows,
                     SampleArray* views, int32_t r0);

// --- upsample.cpp ---------------------------------------------------------------------

// Fills state.methods->Upsample[i] for each scan component from its sampling factors and
// the frame's maxima. IffErrBadData when a component's factors do not divide the maxima.
[[nodiscard]] int SelectUpsamplers(DecompressState& state);

// --- color_convert.cpp ------------------------------------------------------------------

// Chooses ConvertOutputRow by the file's colour space and sets state.outComponents.
// IffErrInvalid (colour space outside 1..5, or component count that does not fit it),
// IffErrBadData (YIQ, CMYK), IffErrNoMemory (shared tables), else IffOk.
[[nodiscard]] int SelectOutputConverter(DecompressState& state);

}  // namespace linejpeg
