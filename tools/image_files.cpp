/*
 * Turns PNM and uncompressed BMP files into rows of 8-bit grey or RGB samples, and such rows back
 * into binary PNM or BMP. On input, two magic bytes pick a header parser, which checks the header
 * and fills an InputImage; each row call then picks the PNM or BMP reader by the kind stored
 * there. On output, CreateOutputImage writes the header and fixes the offsets from which
 * WriteImageRow works out where a row belongs. The open or create call must succeed first, because
 * the row calls rely on its sizes, its buffer and its running position. Failures go through one
 * helper that fills ImageError and yields false.
 */
#include "image_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace linejpeg::tool {
namespace {

// Doubles as the limit given to ReadPnmNumber, which reports anything larger as 65536, so a plain
// "greater than" test on the result still catches oversized headers.
constexpr int32_t kMaxDimension = 65535;  // the largest frame the library encodes or decodes
// The size field of a BMP file header is 32 bits wide, so no larger total can be recorded in it.
constexpr uint64_t kMaxBmpFileSize = 0xFFFFFFFFull;

// Returns false so that callers can report and leave in one statement. error is written without a
// check and must not be null.
bool Fail(ImageError* error, ImageFailure failure, std::string message) {
    error->failure = failure;
    error->message = std::move(message);
    return false;
}

// Offsets need 64 bits: a 65535 x 65535 colour BMP has almost 12.9 billion bytes of pixels, while
// the plain fseek takes a long, which has 32 bits on Windows.
bool SeekTo(std::FILE* file, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Size of a seekable file, or -1; the position is restored.
int64_t FileSize(std::FILE* file) {
#if defined(_WIN32)
    // Any step that fails gives -1, which callers read as "not seekable": OpenPnm then skips its
    // length check, while OpenBmp refuses the file. Failing to return to the old position counts
    // too, since the header parser would go on from the wrong place.
    __int64 here = _ftelli64(file);
    if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return -1;
    __int64 end = _ftelli64(file);
    if (_fseeki64(file, here, SEEK_SET) != 0) return -1;
    return end;
#else
    off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0) return -1;
    return end;
#endif
}

int64_t Position(std::FILE* file) {
#if defined(_WIN32)
    return _ftelli64(file);
#else
    return ftello(file);
#endif
}

// Assembled byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; a top byte of 0x80 or more shifted by 24
    // as a plain int would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Stores only the low 16 bits and drops the rest, which PutLe32 relies on when it passes the full
// value for the lower half.
void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

// Maps a sample of 0..maxval to 0..255, rounding to nearest; maxval 255 is the identity.
uint8_t ScaleSample(uint32_t v, uint32_t maxval) {
    // Callers reject v above maxval first, which keeps the result within 255. With maxval 15, v =
    // 7 gives (1785 + 7) / 15 = 119 and v = 15 gives (3825 + 7) / 15 = 255. The largest product,
    // 65535 * 255, still fits in 32 bits.
    if (maxval == 255) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>((v * 255u + maxval / 2) / maxval);
}

// ---- PNM ----

// Skips whitespace and '#' comments (which run to the end of the line).
int SkipPnmSpace(std::FILE* file) {
    // The returned character has already been taken from the stream, so a caller that does not
    // want it must push it back. EOF is returned as such.
    int c = std::getc(file);
    for (;;) {
        // The skip stops on the line end without passing it; the next turn of the loop takes that
        // character as ordinary whitespace, or returns EOF if the file ended inside the comment.
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = std::getc(file);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            c = std::getc(file);
        } else {
            return c;
        }
    }
}

// Reads an unsigned decimal number; values above 'limit' are reported as limit + 1 (so an
// overlong digit string cannot wrap). Returns false when no digit is there.
bool ReadPnmNumber(std::FILE* file, uint32_t limit, uint32_t* value) {
    int c = SkipPnmSpace(file);
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF) std::ungetc(c, file);
        return false;
    }
    uint64_t v = 0;
    while (c != EOF && std::isdigit(c)) {
        // Clamping at every digit keeps v small however long the string is. With limit 65535,
        // "70000" goes 7, 70, 700, 7000 and then 65536 instead of 70000, and further digits leave
        // it at 65536.
        v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), uint64_t{limit} + 1);
        c = std::getc(file);
    }
    // The character after the number goes back, because in a binary PNM it is the single separator
    // byte that OpenPnm checks before the samples start.
    if (c != EOF) std::ungetc(c, file);
    *value = static_cast<uint32_t>(v);
    return true;
}

// type is the character after 'P', already consumed by OpenInputImage, so reading goes on directly
// behind the magic number.
bool OpenPnm(InputImage* image, int type, ImageError* error) {
    std::FILE* f = image->file;
    if (type == '1' || type == '4') {
        return Fail(error, ImageFailure::kMalformed,
                    "unsupported PNM type P" + std::string(1, static_cast<char>(type)) +
                        " (bitmap); use PGM or PPM");
    }
    if (type != '2' && type != '3' && type != '5' && type != '6') {
        return Fail(error, ImageFailure::kMalformed, "not a PGM, PPM or BMP file");
    }
    image->kind = (type == '5' || type == '6') ? FileKind::kPnmBinary : FileKind::kPnmPlain;
    image->channels = (type == '3' || type == '6') ? 3 : 1;
    uint32_t w = 0, h = 0, maxval = 0;
    if (!ReadPnmNumber(f, kMaxDimension, &w) || !ReadPnmNumber(f, kMaxDimension, &h) ||
        !ReadPnmNumber(f, 65535, &maxval)) {
        return Fail(error, ImageFailure::kMalformed, "malformed PNM header");
    }
    // Zero is tested apart from the upper limit so that an empty image is reported as malformed
    // and not as too large.
    if (w == 0 || h == 0) {
        return Fail(error, ImageFailure::kMalformed, "PNM image has no pixels (width or height 0)");
    }
    if (w > kMaxDimension || h > kMaxDimension) {
        return Fail(error, ImageFailure::kTooLarge,
                    "image is larger than 65535 pixels in width or height");
    }
    if (maxval == 0 || maxval > 65535) {
        return Fail(error, ImageFailure::kMalformed, "PNM maximum value must be 1 to 65535");
    }
    image->width = static_cast<int32_t>(w);
    image->height = static_cast<int32_t>(h);
    image->maxval = static_cast<int32_t>(maxval);
    image->bytesPerSample = maxval > 255 ? 2 : 1;
    // Plain samples are text of varying length, so their size cannot be checked in advance and no
    // row buffer is needed; a short file shows up when ReadPnmRow runs out of numbers.
    if (image->kind == FileKind::kPnmPlain) return true;

    // Exactly one whitespace byte separates the header from the samples.
    int c = std::getc(f);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
        return Fail(error, ImageFailure::kMalformed, "malformed PNM header");
    }
    // Computed in 64 bits: 65535 RGB pixels of two bytes per sample make 393210 bytes a row, and
    // 65535 such rows come to about 25.8 billion.
    const uint64_t rowBytes = uint64_t{w} * image->channels * image->bytesPerSample;
    const uint64_t dataBytes = rowBytes * h;
    const int64_t size = FileSize(f);
    const int64_t start = Position(f);
    // Only the bytes from the current position on count as pixel data, and more than needed is
    // accepted. For a pipe the size is -1 and the test is skipped, which leaves truncation to be
    // found by the fread in ReadPnmRow.
    if (size >= 0 && start >= 0 && static_cast<uint64_t>(size - start) < dataBytes) {
        return Fail(error, ImageFailure::kMalformed,
                    "truncated: the header promises " + std::to_string(dataBytes) +
                        " bytes of pixel data, the file holds " + std::to_string(size - start));
    }
    image->raw.resize(static_cast<size_t>(rowBytes));
    return true;
}

// Samples go to line as they are converted, so after a failure line may hold part of a row.
bool ReadPnmRow(InputImage& image, uint8_t* line, ImageError* error) {
    const size_t samples = static_cast<size_t>(image.width) * image.channels;
    const uint32_t maxval = static_cast<uint32_t>(image.maxval);
    if (image.kind == FileKind::kPnmPlain) {
        for (size_t i = 0; i < samples; ++i) {
            uint32_t v = 0;
            // With maxval as the limit, an excessive sample comes back as maxval + 1, which the
            // next check refuses.
            if (!ReadPnmNumber(image.file, maxval, &v)) {
                return Fail(
                    error, ImageFailure::kMalformed,
                    "truncated or malformed sample in row " + std::to_string(image.nextRow));
            }
            if (v > maxval) {
                return Fail(
                    error, ImageFailure::kMalformed,
                    "sample above the maximum value in row " + std::to_string(image.nextRow));
            }
            line[i] = ScaleSample(v, maxval);
        }
        return true;
    }
    if (std::fread(image.raw.data(), 1, image.raw.size(), image.file) != image.raw.size()) {
        return Fail(error, ImageFailure::kMalformed,
                    "truncated: pixel data ends in row " + std::to_string(image.nextRow));
    }
    for (size_t i = 0; i < samples; ++i) {
        // Two-byte samples are stored high byte first, unlike the BMP fields. With maxval 1023,
        // the bytes 2 and 0 make 512, which ScaleSample turns into (130560 + 511) / 1023 = 128.
        uint32_t v = image.bytesPerSample == 2
                         ? (uint32_t{image.raw[2 * i]} << 8) | image.raw[2 * i + 1]
                         : image.raw[i];
        if (v > maxval) {
            return Fail(error, ImageFailure::kMalformed,
                        "sample above the maximum value in row " + std::to_string(image.nextRow));
        }
        line[i] = ScaleSample(v, maxval);
    }
    return true;
}

// ---- BMP ----

constexpr uint32_t kFileHeaderSize = 14;
// Serves as the smallest info header accepted on input and as the one written on output.
constexpr uint32_t kInfoHeaderSize = 40;

// Pixels per metre to dots per inch, rounded; 0 when the file declares none.
int32_t DpiOf(uint32_t pixelsPerMetre) {
    // A value with the top bit set would be negative as a signed field and counts as undeclared.
    // Otherwise 11811 gives (2999994 + 5000) / 10000 = 300.
    if (pixelsPerMetre == 0 || pixelsPerMetre > 0x7FFFFFFF) return 0;
    uint64_t dpi = (uint64_t{pixelsPerMetre} * 254 + 5000) / 10000;
    return static_cast<int32_t>(std::min<uint64_t>(dpi, 65535));
}

// Counterpart of DpiOf, with 127 as half the divisor for rounding: 300 dpi becomes 3000127 / 254 =
// 11811, which DpiOf turns back into 300.
uint32_t PixelsPerMetreOf(int32_t dpi) {
    if (dpi <= 0) return 0;
    return static_cast<uint32_t>((uint64_t(dpi) * 10000 + 127) / 254);
}

bool OpenBmp(InputImage* image, ImageError* error) {
    std::FILE* f = image->file;
    // Holds the file header plus the largest info header accepted. The magic bytes were consumed
    // by the caller, so reading starts at index 2 and array indexes equal file offsets.
    uint8_t header[kFileHeaderSize + 124] = {};
    // Takes the remaining 12 bytes of the file header and the 4-byte info size, which has to be
    // known before the rest can be read.
    if (std::fread(header + 2, 1, kFileHeaderSize - 2 + 4, f) != kFileHeaderSize - 2 + 4) {
        return Fail(error, ImageFailure::kMalformed, "truncated BMP header");
    }
    const uint32_t infoSize = Le32(header + kFileHeaderSize);
    if (infoSize == 12) {
        return Fail(error, ImageFailure::kMalformed, "unsupported BMP header (OS/2 version 1)");
    }
    // Besides choosing supported formats, these bounds keep the next fread inside header and make
    // infoSize - 4 positive.
    if (infoSize < kInfoHeaderSize || infoSize > 124) {
        return Fail(error, ImageFailure::kMalformed,
                    "unsupported BMP header size " + std::to_string(infoSize));
    }
    if (std::fread(header + kFileHeaderSize + 4, 1, infoSize - 4, f) != infoSize - 4) {
        return Fail(error, ImageFailure::kMalformed, "truncated BMP header");
    }
    const uint8_t* info = header + kFileHeaderSize;
    const uint32_t dataOffset = Le32(header + 10);
    // Both sizes are signed in the file and are widened to 64 bits, so that negating the most
    // negative height cannot overflow; it becomes 2147483648 and fails the size limit.
    const int64_t width = static_cast<int32_t>(Le32(info + 4));
    const int64_t rawHeight = static_cast<int32_t>(Le32(info + 8));
    const uint32_t planes = Le16(info + 12);
    const uint32_t bits = Le16(info + 14);
    const uint32_t compression = Le32(info + 16);
    const uint32_t colorsUsed = Le32(info + 32);
    const int64_t height = rawHeight < 0 ? -rawHeight : rawHeight;

    if (planes != 1) return Fail(error, ImageFailure::kMalformed, "BMP plane count is not 1");
    if (bits != 8 && bits != 24) {
        return Fail(error, ImageFailure::kMalformed,
                    "unsupported BMP with " + std::to_string(bits) +
                        " bits per pixel (24-bit colour and 8-bit palette are supported)");
    }
    if (compression != 0) {
        return Fail(error, ImageFailure::kMalformed,
                    "unsupported compressed BMP (compression " + std::to_string(compression) + ")");
    }
    if (width <= 0 || height == 0) {
        return Fail(error, ImageFailure::kMalformed, "BMP image has no pixels");
    }
    if (width > kMaxDimension || height > kMaxDimension) {
        return Fail(error, ImageFailure::kTooLarge,
                    "image is larger than 65535 pixels in width or height");
    }
    image->kind = FileKind::kBmp;
    image->width = static_cast<int32_t>(width);
    image->height = static_cast<int32_t>(height);
    image->bitsPerPixel = static_cast<int32_t>(bits);
    // A negative height marks rows stored top first; the sign is kept here because image->height
    // holds the absolute value.
    image->bottomUp = rawHeight > 0;
    image->dpiX = DpiOf(Le32(info + 24));
    image->dpiY = DpiOf(Le32(info + 28));
    image->channels = 3;

    uint64_t paletteEnd = kFileHeaderSize + infoSize;
    if (bits == 8) {
        if (colorsUsed > 256) {
            return Fail(error, ImageFailure::kMalformed, "BMP palette has more than 256 colours");
        }
        // A count of zero stands for the full 256 entries. The table follows the info header
        // directly, which is where the stream now stands.
        const uint32_t count = colorsUsed == 0 ? 256 : colorsUsed;
        uint8_t entries[256 * 4];
        if (std::fread(entries, 4, count, f) != count) {
            return Fail(error, ImageFailure::kMalformed, "truncated BMP palette");
        }
        bool grey = true;
        for (uint32_t i = 0; i < count; ++i) {
            // Entries are stored blue, green, red and an ignored fourth byte, and are turned into
            // RGB here.
            image->palette[i][0] = entries[4 * i + 2];
            image->palette[i][1] = entries[4 * i + 1];
            image->palette[i][2] = entries[4 * i];
            // One entry with differing components makes the whole image RGB. If all are grey, in
            // whatever order, the image is delivered with one channel.
            grey = grey && entries[4 * i] == entries[4 * i + 1] &&
                   entries[4 * i] == entries[4 * i + 2];
        }
        image->paletteSize = static_cast<int32_t>(count);
        image->channels = grey ? 1 : 3;
        paletteEnd += uint64_t{count} * 4;
    }
    // A gap between palette and pixels is accepted, since ReadBmpRow seeks to its rows; only an
    // overlap is refused.
    if (dataOffset < paletteEnd) {
        return Fail(error, ImageFailure::kMalformed,
                    "BMP pixel data offset points into the header");
    }
    image->dataOffset = dataOffset;
    // Rounds the row up to whole 32-bit words: 5 pixels of 8 bits give (40 + 31) / 32 = 2 words,
    // or 8 bytes.
    image->rowStride = (uint64_t(width) * bits + 31) / 32 * 4;
    const uint64_t dataBytes = image->rowStride * uint64_t(height);
    const int64_t size = FileSize(f);
    if (size < 0) {
        return Fail(error, ImageFailure::kMalformed,
                    "BMP input must be a seekable file (its rows are stored bottom-up); "
                    "a pipe can carry PNM");
    }
    // The order matters: the unsigned subtraction would wrap if the file ended before dataOffset.
    if (static_cast<uint64_t>(size) < dataOffset ||
        static_cast<uint64_t>(size) - dataOffset < dataBytes) {
        return Fail(error, ImageFailure::kMalformed,
                    "truncated: the header promises " + std::to_string(dataBytes) +
                        " bytes of pixel data, the file holds " +
                        std::to_string(static_cast<uint64_t>(size) > dataOffset
                                           ? static_cast<uint64_t>(size) - dataOffset
                                           : 0));
    }
    image->raw.resize(static_cast<size_t>(image->rowStride));
    return true;
}

bool ReadBmpRow(InputImage& image, uint8_t* line, ImageError* error) {
    // Bottom-up files store the top row last: each row is fetched from its own offset.
    const uint64_t stored =
        image.bottomUp ? uint64_t(image.height - 1 - image.nextRow) : uint64_t(image.nextRow);
    // Every row seeks for itself, so the position left by the header parser or by the previous row
    // is irrelevant. In a bottom-up image of height 2, row 0 is stored row 1.
    if (!SeekTo(image.file, image.dataOffset + stored * image.rowStride) ||
        std::fread(image.raw.data(), 1, image.raw.size(), image.file) != image.raw.size()) {
        return Fail(error, ImageFailure::kMalformed,
                    "cannot read BMP row " + std::to_string(image.nextRow));
    }
    const uint8_t* p = image.raw.data();
    if (image.bitsPerPixel == 24) {
        for (int32_t x = 0; x < image.width; ++x, p += 3, line += 3) {
            line[0] = p[2];
            line[1] = p[1];
            line[2] = p[0];
        }
        return true;
    }
    for (int32_t x = 0; x < image.width; ++x) {
        const uint8_t index = p[x];
        // paletteSize is the number of entries read from the file; a higher index would fetch a
        // zero entry that the file never defined.
        if (index >= image.paletteSize) {
            return Fail(error, ImageFailure::kMalformed,
                        "BMP pixel refers to a colour outside the palette in row " +
                            std::to_string(image.nextRow));
        }
        if (image.channels == 1) {
            // In a grey palette the three components are equal, so the first one is the grey
            // value.
            line[x] = image.palette[index][0];
        } else {
            memcpy(line + 3 * x, image.palette[index], 3);
        }
    }
    return true;
}

// Only s is lowered, so suffix must be given in lower case. "OUT.BMP" matches ".bmp".
bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
        // behaviour is undefined.
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// nextOffset advances only after a complete write; after a partial one it no longer matches the
// file position.
bool WriteAll(OutputImage& image, const void* data, size_t bytes) {
    if (std::fwrite(data, 1, bytes, image.file) != bytes) return false;
    image.nextOffset += bytes;
    return true;
}

}  // namespace

bool OpenInputImage(std::FILE* file, InputImage* image, ImageError* error) {
    image->file = file;
    // Cleared so that an error text produced below does not come from some earlier call.
    errno = 0;
    const int c0 = std::getc(file);
    const int c1 = std::getc(file);
    if (c0 == 'P' && c1 != EOF) return OpenPnm(image, c1, error);
    if (c0 == 'B' && c1 == 'M') return OpenBmp(image, error);
    // getc returns EOF both for a read error and for an empty file, so the error flag is tested
    // before the file is called empty.
    if (std::ferror(file)) {
        return Fail(error, ImageFailure::kCannotOpen,
                    std::string("cannot read: ") + strerror(errno));
    }
    if (c0 == EOF) return Fail(error, ImageFailure::kMalformed, "empty file");
    return Fail(error, ImageFailure::kMalformed, "not a PGM, PPM or BMP file");
}

bool ReadImageRow(InputImage& image, uint8_t* line, ImageError* error) {
    if (image.nextRow >= image.height) {
        return Fail(error, ImageFailure::kMalformed, "read past the last row");
    }
    const bool ok = image.kind == FileKind::kBmp ? ReadBmpRow(image, line, error)
                                                 : ReadPnmRow(image, line, error);
    // The row number stays put on failure, so the messages built from nextRow name the row that
    // failed.
    if (ok) ++image.nextRow;
    return ok;
}

bool OutputKindFor(const std::string& path, bool* isBmp) {
    if (path == "-") {
        *isBmp = false;
        return true;
    }
    if (EndsWith(path, ".bmp")) {
        *isBmp = true;
        return true;
    }
    *isBmp = false;
    return EndsWith(path, ".pgm") || EndsWith(path, ".ppm") || EndsWith(path, ".pnm");
}

bool CreateOutputImage(std::FILE* file, bool isBmp, int32_t width, int32_t height, int32_t channels,
                       int32_t dpiX, int32_t dpiY, OutputImage* image, ImageError* error) {
    // The file should be positioned at its start, because the offsets below are absolute and
    // nextOffset begins at 0.
    image->file = file;
    image->isBmp = isBmp;
    image->width = width;
    image->height = height;
    image->channels = channels;
    // Zero-filled, so fields not set below, such as the compression and the fourth byte of each
    // palette entry, are written as 0.
    uint8_t header[kFileHeaderSize + kInfoHeaderSize + 256 * 4] = {};
    size_t headerBytes = 0;
    if (image->isBmp) {
        // Layout of a 3 x 2 RGB image: 54 header bytes, then rows of 9 pixel bytes padded to
        // 12, the bottom row first: bottom row at 54, top row at 66, file size 78.
        const uint32_t bits = channels == 3 ? 24 : 8;
        const uint32_t paletteBytes = channels == 3 ? 0 : 256 * 4;
        image->dataOffset = kFileHeaderSize + kInfoHeaderSize + paletteBytes;
        image->rowStride = (uint64_t(width) * bits + 31) / 32 * 4;
        const uint64_t fileSize = image->dataOffset + image->rowStride * uint64_t(height);
        // Checked in 64 bits before the casts below narrow it. At 65535 x 65535 a grey image still
        // fits with 4294902838 bytes, while a colour one needs about 12.9 billion and is refused.
        if (fileSize > kMaxBmpFileSize) {
            return Fail(error, ImageFailure::kTooLarge,
                        "a BMP file of " + std::to_string(fileSize) +
                            " bytes exceeds the format's 4 GiB limit; write .pgm or .ppm");
        }
        header[0] = 'B';
        header[1] = 'M';
        PutLe32(header + 2, static_cast<uint32_t>(fileSize));
        PutLe32(header + 10, static_cast<uint32_t>(image->dataOffset));
        uint8_t* info = header + kFileHeaderSize;
        PutLe32(info, kInfoHeaderSize);
        PutLe32(info + 4, static_cast<uint32_t>(width));
        PutLe32(info + 8, static_cast<uint32_t>(height));  // positive: bottom-up rows
        PutLe16(info + 12, 1);
        PutLe16(info + 14, bits);
        PutLe32(info + 20, static_cast<uint32_t>(image->rowStride * uint64_t(height)));
        PutLe32(info + 24, PixelsPerMetreOf(dpiX));
        PutLe32(info + 28, PixelsPerMetreOf(dpiY));
        if (channels == 1) {
            PutLe32(info + 32, 256);
            uint8_t* palette = info + kInfoHeaderSize;
            for (uint32_t i = 0; i < 256; ++i) {
                // Entry i is grey level i, so WriteImageRow can store grey samples unchanged as
                // palette indexes.
                palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = static_cast<uint8_t>(i);
            }
        }
        headerBytes = static_cast<size_t>(image->dataOffset);
        // The padding bytes at the end of the buffer keep this zero, because WriteImageRow
        // overwrites only the pixel part.
        image->raw.assign(static_cast<size_t>(image->rowStride), 0);
    } else {
        // A 3 x 2 colour image gets "P6", "3 2" and "255" with their line ends, 11 bytes, so row 0
        // starts at offset 11 and row 1 at 20.
        const int n = snprintf(reinterpret_cast<char*>(header), sizeof header, "P%c\n%d %d\n255\n",
                               channels == 3 ? '6' : '5', width, height);
        headerBytes = static_cast<size_t>(n);
        image->rowStride = uint64_t(width) * channels;
        image->dataOffset = headerBytes;
    }

    image->nextOffset = 0;
    if (!WriteAll(*image, header, headerBytes)) {
        return Fail(error, ImageFailure::kWrite, std::string("cannot write: ") + strerror(errno));
    }
    return true;
}

bool WriteImageRow(OutputImage& image, int32_t y, const uint8_t* line, ImageError* error) {
    const size_t bytes = static_cast<size_t>(image.width) * image.channels;
    if (!image.isBmp) {
        // PNM output may be a pipe and is never seeked, so a row is accepted only if it starts
        // exactly where the last write ended; a skipped or repeated row fails here.
        if (image.nextOffset != image.dataOffset + uint64_t(y) * image.rowStride) {
            return Fail(error, ImageFailure::kWrite, "PNM rows written out of order");
        }
        if (!WriteAll(image, line, bytes)) {
            return Fail(error, ImageFailure::kWrite,
                        std::string("cannot write: ") + strerror(errno));
        }
        return true;
    }
    // Row 0 goes to the highest offset: in the 3 x 2 example it lands at 54 + 1 * 12 = 66 and row
    // 1 at 54.
    const uint64_t offset = image.dataOffset + uint64_t(image.height - 1 - y) * image.rowStride;
    if (image.channels == 3) {
        uint8_t* p = image.raw.data();
        for (int32_t x = 0; x < image.width; ++x, p += 3, line += 3) {
            p[0] = line[2];
            p[1] = line[1];
            p[2] = line[0];
        }
    } else {
        memcpy(image.raw.data(), line, bytes);
    }
    // Rows written from the bottom up follow each other without a seek. From the top down each row
    // needs one, as in the example, where the position is 78 after row 0 and row 1 belongs at 54.
    if (offset != image.nextOffset) {
        // Flushed first, so that a full disk is reported as such and not as a failed seek.
        if (std::fflush(image.file) != 0) {
            return Fail(error, ImageFailure::kWrite,
                        std::string("cannot write: ") + strerror(errno));
        }
        if (!SeekTo(image.file, offset)) {
            return Fail(error, ImageFailure::kWrite,
                        std::string("cannot seek: ") + strerror(errno));
        }
        image.nextOffset = offset;
    }
    // Writes the whole stride, padding included, which leaves nextOffset at the start of the row
    // above.
    if (!WriteAll(image, image.raw.data(), image.raw.size())) {
        return Fail(error, ImageFailure::kWrite, std::string("cannot write: ") + strerror(errno));
    }
    return true;
}

}  // namespace linejpeg::tool
