// Output colour conversion: one full-resolution row of every component to one caller line.
//
// YCbCr to RGB runs on four process-wide tables scaled by 65,536. They are centred on a
// chroma value of 127.5: crToR[i] = (91,882 x (i - 127.5) + 32,768) >> 16 is written as
// (91,882 i - 11,682,187) >> 16, so that at Cb = Cr = 128 red and blue come out one level
// above Y and green one level below. The green terms stay unshifted until their sum.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "linejpeg/linejpeg.h"
#include "platform/cpu_features.h"
#include "platform/platform.h"

namespace linejpeg {
namespace {

// Built by the first image that needs them, only read afterwards, never freed.
int32_t* gCrToR = nullptr;
int32_t* gCbToB = nullptr;
int32_t* gCrToG = nullptr;
int32_t* gCbToG = nullptr;

}  // namespace

int BuildYCbCrTables(DecompressState&) {
    if (gCrToR != nullptr && gCbToB != nullptr && gCrToG != nullptr && gCbToG != nullptr) {
        return IffOk;
    }
    int32_t** tables[4] = {&gCrToR, &gCbToB, &gCrToG, &gCbToG};
    for (int32_t** table : tables) {
        if (*table == nullptr) {
            *table = static_cast<int32_t*>(platform::RuntimeAlloc(256 * sizeof(int32_t)));
        }
    }
    // A table obtained before a failure stays for the next attempt.
    for (int32_t** table : tables) {
        if (*table == nullptr) return IffErrNoMemory;
    }
    for (int32_t i = 0; i < 256; ++i) {
        gCrToR[i] = (91882 * i - 11682187) >> 16;
        gCbToB[i] = (116130 * i - 14773807) >> 16;
        gCrToG[i] = 5967255 - 46802 * i;
        gCbToG[i] = 2908403 - 22554 * i;
    }
    return IffOk;
}

void CopyLumaRow(const DecompressState&, int32_t row, int32_t count, SampleArray const* rows,
                 uint8_t* line) {
    if (count > 0) std::memcpy(line, rows[0][row], static_cast<size_t>(count));
}

void ConvertYCbCrRow(const DecompressState& state, int32_t row, int32_t count,
                     SampleArray const* rows, uint8_t* line) {
    const uint8_t* clamp = state.rangeLimit;
    const uint8_t* yRow = rows[0][row];
    const uint8_t* cbRow = rows[1][row];
    const uint8_t* crRow = rows[2][row];
    const int32_t* crToR = gCrToR;
    const int32_t* cbToB = gCbToB;
    const int32_t* crToG = gCrToG;
    const int32_t* cbToG = gCbToG;
    // Y in 0..255 plus the table terms stays within -226..481, inside the clamp table.
    for (int32_t j = 0; j < count; ++j) {
        const int32_t y = yRow[j];
        const int32_t cb = cbRow[j];
        const int32_t cr = crRow[j];
        line[0] = clamp[y + crToR[cr]];
        line[1] = clamp[y + ((cbToG[cb] + crToG[cr]) >> 16)];
        line[2] = clamp[y + cbToB[cb]];
        line += 3;
    }
}

int SelectOutputConverter(DecompressState& state) {
    const ColorSpace space = state.jpegColorSpace;
    if (space < ColorGray || space > ColorCmyk) return IffErrInvalid;
    const int16_t expected = space == ColorGray ? 1 : space == ColorCmyk ? 4 : 3;
    if (state.numComponents != expected) return IffErrInvalid;
    switch (space) {
        case ColorGray:
            state.methods->ConvertOutputRow = CopyLumaRow;
            state.outComponents = 1;
            return IffOk;
        case ColorYCbCr: {
            const int result = BuildYCbCrTables(state);
            if (result != IffOk) return result;
            state.methods->ConvertOutputRow = ConvertYCbCrRow;
#if defined(__SSE2__)
            // Needs no tables, but they are built all the same so that a failure to obtain
            // them is reported alike on every CPU.
            if (platform::CpuHasSse2()) state.methods->ConvertOutputRow = ConvertYCbCrRowSse2;
#endif
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
            if (platform::CpuHasAvx2()) state.methods->ConvertOutputRow = ConvertYCbCrRowAvx2;
#endif
            state.outComponents = 3;
            return IffOk;
        }
        default:
            // YIQ and CMYK files, and RGB frames (which the header reader never reports),
            // have no converter.
            return IffErrBadData;
    }
}

}  // namespace linejpeg
