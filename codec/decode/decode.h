// The decoder: from a JPEG file's headers and entropy-coded data to the caller's lines.
//
// Call sequence (driven by the entry points):
//   OpenDecoder(ctx)          after InitMemoryManager: reads the headers up to the first scan,
//                             prepares the decoder and runs request 0 (prepare)
//   DescribeFrame(state)      after OpenDecoder: the frame the lines are delivered from, for
//                             a restart to check with OpenDecoder(ctx, &frame)
//   DriveDecoder(ctx, 1)      once per line: ctx.callerLine is converted into, or skipped
//                             when null
//   RewindDecoderInPlace(ctx) before a backward seek: true when the lines can be delivered
//                             again from line 0 without re-reading the file
//   DriveDecoder(ctx, 2), DriveDecoder(ctx, 3)   finish, then release (FreeAll)
#pragma once

#include <cstdint>

#include "codec/memory/memory.h"
#include "codec/records.h"

namespace linejpeg {

struct DecompressState;

// Signatures of the method-table slots that have variants (decode_internal.h lists them).
// One row group of a scan component on its way to full resolution: the argument of the
// Upsample slot. No sample at or beyond inWidth is read.
struct UpsampleGroup {
    const SampleRow* above;    // the row group above (H2V2 reads its last row)
    const SampleRow* current;  // the group itself: inRows rows
    const SampleRow* below;    // the row group below (H2V2 reads its first row)
    int32_t inWidth;           // samples per input row
    int32_t inRows;            // the component's vSampling
    int32_t hFactor;           // output samples per input sample: maxHSampling / hSampling
    int32_t vFactor;           // output rows per input row: maxVSampling / vSampling
    SampleRow* out;            // outRows rows of outWidth samples
    int32_t outWidth;
    int32_t outRows;  // inRows x vFactor
};
using UpsampleStep = void (*)(const UpsampleGroup& group);
using ConvertRowStep = void (*)(const DecompressState& state, int32_t row, int32_t count,
                                SampleArray const* rows, uint8_t* line);
using InverseDctStep = void (*)(const CoefBlock* blocks, int32_t count, int16_t* workspace,
                                const uint8_t* rangeLimit, SampleRow* rows);
// The same, leaving every block of the row zero afterwards.
using InverseDctClearStep = void (*)(CoefBlock* blocks, int32_t count, int16_t* workspace,
                                     const uint8_t* rangeLimit, SampleRow* rows);

// The decoder's method table: filled once per image (and per scan); empty slots are null.
struct DecoderMethods {
    int (*StartEntropyDecoder)(DriverContext& ctx, DecompressState& state);
    int (*DecodeMcu)(DriverContext& ctx, DecompressState& state, CoefBlock** blocks);
    void (*FinishEntropyDecoder)(DriverContext& ctx, DecompressState& state);
    // One MCU row of the scan into coefRows (cleared first): MCU by MCU through DecodeMcu,
    // or the wide decoder's row step, which leaves the same coefficients and handle state.
    int (*DecodeMcuRow)(DriverContext& ctx, DecompressState& state, BlockArray* coefRows);
    // Upsample[i]: scan component i's row group to full resolution.
    UpsampleStep Upsample[4];
    ConvertRowStep ConvertOutputRow;
    // The decoding path: request 0..3 of DriveDecoder.
    int (*pipelineController)(DriverContext& ctx, int request);
    int (*SelectScanMethods)(DecompressState& state);
    // Inverse DCT and sample output of one row of count blocks into rows[0..7], block b at
    // column 8 b. Chosen per scan with the upsamplers.
    InverseDctStep InverseDctBlockRow;
    // Set on the single-scan path only, whose blocks are scratch once transformed: the
    // kernel that also zeroes them, so that the next MCU row finds them cleared.
    InverseDctClearStep InverseDctBlockRowClear;
    // What the path can do: nonzero when it holds the decoded image whole, so that the lines
    // can be delivered again from line 0 without reading the file (RewindDecoderInPlace).
    int32_t rewindsInPlace;
};

// The reading state: the frame layout, with what only reading needs.
struct DecompressState : FrameLayout {
    DecoderMethods* methods;
    ColorSpace outColorSpace;  // ColorRgb (3 bytes per pixel) or ColorGray (1 byte)
    uint8_t arithDcLower[16];
    uint8_t arithDcUpper[16];
    uint8_t arithAcThreshold[16];
    int32_t arithmeticCoding;   // the frame header was SOF9
    uint16_t restartInterval;   // MCUs per restart interval, 0: none
    int16_t outComponents;      // bytes per output pixel, 1 or 3
    const uint8_t* rangeLimit;  // clamp table, indexable from -256 to 511
    uint16_t restartsToGo;
    int16_t nextRestartNum;
};

// The decoder's working fields of a handle (bit buffer, row pipeline, multi-scan path).
struct DecoderWork {
    // Bit buffer of the Huffman decoder.
    uint32_t inputBits;       // unconsumed bits, right-aligned
    int32_t inputBitCount;    // 0..21
    uint32_t pendingBits;     // low bits of the last byte that did not fit under 15
    int32_t pendingBitCount;  // 0..7
    // Row pipeline.
    int32_t fullWidth;            // samples per upsampled row
    int32_t stripeRows;           // 8 x maxVSampling
    int32_t mcuRowsPerStripe;     // 1, or the component's vSampling in a one-component scan
    BlockArray* coefRows;         // one BlockArray per scan component
    bool coefRowsZero;            // every block of coefRows is zero (left so by the transform)
    SampleArray* sampleViews[2];  // two views, each one row-pointer vector per scan component
    int32_t currentView;
    SampleArray* upsampledRows;  // one SampleArray per frame component: the current stripe
    SampleArray* deliveryRows;   // what lines are converted from: upsampledRows, or per
                                 // component the view's own rows where nothing upsamples them
    int32_t stripeInPlace;       // no component needs rows above or below (see DecodeStripe)
    int32_t rowPending;          // in place: the blocks hold an MCU row not yet transformed
    int32_t linesReady;
    int32_t nextLine;
    int32_t headGroupsPending;
    int32_t mcuRowsDecoded;  // MCU rows of the scan before the stripe being decoded
    int32_t releasedRows;
    int32_t scanFailure;  // a restart failure already reported; later requests repeat it
    // Multi-scan path.
    BigSampleArray* componentPlanes;  // one per frame component
    SampleArray* planeViews;          // one window view per frame component
    int32_t outputRow;                // first plane row of the window being delivered
};

// What the line size and the host's view of an image rest on: the frame as IFFOpen
// reported it. Unused component entries are 0.
struct FrameSignature {
    int32_t width;
    int32_t height;
    ColorSpace jpegColorSpace;
    ColorSpace outColorSpace;
    int32_t numComponents;
    int16_t componentId[4];
    int16_t hSampling[4];
    int16_t vSampling[4];
    int32_t multiScan;  // 1: the first scan lacks components (the multi-scan path)
    bool operator==(const FrameSignature&) const = default;
};

// Runs the reading steps of IFFOpen after the memory manager is initialised: decoder
// defaults, headers up to the first scan, output colour space, PrepareDecoder, request 0.
// With `expected` (a restart reading the file again), a frame that differs from it in any
// field of FrameSignature gives IffErrBadData as soon as the first scan header is read,
// before the decoder is prepared. Returns IffOk or the first failure's code.
[[nodiscard]] int OpenDecoder(DriverContext& ctx, const FrameSignature* expected = nullptr);

// The frame of a decoder whose headers are read up to the first scan.
[[nodiscard]] FrameSignature DescribeFrame(const DecompressState& state);

// Bytes one line request writes into the caller's line: outComponents x imageWidth, once
// the decoder is prepared (0 before).
[[nodiscard]] int64_t DecodedLineBytes(const DecompressState& state);

// Request 0 prepare, 1 next line (into ctx.callerLine, or skipped when it is null),
// 2 finish, 3 release (FreeAll). IffOk while no path is chosen.
[[nodiscard]] int DriveDecoder(DriverContext& ctx, int request);

// Once every line of the image has been requested, the requests hand out the last stripe
// (multi-scan: window) again and again from its first line: the number of lines in that
// cycle, at least 1.
[[nodiscard]] int32_t LinesRepeatedPastEnd(const DriverContext& ctx);

// Restarts line delivery at line 0 without re-reading the file, where the decoded image is
// held whole (the multi-scan planes). False when the file must be read again.
[[nodiscard]] bool RewindDecoderInPlace(DriverContext& ctx);

}  // namespace linejpeg
