// Shared test helpers: in-memory I/O callbacks, fixtures, PNM files, images, comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linejpeg/linejpeg.h"

namespace linejpeg::test {

using Bytes = std::vector<uint8_t>;

// An in-memory file served through IoCallbacks. Open one with MemoryFile::Open; the
// callbacks find it by the source pointer (the MemoryFile itself is the IoCallbacks table,
// its first member).
struct MemoryFile {
    IoCallbacks callbacks;  // must stay first: IFFOpen's source points here
    Bytes data;             // the file's bytes (read from, or written into)
    size_t position = 0;
    // Read behaviour: each read returns at most maxRead bytes (0: no limit); failReadAt >= 0
    // makes the read call with that index return -1.
    int32_t maxRead = 0;
    int failReadAt = -1;
    // Write behaviour: shortWriteBy > 0 makes every write report that many bytes fewer;
    // failWriteAt >= 0 makes the write call with that index report -1.
    int32_t shortWriteBy = 0;
    int failWriteAt = -1;
    bool failOpen = false;
    bool failClose = false;
    bool failSeek = false;
    bool noSeek = false;  // leaves the seek entry null
    int reads = 0, writes = 0, seeks = 0, opens = 0, closes = 0;
    std::vector<int32_t> writeSizes;
    int32_t openFlags = 0, openPermission = 0;

    MemoryFile();
    explicit MemoryFile(Bytes bytes);
    // IFFOpen with IffModeCallbacks added to mode.
    int32_t Open(int32_t mode, int32_t* info);
};

// Reads a whole file; empty when it cannot be read.
Bytes ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& bytes);

// The repository's fixture directory (decode/ and encode/ below it).
std::string FixturesDir();

// A PNM image (P5 grey or P6 RGB, maxval 255).
struct Image {
    int32_t width = 0, height = 0, channels = 0;  // channels 1 or 3
    Bytes pixels;                                 // rows of width x channels bytes
};
bool ReadPnm(const std::string& path, Image* image);
bool ParsePnm(const Bytes& bytes, Image* image);
Bytes EncodePnm(const Image& image);

// A smooth, photo-like test image: gradients with some texture and an edge.
Image MakeTestImage(int32_t width, int32_t height, int32_t channels, uint32_t seed = 1);

// Uniform noise, the worst case for the entropy coders: every byte from std::mt19937(seed).
Image NoiseImage(int32_t width, int32_t height, int32_t channels, uint32_t seed);

// Encodes an image through the six entry points into memory. Returns IFFClose's result;
// *jpeg receives the bytes. quality < 0 keeps the default.
int32_t EncodeToMemory(const Image& image, int quality, Bytes* jpeg, int32_t dpiX = 0,
                       int32_t dpiY = 0);

// Decodes all lines through the six entry points from memory. Returns the first failure
// (open's negated code, a line code) or IFFClose's result.
int32_t DecodeFromMemory(const Bytes& jpeg, Image* image, int32_t* lastResult = nullptr);

// Peak signal-to-noise ratio in dB of two images of equal size (inf when identical).
double Psnr(const Image& a, const Image& b);

// A unique path in the temporary directory for a test file; the file is removed by the
// destructor.
struct TempPath {
    std::string path;
    explicit TempPath(const std::string& name);
    ~TempPath();
};

}  // namespace linejpeg::test
