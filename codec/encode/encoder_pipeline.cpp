// The encoder's row pipeline: setup on the first line, the dispatcher, caller lines into
// full-size planes, stripes, edge extension, downsampling and MCU assembly.
//
// Buffer layout, worked for a 17 x 20 RGB image (Y 2 x 2, Cb and Cr 1 x 1):
//   fullWidth = RoundUp(17, 16) = 32, stripeRows = 16, mcusPerRow = 2, mcuRows = 2.
//   fullPlanes: Y, Cb, Cr each 16 rows x 32 samples; a line of the caller becomes one row of
//   all three. Columns 17..31 repeat column 16 once the stripe is complete.
//   sampledPlanes: Y 16 rows x 32 (paddedWidth), Cb and Cr 8 rows x 16 (compWidth 9 rounded
//   up to 8).
//   Stripe 0 holds lines 0..15; stripe 1 holds lines 16..19, and its rows 4..15 repeat
//   line 19. Each stripe is coded as one MCU row of 2 MCUs of 6 blocks.
// Only these two sets of planes exist, whatever the image height.
#include <cstring>

#include "codec/encode/encode_internal.h"
#include "codec/markers/markers.h"
#include "driver/driver.h"
#include "platform/cpu_features.h"
#include "platform/platform.h"

namespace linejpeg {
namespace {

// Downsample[i] for each scan component: none at the full rate, the 2 x 2 kernel at half
// the rate both ways. IffErrInvalid for any other ratio, which has no downsampler.
[[nodiscard]] int SelectScanMethods(CompressState& state) {
    const EncoderKernels kernels = SelectEncoderKernels();
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        auto& entry = state.methods->Downsample[i];
        if (c.hSampling == state.maxHSampling && c.vSampling == state.maxVSampling) {
            entry = nullptr;
        } else if (c.hSampling * 2 == state.maxHSampling && c.vSampling * 2 == state.maxVSampling) {
            entry = kernels.downsampleH2V2;
        } else {
            return IffErrInvalid;
        }
    }
    return IffOk;
}

// Obtains the full-size planes; on failure releases what this call obtained.
[[nodiscard]] int AllocStripeBuffers(CompressState& state, EncoderWork& w) {
    MemoryMethods* mm = state.memory;
    const int n = state.numComponents;
    auto* planes = static_cast<SampleArray*>(
        mm->AllocSmall(mm, static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(SampleArray))));
    if (planes == nullptr) return IffErrNoMemory;
    for (int i = 0; i < n; ++i) {
        planes[i] = mm->AllocSampleArray(mm, static_cast<uint32_t>(w.fullWidth), w.stripeRows);
        if (planes[i] == nullptr) {
            for (int k = 0; k < i; ++k) mm->FreeSampleArray(mm, planes[k]);
            mm->FreeSmall(mm, planes);
            return IffErrNoMemory;
        }
    }
    w.fullPlanes = planes;
    return IffOk;
}

[[nodiscard]] int StartEncoder(DriverContext& ctx, CompressState& state) {
    EncoderWork& w = ctx.encoder;
    w.fullPlanes = nullptr;
    w.sampledPlanes = nullptr;
    if (state.numComponents < 1 || state.numComponents > 4 || state.components == nullptr) {
        return IffErrInvalid;
    }
    state.compsInScan = state.numComponents;
    for (int i = 0; i < 4; ++i) {
        state.scanComponents[i] = i < state.numComponents ? &state.components[i] : nullptr;
    }
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        const bool tablesPresent = c.quantSelector >= 0 && c.quantSelector < 4 &&
                                   state.quantTables[c.quantSelector] != nullptr &&
                                   c.dcSelector >= 0 && c.dcSelector < 4 &&
                                   state.dcTables[c.dcSelector] != nullptr && c.acSelector >= 0 &&
                                   c.acSelector < 4 && state.acTables[c.acSelector] != nullptr;
        if (!tablesPresent) return IffErrInvalid;
    }
    int r = ComputeScanGeometry(state);
    if (r != IffOk) return r;
    r = state.methods->SelectScanMethods(state);
    if (r != IffOk) return r;

    w.stripeRows = 8 * state.maxVSampling;
    w.fullWidth = RoundUp(state.imageWidth, 8 * state.maxHSampling);
    r = AllocStripeBuffers(state, w);
    if (r != IffOk) return r;

    MemoryMethods* mm = state.memory;
    auto* sampled = static_cast<SampleArray*>(mm->AllocSmall(
        mm, static_cast<int64_t>(state.numComponents) * static_cast<int64_t>(sizeof(SampleArray))));
    if (sampled == nullptr) return IffErrNoMemory;
    for (int i = 0; i < state.numComponents; ++i) {
        const ComponentInfo& c = state.components[i];
        sampled[i] =
            mm->AllocSampleArray(mm, static_cast<uint32_t>(c.paddedWidth), 8 * c.vSampling);
        if (sampled[i] == nullptr) return IffErrNoMemory;
    }

    WriteScanHeader(ctx, state);
    state.methods->StartEntropyCoder(ctx, state);
    w.sampledPlanes = sampled;  // from here on the pipeline accepts lines
    w.mcuRowsDone = 0;
    w.stripeStartRow = 0;
    w.rowsThisStripe = 0;
    w.rowsPending = 0;
    return IffOk;
}

[[nodiscard]] int EncodeLine(DriverContext& ctx, CompressState& state) {
    EncoderWork& w = ctx.encoder;
    if (w.sampledPlanes == nullptr) return IffErrInvalid;  // the scan never started
    // A line after the image's last one is ignored: coding the last stripe again would give
    // the scan more MCU rows than the frame header declares.
    if (w.stripeStartRow >= state.imageHeight) return IffOk;
    if (w.rowsPending == 0) {
        const int32_t left = state.imageHeight - w.stripeStartRow;
        w.rowsThisStripe = left < w.stripeRows ? left : w.stripeRows;
        w.rowsPending = w.rowsThisStripe;
    }
    state.methods->ReadInputRow(ctx, state, w.rowsThisStripe - w.rowsPending, w.fullPlanes);
    if (--w.rowsPending > 0) return IffOk;

    ExpandEdges(state, state.imageWidth, w.rowsThisStripe, w.fullWidth, w.stripeRows, w.fullPlanes);
    // A component sampled at the full rate is read straight from its full-size plane, which
    // holds the rows and columns its MCUs cover.
    SampleArray source[4] = {};
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        const int ci = c.componentIndex;
        if (state.methods->Downsample[i] == nullptr) {
            source[ci] = w.fullPlanes[ci];
            continue;
        }
        source[ci] = w.sampledPlanes[ci];
        for (int g = 0; g < 8; ++g) {
            state.methods->Downsample[i]({.in = w.fullPlanes[ci] + g * state.maxVSampling,
                                          .inWidth = w.fullWidth,
                                          .inRows = state.maxVSampling,
                                          .out = w.sampledPlanes[ci] + g * c.vSampling,
                                          .outWidth = c.paddedWidth,
                                          .outRows = c.vSampling});
        }
    }
    // A stripe is one MCU row of an interleaved scan; a lone component sampled below the
    // stripe height holds vSampling block rows, never more than the scan has left.
    int32_t count = state.compsInScan == 1 ? state.scanComponents[0]->vSampling : 1;
    if (count > state.mcuRows - w.mcuRowsDone) count = state.mcuRows - w.mcuRowsDone;
    state.methods->EncodeStripe(ctx, state, source, count);
    w.mcuRowsDone += count;
    w.stripeStartRow += w.stripeRows;
    return IffOk;
}

int FinishEncoder(DriverContext& ctx, CompressState& state) {
    if (ctx.encoder.sampledPlanes != nullptr) state.methods->FinishEntropyCoder(ctx, state);
    return IffOk;
}

// Releases all working memory and forgets every pointer into it, so that a later request
// finds an empty method table and does nothing.
int ReleaseEncoder(DriverContext& ctx, CompressState& state) {
    state.memory->FreeAll(state.memory);
    *state.methods = EncoderMethods{};
    state.components = nullptr;
    for (int i = 0; i < 4; ++i) {
        state.quantTables[i] = nullptr;
        state.dcTables[i] = nullptr;
        state.acTables[i] = nullptr;
        state.scanComponents[i] = nullptr;
    }
    ctx.encoder.fullPlanes = nullptr;
    ctx.encoder.sampledPlanes = nullptr;
    return IffOk;
}

int RunEncoderPipeline(DriverContext& ctx, int mode) {
    CompressState& state = ctx.compress;
    switch (mode) {
        case 0:
            return StartEncoder(ctx, state);
        case 1:
            return EncodeLine(ctx, state);
        case 2:
            return FinishEncoder(ctx, state);
        case 3:
            return ReleaseEncoder(ctx, state);
        default:
            return IffOk;
    }
}

int SelectPipeline(CompressState& state) {
    state.methods->pipelineController = RunEncoderPipeline;
    return IffOk;
}

}  // namespace

EncoderKernels SelectEncoderKernels() {
    EncoderKernels k{ConvertRgbRow, DownsampleH2V2, EncodeMcuRows, StartHuffmanEncoder};
    const uint32_t cpu = platform::CpuFeatures();
    if ((cpu & platform::kCpuSse2) != 0) {
        InstallRgbConvertSse2(k);
        InstallDownsampleSse2(k);
    }
    if ((cpu & kFusedCoderFeatures) == kFusedCoderFeatures) InstallFusedCoder(k);
    if ((cpu & platform::kCpuAvx2) != 0) InstallRgbConvertAvx2(k);
    if ((cpu & platform::kCpuAvx512) != 0) InstallRgbConvertAvx512(k);
    if ((cpu & kFusedCoderAvx2Features) == kFusedCoderAvx2Features) InstallFusedCoderAvx2(k);
    return k;
}

int SelectCompressMethods(CompressState& state) {
    int r = SelectColorConverter(state);
    if (r != IffOk) return r;
    r = SelectHuffmanEncoder(state);
    if (r != IffOk) return r;
    r = SelectPipeline(state);
    if (r != IffOk) return r;
    state.methods->SelectScanMethods = SelectScanMethods;
    return IffOk;
}

int PrepareEncoder(DriverContext& ctx) {
    CompressState& state = ctx.compress;
    if (state.methods == nullptr || state.memory == nullptr) return IffErrInvalid;
    if (state.components == nullptr || state.numComponents < 1 || state.numComponents > 4) {
        return IffErrInvalid;
    }
    int r = ComputeSamplingGeometry(state);
    if (r != IffOk) return r;
    return SelectCompressMethods(state);
}

int DriveEncoder(DriverContext& ctx, int mode) {
    const EncoderMethods* methods = ctx.compress.methods;
    if (methods == nullptr || methods->pipelineController == nullptr) return IffOk;
    return methods->pipelineController(ctx, mode);
}

void CopyGrayRow(DriverContext& ctx, CompressState& state, int32_t row, SampleArray* planes) {
    memcpy(planes[0][row], ctx.callerLine, static_cast<size_t>(state.imageWidth));
}

void ConvertRgbRow(DriverContext& ctx, CompressState& state, int32_t row, SampleArray* planes) {
    const uint8_t* in = ctx.callerLine;
    uint8_t* y = planes[0][row];
    uint8_t* cb = planes[1][row];
    uint8_t* cr = planes[2][row];
    for (int32_t x = 0; x < state.imageWidth; ++x)
        ConvertRgbPixel(in + 3 * x, y + x, cb + x, cr + x);
}

void CopySampleRows(const SampleRow* src, int32_t srcRow, SampleRow* dst, int32_t dstRow,
                    int32_t count, int32_t width) {
    for (int32_t i = 0; i < count; ++i) {
        memcpy(dst[dstRow + i], src[srcRow + i], static_cast<size_t>(width));
    }
}

void ExpandEdges(const CompressState& state, int32_t inWidth, int32_t inRows, int32_t outWidth,
                 int32_t outRows, SampleArray* planes) {
    for (int i = 0; i < state.numComponents; ++i) {
        SampleArray p = planes[i];
        if (inWidth < outWidth) {
            for (int32_t r = 0; r < inRows; ++r) {
                memset(p[r] + inWidth, p[r][inWidth - 1], static_cast<size_t>(outWidth - inWidth));
            }
        }
        for (int32_t r = inRows; r < outRows; ++r) CopySampleRows(p, inRows - 1, p, r, 1, outWidth);
    }
}

void DownsampleH2V2(const DownsampleGroup& g) {
    for (int32_t r = 0; r < g.outRows; ++r) {
        const uint8_t* top = g.in[2 * r];
        const uint8_t* bottom = g.in[2 * r + 1];
        uint8_t* o = g.out[r];
        for (int32_t c = 0; c < g.outWidth; ++c) {
            const int sum = top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1];
            o[c] = static_cast<uint8_t>((sum + 2) >> 2);
        }
    }
}

void EncodeMcuRows(DriverContext& ctx, CompressState& state, SampleArray* planes, int32_t count) {
    CoefBlock* blocks = ctx.encoder.mcuBlocks;
    for (int32_t m = 0; m < count; ++m) {
        for (int32_t k = 0; k < state.mcusPerRow; ++k) {
            int n = 0;
            ForEachMcuBlock(state, k, [&](int, const ComponentInfo& c, int y, int32_t x) {
                TransformBlock(ctx, planes[c.componentIndex], (m * c.mcuBlocksHigh + y) * 8, x * 8,
                               &blocks[n++], *state.quantTables[c.quantSelector]);
            });
            state.methods->EncodeMcu(ctx, state, blocks);
        }
    }
}

}  // namespace linejpeg
