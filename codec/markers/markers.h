// Marker segments of JPEG/JFIF files: reading into a DecompressState, writing from a
// CompressState. Bytes pass through the handle's StreamBuffer.
//
// Reading: ReadFileHeader (SOI .. frame header), then ReadScanHeader for every scan.
// Writing: WriteFileHeader on the first line, WriteScanHeader at scan start,
// WriteEndOfImage at close.
#pragma once

#include "codec/decode/decode.h"
#include "codec/encode/encode.h"

namespace linejpeg {

// SOI up to and including the frame header. IffOk, IffErrBadData or IffErrNoMemory.
[[nodiscard]] int ReadFileHeader(DriverContext& ctx, DecompressState& state);

// The segments up to and including the next scan header. On IffOk, *scanRead tells whether
// a scan header was read (false: the end-of-image marker came first).
[[nodiscard]] int ReadScanHeader(DriverContext& ctx, DecompressState& state, bool* scanRead);

// SOI, JFIF APP0, the DQT segments in use, the frame header (SOF1 when a table is 16-bit).
void WriteFileHeader(DriverContext& ctx, CompressState& state);
// The DHT segments not yet written, then SOS.
void WriteScanHeader(DriverContext& ctx, CompressState& state);
void WriteEndOfImage(DriverContext& ctx);

}  // namespace linejpeg
