// The decoder's multi-scan path: files whose components come in separate scans.
//
// The first lines of such an image need data from every scan, so IFFOpen decodes all
// scans (DecodeAllScans) into one whole-image plane per frame component, upsampled to full
// resolution, and the line requests then deliver from the planes one window at a time.
// A window is one stripe: 8 x maxVSampling rows, the lines one MCU row of an interleaved
// scan yields. The planes are big arrays under the handle's memory budget, so a large
// image keeps only some windows in memory and the rest in the backing store.
//
// Each scan is decoded with the single-scan path's steps (DecodeMcuRow, TransformMcuRow
// into the two views of ten row groups, UpsampleRowGroup), except that the upsampled row
// groups go into the current window of each scan component's plane. Row group 7 of an MCU
// row needs group 0 of the next one as context, so it is completed into its window when
// the next MCU row has been decoded, just before the window moves on.
//
// Delivery points the colour converter at the planes' windows: no copy of the samples.
// After the last window the requests hand out the last window again from its first line,
// as on the single-scan path; a rewind restarts at window 0 without reading the file.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "codec/decode/decoder_steps.h"
#include "codec/markers/markers.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

constexpr int kMaxFrameComponents = 4;
constexpr uint8_t kUncodedSample = 128;  // what an all-zero-coefficient block decodes to

// Accesses the window at row `first` of every plane named by the scan's components (or of
// all frame components when scanOnly is false) into w.planeViews. A null view means the
// backing store failed: the rows cannot be trusted, so the caller reports IffErrNoMemory.
[[nodiscard]] int AccessWindows(DecompressState& state, DecoderWork& w, int32_t first,
                                bool writable, bool scanOnly) {
    MemoryMethods* mm = state.memory;
    const int count = scanOnly ? state.compsInScan : state.numComponents;
    for (int i = 0; i < count; ++i) {
        const int c = scanOnly ? state.scanComponents[i]->componentIndex : i;
        SampleArray view = mm->AccessBigSampleArray(mm, w.componentPlanes[c], first, writable);
        if (view == nullptr) return IffErrNoMemory;
        w.planeViews[c] = view;
    }
    return IffOk;
}

// Requests one plane per frame component and realises them against the budget, announcing
// the per-scan buffers still to come: ten row groups of samples and one MCU row of blocks
// per component.
[[nodiscard]] int AllocPlanes(DecompressState& state, DecoderWork& w, int32_t planeRows) {
    MemoryMethods* mm = state.memory;
    const int n = state.numComponents;
    w.componentPlanes = static_cast<BigSampleArray*>(
        mm->AllocSmall(mm, static_cast<int64_t>(n) * sizeof(BigSampleArray)));
    w.planeViews = static_cast<SampleArray*>(
        mm->AllocSmall(mm, static_cast<int64_t>(n) * sizeof(SampleArray)));
    if (w.componentPlanes == nullptr || w.planeViews == nullptr) return IffErrNoMemory;
    for (int c = 0; c < n; ++c) {
        w.componentPlanes[c] = mm->RequestBigSampleArray(mm, w.fullWidth, planeRows, w.stripeRows);
        if (w.componentPlanes[c] == nullptr) return IffErrNoMemory;
        w.planeViews[c] = nullptr;
    }
    const int64_t extraSamples = int64_t{kRowGroups} * n * w.fullWidth * state.maxVSampling;
    const int64_t extraBlocks = int64_t{w.fullWidth / 8} * n * state.maxVSampling;
    if (!mm->AllocBigArrays(mm, extraSamples, extraBlocks, 0)) return IffErrNoMemory;
    return IffOk;
}

// Upsamples row groups first..last of view (each with its neighbours as context) into the
// current windows.
void UpsampleGroups(const DecompressState& state, DecoderWork& w, const SampleArray* view,
                    int32_t first, int32_t last) {
    for (int32_t g = first; g <= last; ++g) {
        UpsampleRowGroup(state, view, w.planeViews, w.fullWidth, g - 1, g, g + 1, g);
    }
}

// Decodes the current scan, whose header has been read, into the planes of its components.
[[nodiscard]] int DecodeScan(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    // mcuRowsDecoded counts the MCU rows before the step being decoded, as on the
    // single-scan path, so that the stream buffer tells an early end the same way.
    int r = StartScan(ctx, state);
    if (r != IffOk) return r;
    r = AccessWindows(state, w, 0, true, true);
    if (r != IffOk) return r;
    r = state.methods->StartEntropyDecoder(ctx, state);
    if (r != IffOk) return r;

    // The end of the file was met inside the first scan's header (its missing bytes were
    // read as an end-of-image marker): none of the scan's data is in the file.
    if (ctx.stream.atEnd) ctx.lastResult = IffErrDataEnded;
    int32_t window = 0;
    while (w.mcuRowsDecoded < state.mcuRows) {
        r = DecodeIntoNextView(ctx, state);
        if (r != IffOk) return r;
        SampleArray* v = w.sampleViews[w.currentView];
        if (w.mcuRowsDecoded > 0) {
            // Group 7 of the previous MCU row, with the new row's group 0 below it, ends
            // the previous window; then the windows move down.
            UpsampleRowGroup(state, v, w.planeViews, w.fullWidth, 8, 9, 0, 7);
            ++window;
            r = AccessWindows(state, w, window * w.stripeRows, true, true);
            if (r != IffOk) return r;
            UpsampleRowGroup(state, v, w.planeViews, w.fullWidth, 9, 0, 1, 0);
        } else {
            UpsampleRowGroup(state, v, w.planeViews, w.fullWidth, -1, 0, 1, 0);
        }
        UpsampleGroups(state, w, v, 1, 6);
        w.mcuRowsDecoded += w.mcuRowsPerStripe;
    }
    // The bottom row group of the scan, with its own last row repeated below.
    UpsampleRowGroup(state, w.sampleViews[w.currentView], w.planeViews, w.fullWidth, 6, 7, -1, 7);
    if (state.methods->FinishEntropyDecoder != nullptr) {
        state.methods->FinishEntropyDecoder(ctx, state);
    }
    FreeSampleViews(state, w.sampleViews);
    FreeCoefRows(state, w.coefRows);
    w.coefRows = nullptr;
    return IffOk;
}

// Fills every window of a plane that no scan coded with the samples of an all-zero block.
[[nodiscard]] int FillUncodedPlane(DecompressState& state, DecoderWork& w, int c,
                                   int32_t planeRows) {
    MemoryMethods* mm = state.memory;
    for (int32_t first = 0; first < planeRows; first += w.stripeRows) {
        SampleArray view = mm->AccessBigSampleArray(mm, w.componentPlanes[c], first, true);
        if (view == nullptr) return IffErrNoMemory;
        for (int32_t row = 0; row < w.stripeRows; ++row) {
            memset(view[row], kUncodedSample, static_cast<size_t>(w.fullWidth));
        }
    }
    return IffOk;
}

// The multi-scan path's refill: the next window of every plane (the last one again once
// the image is used up), with the rows of it that belong to the image.
[[nodiscard]] int NextWindow(DecompressState& state, DecoderWork& w) {
    int32_t first = 0;
    if (w.linesReady != 0) {
        first = w.outputRow;
        if (first + w.stripeRows < state.imageHeight) first += w.stripeRows;
    }
    const int r = AccessWindows(state, w, first, false, false);
    if (r != IffOk) return r;
    w.outputRow = first;
    const int32_t left = state.imageHeight - first;
    w.linesReady = left < w.stripeRows ? left : w.stripeRows;
    w.nextLine = 0;
    return IffOk;
}

}  // namespace

int DecodeAllScans(DriverContext& ctx, DecompressState& state) {
    DecoderWork& w = ctx.decoder;
    if (state.numComponents > kMaxFrameComponents) return IffErrInvalid;
    w.stripeRows = 8 * state.maxVSampling;
    // 65,535 rounded up to a multiple of 32 at most: well inside 32 bits.
    w.fullWidth = RoundUp(state.imageWidth, 8 * state.maxHSampling);
    const int32_t planeRows = RoundUp(state.imageHeight, w.stripeRows);
    w.linesReady = 0;
    w.nextLine = 0;
    w.outputRow = 0;
    w.scanFailure = IffOk;
    if (BuildRangeLimitTable(state) != IffOk) return IffErrNoMemory;
    int r = AllocPlanes(state, w, planeRows);
    if (r != IffOk) return r;

    bool coded[kMaxFrameComponents] = {};
    for (;;) {
        // A component coded again by a later scan is decoded again: every window of its plane
        // is rewritten, so the later scan's samples replace the earlier ones whole.
        for (int i = 0; i < state.compsInScan; ++i) {
            coded[state.scanComponents[i]->componentIndex] = true;
        }
        r = DecodeScan(ctx, state);
        if (r != IffOk) return r;
        // mcuRowsDecoded keeps the finished scan's count while the next markers are read:
        // a file that ends here has lost nothing of the scan.
        bool scanRead = false;
        r = ReadScanHeader(ctx, state, &scanRead);
        // Once the end of the file has been met, what the reader found after it (a segment
        // cut short, a scan header with made-up table numbers) comes from the end-of-image
        // marker that stands in for the missing bytes: the file ended between scans, and
        // what the scans so far decoded is kept.
        if (ctx.stream.atEnd) break;
        if (r != IffOk) return r;
        if (!scanRead) break;  // end of image
    }

    // Components no scan reached (the file ended first) decode as all-zero blocks would;
    // the early end is the handle's result, as for a file that ends inside a scan.
    for (int c = 0; c < state.numComponents; ++c) {
        if (coded[c]) continue;
        r = FillUncodedPlane(state, w, c, planeRows);
        if (r != IffOk) return r;
        ctx.lastResult = IffErrDataEnded;
    }
    return IffOk;
}

int MultiScanPath(DriverContext& ctx, int request) {
    DecompressState& state = ctx.decompress;
    DecoderWork& w = ctx.decoder;
    switch (request) {
        case 0:
            return DecodeAllScans(ctx, state);
        case 1:
            // A store failure leaves the planes untrusted: every later request repeats it.
            if (w.scanFailure != IffOk) return w.scanFailure;
            if (w.linesReady == 0 || w.nextLine == w.linesReady) {
                const int r = NextWindow(state, w);
                if (r != IffOk) {
                    w.scanFailure = r;
                    return r;
                }
            }
            if (ctx.callerLine != nullptr) {
                state.methods->ConvertOutputRow(state, w.nextLine, state.imageWidth, w.planeViews,
                                                ctx.callerLine);
            }
            ++w.nextLine;
            return IffOk;
        case 2:
            return IffOk;
        case 3:
            state.memory->FreeAll(state.memory);
            return IffOk;
        default:
            return IffErrInvalid;
    }
}

bool RewindDecoderInPlace(DriverContext& ctx) {
    if (!ctx.decoderMethods.rewindsInPlace) return false;
    // The planes hold the whole image: delivery restarts at window 0.
    ctx.decoder.linesReady = 0;
    ctx.decoder.nextLine = 0;
    ctx.decoder.outputRow = 0;
    return true;
}

}  // namespace linejpeg
