// Streaming readers and writers of the tool's uncompressed image files: PNM (PGM/PPM, binary
// and plain) and BMP (24-bit colour, 8-bit palette). Rows move one at a time, top row first,
// whatever the file's own row order, so no image is ever held in memory whole.
//
// Reading:  OpenInputImage -> ReadImageRow for rows 0, 1, ... height-1
// Writing:  CreateOutputImage -> WriteImageRow (any order); the caller owns, flushes and
//           closes the file (see Output in tool_files.h)
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace linejpeg::tool {

// Why an image operation failed; the tool turns each class into its own exit status.
enum class ImageFailure {
    kNone,
    kCannotOpen,  // the input file does not exist or cannot be read
    kMalformed,   // the input is not a valid or supported image file, or is truncated
    kTooLarge,    // the image exceeds a limit of the file format or of the library
    kWrite,       // the output cannot be created or written
};

struct ImageError {
    ImageFailure failure = ImageFailure::kNone;
    std::string message;  // a complete sentence fragment for "linejpeg: PATH: message"
};

enum class FileKind { kPnmBinary, kPnmPlain, kBmp };

struct InputImage {
    std::FILE* file = nullptr;  // the caller's; never closed here
    FileKind kind = FileKind::kPnmBinary;
    int32_t width = 0;     // 1..65535
    int32_t height = 0;    // 1..65535
    int32_t channels = 0;  // 1 grey or 3 RGB, as delivered by ReadImageRow
    int32_t dpiX = 0;      // resolution declared by the file (BMP only), 0 when none
    int32_t dpiY = 0;
    // PNM
    int32_t maxval = 255;        // 1..65535; samples are scaled to 0..255
    int32_t bytesPerSample = 1;  // binary PNM: 1 (maxval < 256) or 2
    // BMP
    int32_t bitsPerPixel = 0;  // 8 or 24
    bool bottomUp = false;     // rows stored last row first
    uint64_t dataOffset = 0;   // byte offset of the first stored row
    uint64_t rowStride = 0;    // stored row size, padded to 4 bytes
    int32_t paletteSize = 0;
    uint8_t palette[256][3] = {};  // R, G, B per index
    int32_t nextRow = 0;
    std::vector<uint8_t> raw;  // one stored row
};

// Reads and validates an image file's header from file (which stays the caller's): every
// field, sizes in 64 bits, and (for binary formats in a regular file) that the file holds
// all the pixel data the header promises. A BMP must be seekable (its rows are stored
// bottom-up); PNM may come from a pipe.
[[nodiscard]] bool OpenInputImage(std::FILE* file, InputImage* image, ImageError* error);

// Reads the next row (top row first) as width x channels bytes into line.
[[nodiscard]] bool ReadImageRow(InputImage& image, uint8_t* line, ImageError* error);

// Output format chosen by the file name: ".bmp" (any case) is BMP, ".pgm", ".ppm" and ".pnm"
// are binary PNM (P5 for grey, P6 for colour, whichever of the three names), "-" is PNM on
// standard output. Returns false for any other name.
[[nodiscard]] bool OutputKindFor(const std::string& path, bool* isBmp);

struct OutputImage {
    std::FILE* file = nullptr;  // the caller's; never closed here
    bool isBmp = false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    uint64_t dataOffset = 0;
    uint64_t rowStride = 0;   // bytes per stored row
    uint64_t nextOffset = 0;  // where the file position is, to skip needless seeks
    std::vector<uint8_t> raw;
};

// Writes the header of a PNM or BMP image to file (BMP: the file must be seekable).
// dpiX/dpiY > 0 are recorded in a BMP header. Fails with kTooLarge when a BMP would exceed
// 4 GiB, with kWrite and the system's reason when the file cannot be written.
[[nodiscard]] bool CreateOutputImage(std::FILE* file, bool isBmp, int32_t width, int32_t height,
                                     int32_t channels, int32_t dpiX, int32_t dpiY,
                                     OutputImage* image, ImageError* error);

// Writes row y (0 = top) from width x channels bytes. PNM rows must come in order.
[[nodiscard]] bool WriteImageRow(OutputImage& image, int32_t y, const uint8_t* line,
                                 ImageError* error);

}  // namespace linejpeg::tool
