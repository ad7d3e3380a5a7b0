// Decoder setup: defaults, frame geometry, method selection, and the buffers of the
// single-scan path.
//
// Worked example, a 100 x 75 YCbCr file with Y 2 x 2 and Cb, Cr 1 x 1: maxima 2 x 2; Y is
// 100 x 75, chroma 50 x 38; mcusPerRow 7, mcuRows 5; Y padded to 112 x 80 and chroma to
// 56 x 40; an MCU is Y Y Y Y Cb Cr (membership 0 0 0 0 1 2); fullWidth 112, stripes of 16
// lines. Memory: coefRows 2 + 1 + 1 block rows (14 + 7 + 7 blocks each), sample views of 20
// (Y) and 10 (chroma) rows, and three upsampled stripes of 16 x 112 samples, whatever the
// image height.
#include "codec/decode/decode_internal.h"
#include "codec/decode/decoder_steps.h"
#include "codec/markers/markers.h"
#include "driver/driver.h"
#include "platform/cpu_features.h"

namespace linejpeg {

DecoderKernels SelectDecoderKernels() {
    DecoderKernels k{.startEntropyDecoder = StartHuffmanDecoder,
                     .decodeMcuRowOneComponent = DecodeMcuRowOneComponent,
                     .decodeMcuRowInterleaved = DecodeMcuRowInterleaved,
                     .inverseDctBlockRow = InverseDctBlockRow,
                     .inverseDctBlockRowClear = InverseDctBlockRowClear,
                     .upsampleH2V1 = UpsampleH2V1,
                     .upsampleH2V2 = UpsampleH2V2,
                     .convertYCbCrRow = ConvertYCbCrRow,
                     .upsampleH2V1Sums = nullptr,
                     .upsampleH2V2Sums = nullptr,
                     .convertYCbCrSumsRow = nullptr};
    const uint32_t cpu = platform::CpuFeatures();
    if ((cpu & platform::kCpuWide) != 0) InstallHuffmanDecoderWide(k);
    if ((cpu & platform::kCpuSse2) != 0) {
        InstallInverseDctSse2(k);
        InstallUpsamplersSse2(k);
        InstallColorConvertSse2(k);
    }
    if ((cpu & platform::kCpuAvx2) != 0) {
        InstallInverseDctAvx2(k);
        InstallUpsamplersAvx2(k);
        InstallColorConvertAvx2(k);
    }
    if ((cpu & platform::kCpuAvx512) != 0) {
        InstallInverseDctAvx512(k);
        InstallColorConvertAvx512(k);
    }
    return k;
}

int SetDecompressDefaults(DecompressState& state) {
    state.components = nullptr;
    for (int i = 0; i < 4; ++i) {
        state.quantTables[i] = nullptr;
        state.dcTables[i] = nullptr;
        state.acTables[i] = nullptr;
    }
    state.outColorSpace = ColorRgb;
    state.jpegColorSpace = ColorUnknown;
    return IffOk;
}

int ComputeFrameGeometry(DecompressState& state) {
    // The decoder produces 8-bit samples only; a frame without components or without lines
    // (the height would follow in a DNL segment, which is not read) has nothing to decode.
    if (state.precision != 8 || state.numComponents < 1 || state.components == nullptr ||
        state.imageWidth < 1 || state.imageHeight < 1) {
        return IffErrBadData;
    }
    // Dequantisation indexes quantTables by this number.
    for (int i = 0; i < state.numComponents; ++i) {
        const ComponentInfo& c = state.components[i];
        if (c.quantSelector < 0 || c.quantSelector > 3) return IffErrBadData;
    }
    const int r = ComputeSamplingGeometry(state);
    if (r != IffOk) return r;
    // Only whole-number ratios have an upsampler.
    for (int i = 0; i < state.numComponents; ++i) {
        const ComponentInfo& c = state.components[i];
        if (state.maxHSampling % c.hSampling != 0 || state.maxVSampling % c.vSampling != 0) {
            return IffErrBadData;
        }
    }
    return IffOk;
}

int SelectDecompressMethods(DecompressState& state) {
    if (state.arithmeticCoding) return IffErrNotImplemented;
    SelectEntropyDecoder(state);
    int r = SelectOutputConverter(state);
    if (r != IffOk) return r;
    r = SelectDecoderPath(state);
    if (r != IffOk) return r;
    state.methods->SelectScanMethods = SelectScanMethods;
    return IffOk;
}

int PrepareDecoder(DecompressState& state) {
    const int r = ComputeFrameGeometry(state);
    if (r != IffOk) return r;
    return SelectDecompressMethods(state);
}

int SetupScanGeometry(DecompressState& state) {
    const int r = ComputeScanGeometry(state);
    if (r != IffOk) return r;
    if (state.methods->SelectScanMethods == nullptr) return IffErrInvalid;
    return state.methods->SelectScanMethods(state);
}

int32_t SampleRowWidth(const DecompressState& state, const ComponentInfo& c, int32_t fullWidth) {
    // maxHSampling is a whole multiple of hSampling (ComputeFrameGeometry), and fullWidth a
    // multiple of 8 x maxHSampling, so the quotient is exact.
    const int32_t needed = fullWidth / (state.maxHSampling / c.hSampling);
    return needed > c.paddedWidth ? needed : c.paddedWidth;
}

BlockArray* AllocCoefRows(DecompressState& state) {
    MemoryMethods* mm = state.memory;
    auto* rows = static_cast<BlockArray*>(
        mm->AllocSmall(mm, static_cast<int64_t>(state.compsInScan) * sizeof(BlockArray)));
    if (rows == nullptr) return nullptr;
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        rows[i] = mm->AllocBlockArray(mm, c.paddedWidth / 8, c.mcuBlocksHigh);
        if (rows[i] == nullptr) {
            FreeCoefRows(state, rows);
            return nullptr;
        }
    }
    return rows;
}

void FreeCoefRows(DecompressState& state, BlockArray* rows) {
    if (rows == nullptr) return;
    MemoryMethods* mm = state.memory;
    for (int i = 0; i < state.compsInScan; ++i) {
        if (rows[i] != nullptr) mm->FreeBlockArray(mm, rows[i]);
    }
    mm->FreeSmall(mm, rows);
}

int AllocSampleViews(DecompressState& state, int32_t fullWidth, SampleArray* views[2]) {
    MemoryMethods* mm = state.memory;
    const int64_t vectorBytes = static_cast<int64_t>(state.compsInScan) * sizeof(SampleArray);
    views[0] = static_cast<SampleArray*>(mm->AllocSmall(mm, vectorBytes));
    views[1] = static_cast<SampleArray*>(mm->AllocSmall(mm, vectorBytes));
    if (views[0] == nullptr || views[1] == nullptr) {
        FreeSampleViews(state, views);
        return IffErrNoMemory;
    }
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        const int32_t v = c.vSampling;
        const int32_t rows = kRowGroups * v;
        const int32_t width = SampleRowWidth(state, c, fullWidth);
        SampleArray own = mm->AllocSampleArray(mm, static_cast<uint32_t>(width), rows);
        SampleArray swapped = static_cast<SampleArray>(
            mm->AllocSmall(mm, static_cast<int64_t>(rows) * sizeof(SampleRow)));
        views[0][i] = own;
        views[1][i] = swapped;
        if (own == nullptr || swapped == nullptr) {
            FreeSampleViews(state, views);
            return IffErrNoMemory;
        }
        // View 1 sees the same ten row groups with groups 6, 7 and 8, 9 exchanged, so that
        // the last two groups of the MCU row decoded before stay in place as context.
        for (int32_t r = 0; r < 6 * v; ++r) swapped[r] = own[r];
        for (int32_t r = 0; r < 2 * v; ++r) {
            swapped[6 * v + r] = own[8 * v + r];
            swapped[8 * v + r] = own[6 * v + r];
        }
    }
    return IffOk;
}

void FreeSampleViews(DecompressState& state, SampleArray* views[2]) {
    MemoryMethods* mm = state.memory;
    for (int i = 0; i < state.compsInScan; ++i) {
        if (views[0] != nullptr && views[0][i] != nullptr) mm->FreeSampleArray(mm, views[0][i]);
        if (views[1] != nullptr && views[1][i] != nullptr) mm->FreeSmall(mm, views[1][i]);
    }
    if (views[0] != nullptr) mm->FreeSmall(mm, views[0]);
    if (views[1] != nullptr) mm->FreeSmall(mm, views[1]);
    views[0] = nullptr;
    views[1] = nullptr;
}

SampleArray* AllocSampleArraySet(DecompressState& state, int32_t count, int32_t rows,
                                 int32_t width) {
    MemoryMethods* mm = state.memory;
    auto* set = static_cast<SampleArray*>(
        mm->AllocSmall(mm, static_cast<int64_t>(count) * sizeof(SampleArray)));
    if (set == nullptr) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        set[i] = mm->AllocSampleArray(mm, static_cast<uint32_t>(width), rows);
        if (set[i] == nullptr) {
            for (int32_t j = i - 1; j >= 0; --j) mm->FreeSampleArray(mm, set[j]);
            mm->FreeSmall(mm, set);
            return nullptr;
        }
    }
    return set;
}

int StartScan(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    int r = SetupScanGeometry(state);
    if (r != IffOk) return r;
    w.mcuRowsPerStripe = state.compsInScan == 1 ? state.scanComponents[0]->vSampling : 1;
    w.coefRows = AllocCoefRows(state);
    if (w.coefRows == nullptr) return IffErrNoMemory;
    w.coefRowsZero = false;  // the allocation holds whatever was there
    r = AllocSampleViews(state, w.fullWidth, w.sampleViews);
    if (r != IffOk) return r;
    w.mcuRowsDecoded = 0;
    w.currentView = 1;
    return IffOk;
}

int StartDecoder(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    w.stripeRows = 8 * state.maxVSampling;
    w.linesReady = 0;
    w.nextLine = 0;
    w.headGroupsPending = 0;
    // 65,535 rounded up to a multiple of 32 is 65,536: well inside 32 bits, and every
    // buffer below is at most a few rows of that width.
    w.fullWidth = RoundUp(state.imageWidth, 8 * state.maxHSampling);
    int r = StartScan(ctx, state);
    if (r != IffOk) return r;
    SelectChromaSums(state, w.fullWidth);
    // The blocks are scratch once transformed on this path: the transform clears them for
    // the next MCU row in place of a separate pass before entropy decoding.
    state.methods->InverseDctBlockRowClear = SelectDecoderKernels().inverseDctBlockRowClear;
    // Room for the chroma sums rows, whichever converter runs.
    w.upsampledRows = AllocSampleArraySet(state, state.numComponents, w.stripeRows,
                                          w.fullWidth + kChromaSumsExtraBytes);
    if (w.upsampledRows == nullptr) return IffErrNoMemory;
    w.deliveryRows = static_cast<SampleArray*>(state.memory->AllocSmall(
        state.memory, static_cast<int64_t>(state.numComponents) * sizeof(SampleArray)));
    if (w.deliveryRows == nullptr) return IffErrNoMemory;
    for (int i = 0; i < state.numComponents; ++i) w.deliveryRows[i] = w.upsampledRows[i];
    // Every component at the full height, one MCU row per stripe: the stripe can be
    // delivered from the sample view (DecodeStripe), the full-resolution components as
    // they stand.
    w.stripeInPlace = w.mcuRowsPerStripe == 1 ? 1 : 0;
    for (int i = 0; i < state.compsInScan; ++i) {
        if (state.scanComponents[i]->vSampling != state.maxVSampling) w.stripeInPlace = 0;
    }
    for (int i = 0; i < state.compsInScan && w.stripeInPlace; ++i) {
        if (state.methods->Upsample[i] == UpsampleCopy) {
            w.deliveryRows[state.scanComponents[i]->componentIndex] = w.sampleViews[0][i];
        }
    }
    w.rowPending = 0;
    if (BuildRangeLimitTable(state) != IffOk) return IffErrNoMemory;
    r = state.methods->StartEntropyDecoder(ctx, state);
    if (r != IffOk) return r;
    w.releasedRows = 0;
    w.scanFailure = IffOk;
    return IffOk;
}

FrameSignature DescribeFrame(const DecompressState& state) {
    FrameSignature f{};
    f.width = state.imageWidth;
    f.height = state.imageHeight;
    f.jpegColorSpace = state.jpegColorSpace;
    f.outColorSpace = state.outColorSpace;
    f.numComponents = state.numComponents;
    const int described = state.numComponents < 4 ? state.numComponents : 4;
    for (int i = 0; i < described && state.components != nullptr; ++i) {
        f.componentId[i] = state.components[i].componentId;
        f.hSampling[i] = state.components[i].hSampling;
        f.vSampling[i] = state.components[i].vSampling;
    }
    // The rule of SelectDecoderPath.
    f.multiScan = state.compsInScan != state.numComponents ? 1 : 0;
    return f;
}

int64_t DecodedLineBytes(const DecompressState& state) {
    return int64_t{state.outComponents} * state.imageWidth;
}

int OpenDecoder(DriverContext& ctx, const FrameSignature* expected) {
    DecompressState& state = ctx.decompress;
    int r = SetDecompressDefaults(state);
    if (r != IffOk) return r;
    r = ReadFileHeader(ctx, state);
    if (r != IffOk) return r;
    bool scanRead = false;
    r = ReadScanHeader(ctx, state, &scanRead);
    if (r != IffOk) return r;
    // A file that ends after its frame header has no image to deliver.
    if (!scanRead) return IffErrBadData;
    if (state.jpegColorSpace == ColorGray) state.outColorSpace = ColorGray;
    // A file that reads differently now (rewritten in place, or a seek callback that lands
    // elsewhere) would deliver lines of another size and meaning than the host was told.
    if (expected != nullptr && !(DescribeFrame(state) == *expected)) return IffErrBadData;
    r = PrepareDecoder(state);
    if (r != IffOk) return r;
    return DriveDecoder(ctx, 0);
}

}  // namespace linejpeg
