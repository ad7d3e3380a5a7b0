// The encoder: from the caller's lines to a baseline or extended sequential JFIF file.
//
// Call sequence (driven by the entry points):
//   SetCompressDefaults(state, 75)       at IFFOpen for writing
//   SetQuality(state, q)                 IffCtlJpegQuality, before the first line
//   first line: SetGrayFrame (grey input), PrepareEncoder, WriteFileHeader (markers),
//               DriveEncoder(ctx, 0)
//   DriveEncoder(ctx, 1)                 once per line at ctx.callerLine
//   DriveEncoder(ctx, 2), DriveEncoder(ctx, 3)   at IFFClose: flush the bits, FreeAll
#pragma once

#include <cstdint>

#include "codec/memory/memory.h"
#include "codec/records.h"

namespace linejpeg {

struct CompressState;

// Signatures of the method-table slots that have variants (encode_internal.h lists them).
using ReadRowStep = void (*)(DriverContext& ctx, CompressState& state, int32_t row,
                             SampleArray* planes);
// One row group of a component on its way to its sampling: the argument of the Downsample
// slot. The input covers the output's area at the full rate (outWidth x hFactor columns).
struct DownsampleGroup {
    const SampleRow* in;  // inRows rows of inWidth samples
    int32_t inWidth;
    int32_t inRows;  // maxVSampling
    SampleRow* out;  // outRows rows of outWidth samples
    int32_t outWidth;
    int32_t outRows;  // the component's vSampling
};
using DownsampleStep = void (*)(const DownsampleGroup& group);
using EncodeStripeStep = void (*)(DriverContext& ctx, CompressState& state, SampleArray* planes,
                                  int32_t count);

struct EncoderMethods {
    ReadRowStep ReadInputRow;
    // Downsample[i]: scan component i's stripe to its sampling; null for a component sampled
    // at the full rate, whose full-size plane is read as it stands.
    DownsampleStep Downsample[4];
    void (*StartEntropyCoder)(DriverContext& ctx, CompressState& state);
    void (*EncodeMcu)(DriverContext& ctx, CompressState& state, CoefBlock* blocks);
    void (*FinishEntropyCoder)(DriverContext& ctx, CompressState& state);
    // Transforms and codes count MCU rows of the planes (indexed by frame component): the
    // plain blocks through EncodeMcu, or the fused path in one of its builds.
    EncodeStripeStep EncodeStripe;
    int (*pipelineController)(DriverContext& ctx, int mode);
    int (*SelectScanMethods)(CompressState& state);
};

// The writing state: the frame layout, with what only writing needs.
struct CompressState : FrameLayout {
    EncoderMethods* methods;
    int16_t inputComponents;  // samples per pixel in the caller's lines: 1 or 3
    ColorSpace inputColorSpace;
};

// A quantisation table as multipliers: for 0 <= n < 65,536 and q = 1..32,767, n / q
// equals (n x multiplier) >> 31 with multiplier = ceil(2^31 / q).
//
// The SIMD quantiser uses 16-bit lanes instead: for |a| <= kShortQuantRange and
// n = |a| + (q >> 1), n / q equals mulhi(mulhi(n x preScale, reciprocal), postScale), each
// mulhi the high half of an unsigned 16 x 16-bit product (see BuildQuantDivisors).
inline constexpr int32_t kShortQuantRange = 4096;
struct QuantDivisors {
    uint32_t multiplier[64];  // natural (row-major) order
    uint32_t half[64];        // q >> 1, the rounding term, natural order
    uint16_t shortHalf[64];   // q >> 1 again, for 16-bit lanes; natural order
    uint16_t preScale[64];    // 2^p, natural order
    uint16_t reciprocal[64];  // ceil(2^(16 + s - p) / q), natural order
    uint16_t postScale[64];   // 2^(16 - s), s = 1..15, natural order
};

// The encoder's working fields of a handle (row pipeline and bit accumulator).
struct EncoderWork {
    int32_t fullWidth;           // imageWidth rounded up to 8 x maxHSampling
    int32_t stripeRows;          // 8 x maxVSampling
    SampleArray* fullPlanes;     // one per component: stripeRows rows of fullWidth samples
    SampleArray* sampledPlanes;  // one per component: 8 x vSampling rows of paddedWidth
    int32_t stripeStartRow;
    int32_t rowsThisStripe;
    int32_t rowsPending;
    int32_t mcuRowsDone;
    CoefBlock mcuBlocks[10];
    uint32_t bitBuffer;  // pending bits from bit 23 downwards
    int32_t bitCount;    // 0..7 between calls
    // The fused path's tables, built by its StartEntropyCoder.
    QuantDivisors quantDivisors[4];  // by quantisation table number
    // Code words of the scan's Huffman tables (see BuildHuffmanCodeWords).
    uint32_t codeWords[4][2][256];
    // By AC table number, entry 128 run + v + 64 for a coefficient v of -64..63 (not 0)
    // after run zeros: its code followed by its value bits, << 5 | their length (0..23).
    uint32_t acJointCodes[4][16 * 128];
};

// Defaults of a write handle at the given quality. IffOk or IffErrNoMemory.
[[nodiscard]] int SetCompressDefaults(CompressState& state, int quality);
// Rescales both quantisation tables in place. IffOk or IffErrNoMemory.
[[nodiscard]] int SetQuality(CompressState& state, int quality);
// Makes the frame one grey component sampled 1 x 1 (first line of a grey image).
void SetGrayFrame(CompressState& state);
// Sampling geometry and method choice on the first line. IffOk or a result code.
[[nodiscard]] int PrepareEncoder(DriverContext& ctx);
// Mode 0 start (scan header, entropy coder), 1 one line, 2 finish, 3 release (FreeAll).
// IffOk while no pipeline has been chosen.
[[nodiscard]] int DriveEncoder(DriverContext& ctx, int mode);

}  // namespace linejpeg
