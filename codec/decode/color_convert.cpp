// Output colour conversion: one full-resolution row of every component to one caller line.
//
// YCbCr to RGB runs on four process-wide tables scaled by 65,536. They are centred on a
// chroma value of 127.5: crToR[i] = (91,882 x (i - 127.5) + 32,768) >> 16 is written as
// (91,882 i - 11,682,187) >> 16, so that at Cb = Cr = 128 red and blue come out one level
// above Y and green one level below. The green terms stay unshifted until their sum.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "linejpeg/linejpeg.h"

namespace linejpeg {
namespace {

struct YCbCrTables {
    int32_t crToR[256];
    int32_t cbToB[256];
    int32_t crToG[256];
    int32_t cbToG[256];
};

// Computed by the compiler: read-only data that no image builds and no unload releases.
// (>> of a negative value shifts arithmetically, as C++20 defines.)
constexpr YCbCrTables MakeYCbCrTables() {
    YCbCrTables t{};
    for (int32_t i = 0; i < 256; ++i) {
        t.crToR[i] = (91882 * i - 11682187) >> 16;
        t.cbToB[i] = (116130 * i - 14773807) >> 16;
        t.crToG[i] = 5967255 - 46802 * i;
        t.cbToG[i] = 2908403 - 22554 * i;
    }
    return t;
}
constexpr YCbCrTables kYCbCr = MakeYCbCrTables();
static_assert(kYCbCr.crToR[0] == -179 && kYCbCr.crToR[255] == 179 && kYCbCr.cbToB[0] == -226 &&
              kYCbCr.cbToB[255] == 226);

}  // namespace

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
    const int32_t* crToR = kYCbCr.crToR;
    const int32_t* cbToB = kYCbCr.cbToB;
    const int32_t* crToG = kYCbCr.crToG;
    const int32_t* cbToG = kYCbCr.cbToG;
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
        case ColorYCbCr:
            state.methods->ConvertOutputRow = SelectDecoderKernels().convertYCbCrRow;
            state.outComponents = 3;
            return IffOk;
        default:
            // YIQ and CMYK files, and RGB frames (which the header reader never reports),
            // have no converter.
            return IffErrBadData;
    }
}

}  // namespace linejpeg
