// The geometry of a frame and of its scans, shared by the decoder and the encoder.
//
// Worked example, a 100 x 75 frame with Y 2 x 2 and Cb, Cr 1 x 1: maxima 2 x 2; Y is
// 100 x 75, chroma 50 x 38 (rounded up). An interleaved scan of all three has MCUs of
// 16 x 16 samples, 7 across and 5 down; Y is padded to 112 x 80 and chroma to 56 x 40; an
// MCU is Y Y Y Y Cb Cr (membership 0 0 0 0 1 2). A scan of Cb alone has MCUs of one block:
// 7 x 5 of them (56 x 40 padded, the same as in the interleaved scan).
#include "codec/records.h"
#include "linejpeg/linejpeg.h"

namespace linejpeg {

int ComputeSamplingGeometry(FrameLayout& frame) {
    frame.maxHSampling = 1;
    frame.maxVSampling = 1;
    for (int i = 0; i < frame.numComponents; ++i) {
        const ComponentInfo& c = frame.components[i];
        if (c.hSampling < 1 || c.hSampling > 4 || c.vSampling < 1 || c.vSampling > 4) {
            return IffErrBadData;
        }
        if (c.hSampling > frame.maxHSampling) frame.maxHSampling = c.hSampling;
        if (c.vSampling > frame.maxVSampling) frame.maxVSampling = c.vSampling;
    }
    for (int i = 0; i < frame.numComponents; ++i) {
        ComponentInfo& c = frame.components[i];
        const int64_t w =
            (static_cast<int64_t>(c.hSampling) * frame.imageWidth + frame.maxHSampling - 1) /
            frame.maxHSampling;
        const int64_t h =
            (static_cast<int64_t>(c.vSampling) * frame.imageHeight + frame.maxVSampling - 1) /
            frame.maxVSampling;
        c.compWidth = static_cast<int32_t>(w);  // at most 65,535
        c.compHeight = static_cast<int32_t>(h);
    }
    return IffOk;
}

void SetupOneComponentScan(FrameLayout& frame) {
    ComponentInfo& c = *frame.scanComponents[0];
    c.mcuBlocksWide = 1;
    c.mcuBlocksHigh = 1;
    c.mcuBlockCount = 1;
    c.paddedWidth = RoundUp(c.compWidth, 8);
    c.paddedHeight = RoundUp(c.compHeight, 8);
    frame.mcusPerRow = c.paddedWidth / 8;
    frame.mcuRows = c.paddedHeight / 8;
    frame.blocksInMcu = 1;
    frame.mcuMembership[0] = 0;
}

int SetupInterleavedScan(FrameLayout& frame) {
    const int32_t mcuWidth = 8 * frame.maxHSampling;
    const int32_t mcuHeight = 8 * frame.maxVSampling;
    frame.mcusPerRow = RoundUp(frame.imageWidth, mcuWidth) / mcuWidth;
    frame.mcuRows = RoundUp(frame.imageHeight, mcuHeight) / mcuHeight;
    frame.blocksInMcu = 0;
    for (int i = 0; i < frame.compsInScan; ++i) {
        ComponentInfo& c = *frame.scanComponents[i];
        c.mcuBlocksWide = c.hSampling;
        c.mcuBlocksHigh = c.vSampling;
        c.mcuBlockCount = static_cast<int16_t>(c.hSampling * c.vSampling);
        c.paddedWidth = RoundUp(c.compWidth, 8 * c.hSampling);
        c.paddedHeight = RoundUp(c.compHeight, 8 * c.vSampling);
        if (frame.blocksInMcu + c.mcuBlockCount > kMaxBlocksInMcu) return IffErrInvalid;
        for (int b = 0; b < c.mcuBlockCount; ++b) {
            frame.mcuMembership[frame.blocksInMcu++] = static_cast<int16_t>(i);
        }
    }
    return IffOk;
}

int ComputeScanGeometry(FrameLayout& frame) {
    if (frame.compsInScan < 1 || frame.compsInScan > 4) return IffErrInvalid;
    if (frame.compsInScan > 1) return SetupInterleavedScan(frame);
    SetupOneComponentScan(frame);
    return IffOk;
}

}  // namespace linejpeg
