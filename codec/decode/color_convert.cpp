// Output colour conversion: one full-resolution row of every component to one caller line.
// YCbCr to RGB runs on the process-wide tables of decode_internal.h (kYCbCr), built by the
// compiler from the weights of codec/fixed_point.h.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "linejpeg/linejpeg.h"

namespace linejpeg {

void CopyLumaRow(const DecompressState&, int32_t row, int32_t count, SampleArray const* rows,
                 uint8_t* line) {
    if (count > 0) std::memcpy(line, rows[0][row], static_cast<size_t>(count));
}

void ConvertYCbCrRow(const DecompressState& state, int32_t row, int32_t count,
                     SampleArray const* rows, uint8_t* line) {
    const uint8_t* yRow = rows[0][row];
    const uint8_t* cbRow = rows[1][row];
    const uint8_t* crRow = rows[2][row];
    for (int32_t j = 0; j < count; ++j, line += 3) {
        ConvertYCbCrPixel(state.rangeLimit, yRow[j], cbRow[j], crRow[j], line);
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
