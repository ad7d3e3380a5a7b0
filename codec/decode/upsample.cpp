// Upsampling: one row group of a component to the image's full resolution.
//
// The input rows hold inWidth samples (the component's padded width) and the output rows
// outWidth (the image width rounded up to whole MCUs). Normally inWidth x the horizontal
// factor equals outWidth, but a component coded alone in its scan is padded to whole
// blocks only: a grey 100-pixel image sampled 2 x 2 has rows of 104 samples and output
// rows of 112. The upsamplers therefore read no sample at or beyond inWidth, compute the
// output columns that the input covers by the plain rule, and fill the remaining columns
// with the last computed sample. Those columns lie beyond the image's width (the padded
// width already covers it), so the fill never changes a delivered pixel.
#include <algorithm>
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "linejpeg/linejpeg.h"

namespace linejpeg {
namespace {

// Repeats row[produced - 1] up to row[outWidth - 1].
inline void FillTail(uint8_t* row, int32_t produced, int32_t outWidth) {
    if (produced > 0 && produced < outWidth) {
        std::memset(row + produced, row[produced - 1], static_cast<size_t>(outWidth - produced));
    }
}

}  // namespace

// One output row of the H2V1 rule from row x (w samples): 3:1 towards the nearer sample.
void FinishH2V1Row(const uint8_t* x, int32_t w, int32_t k, uint8_t* y, int32_t outWidth) {
    const int32_t limit = std::min(2 * w, outWidth);
    for (; k < w - 1 && 2 * k + 2 < limit; ++k) {
        y[2 * k + 1] = static_cast<uint8_t>((3 * x[k] + x[k + 1] + 2) >> 2);
        y[2 * k + 2] = static_cast<uint8_t>((x[k] + 3 * x[k + 1] + 2) >> 2);
    }
    if (k < w - 1 && 2 * k + 1 < limit) {
        y[2 * k + 1] = static_cast<uint8_t>((3 * x[k] + x[k + 1] + 2) >> 2);
    }
    if (2 * w - 1 < limit) y[2 * w - 1] = x[w - 1];
    FillTail(y, limit, outWidth);
}

// One output row of the H2V2 rule from row x and its neighbour row n, both w samples:
// column sums c[k] = 3 x[k] + n[k], weighted 3:1 towards the nearer column.
void FinishH2V2Row(const uint8_t* x, const uint8_t* n, int32_t w, int32_t k, uint8_t* y,
                   int32_t outWidth) {
    const int32_t limit = std::min(2 * w, outWidth);
    int32_t cLeft = 3 * x[k] + n[k];
    for (; k < w - 1 && 2 * k + 2 < limit; ++k) {
        const int32_t cRight = 3 * x[k + 1] + n[k + 1];
        y[2 * k + 1] = static_cast<uint8_t>((3 * cLeft + cRight + 8) >> 4);
        y[2 * k + 2] = static_cast<uint8_t>((3 * cRight + cLeft + 8) >> 4);
        cLeft = cRight;
    }
    if (k < w - 1 && 2 * k + 1 < limit) {
        const int32_t cRight = 3 * x[k + 1] + n[k + 1];
        y[2 * k + 1] = static_cast<uint8_t>((3 * cLeft + cRight + 8) >> 4);
    }
    if (2 * w - 1 < limit) {
        y[2 * w - 1] = static_cast<uint8_t>((4 * (3 * x[w - 1] + n[w - 1]) + 8) >> 4);
    }
    FillTail(y, limit, outWidth);
}

namespace {

void H2V2Row(const uint8_t* x, const uint8_t* n, int32_t w, uint8_t* y, int32_t outWidth) {
    if (std::min(2 * w, outWidth) <= 0) return;
    y[0] = static_cast<uint8_t>((4 * (3 * x[0] + n[0]) + 8) >> 4);
    FinishH2V2Row(x, n, w, 0, y, outWidth);
}

}  // namespace

void UpsampleCopy(const UpsampleGroup& g) {
    const int32_t produced = std::min(g.inWidth, g.outWidth);
    if (produced <= 0) return;
    // The ratio is 1:1, so inRows equals outRows; the smaller bounds the reads anyway.
    const int32_t rows = std::min(g.inRows, g.outRows);
    for (int32_t r = 0; r < rows; ++r) {
        std::memcpy(g.out[r], g.current[r], static_cast<size_t>(produced));
        FillTail(g.out[r], produced, g.outWidth);
    }
}

void UpsampleH2V1(const UpsampleGroup& g) {
    if (std::min(2 * g.inWidth, g.outWidth) <= 0) return;
    for (int32_t r = 0; r < g.inRows; ++r) {
        g.out[r][0] = g.current[r][0];
        FinishH2V1Row(g.current[r], g.inWidth, 0, g.out[r], g.outWidth);
    }
}

void UpsampleH2V2(const UpsampleGroup& g) {
    UpsampleH2V2Rows(g, H2V2Row);
}

void UpsampleIntegral(const UpsampleGroup& g) {
    const int32_t a = g.hFactor;
    const int32_t b = g.vFactor;
    const int32_t outWidth = g.outWidth;
    const int32_t inUsed = std::min(g.inWidth, outWidth / a);
    for (int32_t r = 0; r < g.inRows; ++r) {
        const uint8_t* x = g.current[r];
        uint8_t* y = g.out[r * b];
        int32_t c = 0;
        for (int32_t k = 0; k < inUsed; ++k) {
            for (int32_t i = 0; i < a; ++i) y[c++] = x[k];
        }
        // A partial repetition of the next sample when outWidth is not a multiple of a.
        for (; c < outWidth && inUsed < g.inWidth; ++c) y[c] = x[inUsed];
        FillTail(y, c, outWidth);
        // The other rows of the group are equal to the first.
        for (int32_t i = 1; i < b; ++i)
            std::memcpy(g.out[r * b + i], y, static_cast<size_t>(outWidth));
    }
}

int SelectUpsamplers(DecompressState& state) {
    const int32_t maxH = state.maxHSampling;
    const int32_t maxV = state.maxVSampling;
    for (int i = 0; i < 4; ++i) state.methods->Upsample[i] = nullptr;
    if (state.compsInScan < 1 || state.compsInScan > 4) return IffErrInvalid;
    const DecoderKernels kernels = SelectDecoderKernels();
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo* comp = state.scanComponents[i];
        if (comp == nullptr) return IffErrInvalid;
        const int32_t h = comp->hSampling;
        const int32_t v = comp->vSampling;
        if (h < 1 || v < 1 || h > maxH || v > maxV) return IffErrBadData;
        if (h == maxH && v == maxV) {
            state.methods->Upsample[i] = UpsampleCopy;
        } else if (2 * h == maxH && v == maxV) {
            state.methods->Upsample[i] = kernels.upsampleH2V1;
        } else if (2 * h == maxH && 2 * v == maxV) {
            state.methods->Upsample[i] = kernels.upsampleH2V2;
        } else if (maxH % h == 0 && maxV % v == 0) {
            state.methods->Upsample[i] = UpsampleIntegral;
        } else {
            return IffErrBadData;
        }
    }
    return IffOk;
}

void SelectChromaSums(DecompressState& state, int32_t fullWidth) {
    const DecoderKernels kernels = SelectDecoderKernels();
    if (kernels.convertYCbCrSumsRow == nullptr || state.jpegColorSpace != ColorYCbCr ||
        state.numComponents != 3 || state.compsInScan != 3) {
        return;
    }
    const int32_t maxH = state.maxHSampling;
    const int32_t maxV = state.maxVSampling;
    UpsampleStep chosen[3];
    for (int i = 0; i < 3; ++i) {
        const ComponentInfo* comp = state.scanComponents[i];
        if (comp == nullptr) return;
        chosen[i] = state.methods->Upsample[i];
        const int32_t h = comp->hSampling;
        const int32_t v = comp->vSampling;
        if (comp->componentIndex == 0) {
            if (h != maxH || v != maxV) return;  // the converter reads Y as samples
        } else if (2 * h != maxH || 2 * comp->paddedWidth != fullWidth) {
            return;
        } else if (v == maxV) {
            chosen[i] = kernels.upsampleH2V1Sums;
        } else if (2 * v == maxV) {
            chosen[i] = kernels.upsampleH2V2Sums;
        } else {
            return;
        }
        if (chosen[i] == nullptr) return;
    }
    for (int i = 0; i < 3; ++i) state.methods->Upsample[i] = chosen[i];
    state.methods->ConvertOutputRow = kernels.convertYCbCrSumsRow;
}

}  // namespace linejpeg
