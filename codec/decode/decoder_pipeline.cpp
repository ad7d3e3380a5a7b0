// The decoder's row pipeline on the single-scan path: one MCU row decoded ahead of the
// stripe of lines being handed out.
//
// Row groups, for a 4:2:0 image (Y 2 x 2, stripes of 16 lines): an MCU row fills groups 0..7
// of the current view (2 Y rows or 1 chroma row per group). Groups 0..6 can be upsampled as
// soon as the row is decoded; group 7 needs group 0 of the next MCU row below it, so it is
// completed when that row arrives, which is why a stripe is released one MCU row late.
// The two views map groups 6, 7 of one onto groups 8, 9 of the other: after the view flips,
// the previous row's groups 6 and 7 are still in place, seen as groups 8 and 9.
//
// The output target of the upsamplers is a parameter (upsampledRows here), so that the
// same steps can fill other per-component row sets.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "codec/decode/decoder_steps.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

constexpr int kMaxSampling = 4;

// Every block of the MCU row to zero: the entropy decoder stores only non-zero
// coefficients. Nothing to do where the transform of the previous MCU row left them zero;
// once this row is decoded into them they are not.
void ClearCoefRows(DriverContext& ctx, const DecompressState& state, BlockArray* coefRows) {
    const bool zero = ctx.decoder.coefRowsZero && coefRows == ctx.decoder.coefRows;
    ctx.decoder.coefRowsZero = false;
    if (zero) return;
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        const size_t bytes =
            static_cast<size_t>(c.mcuBlocksWide) * state.mcusPerRow * sizeof(CoefBlock);
        for (int r = 0; r < c.mcuBlocksHigh; ++r) memset(coefRows[i][r], 0, bytes);
    }
}

void EmitLine(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    if (ctx.callerLine != nullptr) {
        state.methods->ConvertOutputRow(state, w.nextLine, state.imageWidth, w.deliveryRows,
                                        ctx.callerLine);
    }
    ++w.nextLine;
}

// Row groups 1..6 of view, with their neighbours as context, into out.
void UpsampleMiddleGroups(const DecompressState& state, const SampleArray* view, SampleArray* out,
                          int32_t fullWidth) {
    for (int32_t g = 1; g <= 6; ++g)
        UpsampleRowGroup(state, view, out, fullWidth, g - 1, g, g + 1, g);
}

// A layout whose upsamplers read no row above or below (every component at the full
// height, one MCU row per stripe: 4:4:4, 4:2:2, grey) needs no group of the next MCU row,
// so the stripe is MCU row k itself in view 0. The next MCU row is still entropy-decoded
// before stripe k is released, as on the general path (so that a failure in it is reported
// at the same line), but into the blocks only: its transform into view 0 waits until the
// stripe's lines are handed out. Components at full resolution are delivered from the
// view's rows (deliveryRows points at them); the others are upsampled from them, the whole
// stripe in one step per component.
[[nodiscard]] int DecodeStripeInPlace(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    if (w.mcuRowsDecoded == 0) {
        const int r = state.methods->DecodeMcuRow(ctx, state, w.coefRows);
        if (r != IffOk) return r;
        w.mcuRowsDecoded = 1;
        w.rowPending = 1;
    }
    if (w.rowPending) {
        SampleArray* view = w.sampleViews[0];
        TransformMcuRow(ctx, state, w.coefRows, view, 0);
        w.rowPending = 0;
        for (int i = 0; i < state.compsInScan; ++i) {
            const ComponentInfo& c = *state.scanComponents[i];
            if (w.deliveryRows[c.componentIndex] != w.upsampledRows[c.componentIndex]) continue;
            const UpsampleGroup group{.above = view[i],
                                      .current = view[i],
                                      .below = view[i],
                                      .inWidth = c.paddedWidth,
                                      .inRows = w.stripeRows,
                                      .hFactor = state.maxHSampling / c.hSampling,
                                      .vFactor = 1,
                                      .out = w.upsampledRows[c.componentIndex],
                                      .outWidth = w.fullWidth,
                                      .outRows = w.stripeRows};
            state.methods->Upsample[i](group);
        }
        if (w.mcuRowsDecoded < state.mcuRows) {
            const int r = state.methods->DecodeMcuRow(ctx, state, w.coefRows);
            if (r != IffOk) return r;
            ++w.mcuRowsDecoded;
            w.rowPending = 1;
            w.linesReady = w.stripeRows;
            w.releasedRows += w.stripeRows;
        } else {
            w.linesReady = state.imageHeight - w.releasedRows;
        }
    }
    // Past the end the last stripe is handed out again.
    w.nextLine = 0;
    return IffOk;
}

[[nodiscard]] int DecodeStripe(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    if (w.stripeInPlace) return DecodeStripeInPlace(ctx, state);
    if (w.headGroupsPending) {
        const SampleArray* v = w.sampleViews[w.currentView];
        UpsampleRowGroup(state, v, w.upsampledRows, w.fullWidth, 9, 0, 1, 0);
        UpsampleMiddleGroups(state, v, w.upsampledRows, w.fullWidth);
        w.mcuRowsDecoded += w.mcuRowsPerStripe;
        w.headGroupsPending = 0;
    }
    while (w.mcuRowsDecoded < state.mcuRows) {
        const int r = DecodeIntoNextView(ctx, state);
        if (r != IffOk) return r;
        SampleArray* v = w.sampleViews[w.currentView];
        if (w.mcuRowsDecoded > 0) {
            UpsampleRowGroup(state, v, w.upsampledRows, w.fullWidth, 8, 9, 0, 7);
            w.linesReady = w.stripeRows;
            w.nextLine = 0;
            w.headGroupsPending = 1;
            w.releasedRows += w.stripeRows;
            return IffOk;
        }
        UpsampleRowGroup(state, v, w.upsampledRows, w.fullWidth, -1, 0, 1, 0);
        UpsampleMiddleGroups(state, v, w.upsampledRows, w.fullWidth);
        w.mcuRowsDecoded += w.mcuRowsPerStripe;
    }
    UpsampleRowGroup(state, w.sampleViews[w.currentView], w.upsampledRows, w.fullWidth, 6, 7, -1,
                     7);
    w.linesReady = state.imageHeight - w.releasedRows;
    w.nextLine = 0;
    return IffOk;
}

[[nodiscard]] int SingleScanPath(DriverContext& ctx, int request) {
    DecompressState& state = ctx.decompress;
    DecoderWork& w = ctx.decoder;
    switch (request) {
        case 0:
            return StartDecoder(ctx, state);
        case 1:
            // After a restart marker out of sequence the rest of the scan cannot be
            // trusted: every later request reports the same failure.
            if (w.scanFailure != IffOk) return w.scanFailure;
            if (w.linesReady == 0 || w.nextLine == w.linesReady) {
                const int r = DecodeStripe(ctx, state);
                if (r != IffOk) {
                    w.scanFailure = r;
                    return r;
                }
            }
            EmitLine(ctx, state);
            return IffOk;
        case 2:
            if (state.methods->FinishEntropyDecoder != nullptr) {
                state.methods->FinishEntropyDecoder(ctx, state);
            }
            return IffOk;
        case 3:
            state.memory->FreeAll(state.memory);
            return IffOk;
        default:
            return IffErrInvalid;
    }
}

}  // namespace

int DecodeIntoNextView(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    w.currentView = 1 - w.currentView;
    SampleArray* v = w.sampleViews[w.currentView];
    for (int32_t j = 0; j < w.mcuRowsPerStripe; ++j) {
        if (w.mcuRowsDecoded + j < state.mcuRows) {
            const int r = state.methods->DecodeMcuRow(ctx, state, w.coefRows);
            if (r != IffOk) return r;
            TransformMcuRow(ctx, state, w.coefRows, v, 8 * j);
        } else {
            // A one-component scan whose last stripe lacks block rows.
            ReplicateRow(v[0], state.scanComponents[0]->paddedWidth, 8 * j - 1, 8);
        }
    }
    return IffOk;
}

void ReplicateRow(SampleArray array, int32_t width, int32_t f, int32_t n) {
    for (int32_t r = f + 1; r <= f + n; ++r) memcpy(array[r], array[f], static_cast<size_t>(width));
}

void UpsampleRowGroup(const DecompressState& state, const SampleArray* view, SampleArray* out,
                      int32_t fullWidth, int32_t above, int32_t current, int32_t below,
                      int32_t target) {
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        const int32_t v = c.vSampling;
        const SampleArray rows = view[i];
        const SampleRow* currentRows = rows + current * v;
        SampleRow edge[kMaxSampling];
        const SampleRow* aboveRows;
        const SampleRow* belowRows;
        if (above < 0) {
            for (int32_t k = 0; k < v; ++k) edge[k] = rows[0];
            aboveRows = edge;
        } else {
            aboveRows = rows + above * v;
        }
        SampleRow bottom[kMaxSampling];
        if (below < 0) {
            for (int32_t k = 0; k < v; ++k) bottom[k] = rows[(current + 1) * v - 1];
            belowRows = bottom;
        } else {
            belowRows = rows + below * v;
        }
        // The stripe is indexed by frame component, so that a scan listing its components
        // in another order still fills each component's own rows.
        SampleRow* target0 = out[c.componentIndex] + target * state.maxVSampling;
        const UpsampleGroup group{.above = aboveRows,
                                  .current = currentRows,
                                  .below = belowRows,
                                  .inWidth = c.paddedWidth,
                                  .inRows = v,
                                  .hFactor = state.maxHSampling / c.hSampling,
                                  .vFactor = state.maxVSampling / v,
                                  .out = target0,
                                  .outWidth = fullWidth,
                                  .outRows = state.maxVSampling};
        state.methods->Upsample[i](group);
    }
}

int DecodeMcuRowOneComponent(DriverContext& ctx, DecompressState& state, BlockArray* coefRows) {
    ClearCoefRows(ctx, state, coefRows);
    BlockRow row = coefRows[0][0];
    for (int32_t m = 0; m < state.mcusPerRow; ++m) {
        CoefBlock* block = &row[m];
        const int r = state.methods->DecodeMcu(ctx, state, &block);
        if (r != IffOk) return r;
    }
    return IffOk;
}

int DecodeMcuRowInterleaved(DriverContext& ctx, DecompressState& state, BlockArray* coefRows) {
    ClearCoefRows(ctx, state, coefRows);
    const McuBlockWalk walk(state, coefRows);
    CoefBlock* list[kMaxBlocksInMcu];
    for (int32_t m = 0; m < state.mcusPerRow; ++m) {
        walk.List(m, list);
        const int r = state.methods->DecodeMcu(ctx, state, list);
        if (r != IffOk) return r;
    }
    return IffOk;
}

int DecodeMcuRowWide(DriverContext& ctx, DecompressState& state, BlockArray* coefRows) {
    ClearCoefRows(ctx, state, coefRows);
    return DecodeHuffmanRowWide(ctx, state, coefRows);
}

int SelectScanMethods(DecompressState& state) {
    const DecoderKernels kernels = SelectDecoderKernels();
    state.methods->DecodeMcuRow =
        state.compsInScan == 1 ? kernels.decodeMcuRowOneComponent : kernels.decodeMcuRowInterleaved;
    const int r = SelectUpsamplers(state);
    if (r != IffOk) return r;
    SelectInverseDct(state);
    return IffOk;
}

int SelectDecoderPath(DecompressState& state) {
    const bool single = state.compsInScan == state.numComponents;
    state.methods->pipelineController = single ? SingleScanPath : MultiScanPath;
    state.methods->rewindsInPlace = single ? 0 : 1;
    return IffOk;
}

int32_t LinesRepeatedPastEnd(const DriverContext& ctx) {
    // Both paths count the lines of the stripe or window being handed out in linesReady,
    // and past the end that is the last one, handed out whole before it starts again.
    return ctx.decoder.linesReady > 0 ? ctx.decoder.linesReady : 1;
}

int DriveDecoder(DriverContext& ctx, int request) {
    DecoderMethods& methods = ctx.decoderMethods;
    if (methods.pipelineController == nullptr) return IffOk;
    return methods.pipelineController(ctx, request);
}

}  // namespace linejpeg
