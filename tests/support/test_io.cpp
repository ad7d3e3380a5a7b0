/*
 * Runs the library on files held in memory and supplies the images that the tests encode, decode
 * and compare. A MemoryFile hands its own address to IFFOpen as the source; the open callback
 * enters that pointer in one process-wide table, and the other callbacks find the file again by
 * its handle, the index in the table. The table holds plain pointers, so a MemoryFile must stay
 * alive at the same address until its handle is closed. The encode and decode helpers open such a
 * file, pass all rows in one call and close it, while the PNM, PSNR and path helpers work without
 * the table.
 */
#include "support/test_io.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace linejpeg::test {
namespace {

// Open memory files by handle number; the callbacks see only the handle.
std::vector<MemoryFile*>& OpenFiles() {
    static std::vector<MemoryFile*> files;
    return files;
}

// Null for a negative handle, one past the table, or one whose slot was emptied by MemClose; the
// callbacks turn that into -1.
MemoryFile* FileOf(int32_t handle) {
    auto& files = OpenFiles();
    if (handle < 0 || static_cast<size_t>(handle) >= files.size()) return nullptr;
    return files[handle];
}

int32_t LINEJPEG_CALL MemOpen(const void* source, int32_t flags, int32_t permission) {
    auto* f = const_cast<MemoryFile*>(static_cast<const MemoryFile*>(source));
    // Counted and recorded before failOpen is looked at, so a refused open still shows in the
    // fields.
    ++f->opens;
    f->openFlags = flags;
    f->openPermission = permission;
    if (f->failOpen) return -1;
    if ((flags & 0x100) != 0) f->data.clear();
    f->position = 0;
    auto& files = OpenFiles();
    // The lowest empty slot is reused before the table grows: with handles 0, 1 and 2 open and 1
    // closed, the next open gets 1 again.
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i] == nullptr) {
            files[i] = f;
            return static_cast<int32_t>(i);
        }
    }
    files.push_back(f);
    return static_cast<int32_t>(files.size() - 1);
}

int32_t LINEJPEG_CALL MemClose(int32_t handle) {
    MemoryFile* f = FileOf(handle);
    if (f == nullptr) return -1;
    ++f->closes;
    // The slot is emptied, not erased, because erasing would shift the later files and change
    // their handles. This happens even when failClose makes the result -1.
    OpenFiles()[handle] = nullptr;
    return f->failClose ? -1 : 0;
}

int32_t LINEJPEG_CALL MemRead(int32_t handle, void* buffer, int32_t count) {
    MemoryFile* f = FileOf(handle);
    if (f == nullptr) return -1;
    // Indices count from 0, so failReadAt = 0 fails the first read and the default -1 matches
    // none.
    int index = f->reads++;
    if (index == f->failReadAt) return -1;
    // A seek may leave the position beyond the end; taking the minimum first keeps the unsigned
    // subtraction from wrapping, and such a read returns 0.
    size_t left = f->data.size() - std::min(f->position, f->data.size());
    size_t n = std::min<size_t>(left, static_cast<size_t>(std::max(count, 0)));
    if (f->maxRead > 0) n = std::min<size_t>(n, static_cast<size_t>(f->maxRead));
    if (n > 0) memcpy(buffer, f->data.data() + f->position, n);
    f->position += n;
    return static_cast<int32_t>(n);
}

int32_t LINEJPEG_CALL MemWrite(int32_t handle, const void* buffer, int32_t count) {
    MemoryFile* f = FileOf(handle);
    if (f == nullptr) return -1;
    int index = f->writes++;
    f->writeSizes.push_back(count);
    if (index == f->failWriteAt) return -1;
    // Only the reported bytes are stored: count 100 with shortWriteBy 10 stores 90, returns 90 and
    // advances the position by 90, while writeSizes keeps the requested 100.
    int32_t n = std::max(0, count - f->shortWriteBy);
    const auto* p = static_cast<const uint8_t*>(buffer);
    // Overwrites in place and grows the file only when the write passes its end; a gap left by a
    // seek is filled with zeros.
    if (f->position + n > f->data.size()) f->data.resize(f->position + n);
    memcpy(f->data.data() + f->position, p, static_cast<size_t>(n));
    f->position += static_cast<size_t>(n);
    return n;
}

int32_t LINEJPEG_CALL MemSeek(int32_t handle, int32_t offset, int32_t origin) {
    MemoryFile* f = FileOf(handle);
    if (f == nullptr) return -1;
    ++f->seeks;
    if (f->failSeek) return -1;
    // Origin 1 counts from the position, 2 from the end, any other value from the start. In a
    // 100-byte file, offset -10 with origin 2 gives 90. The sum is 64-bit so that it cannot wrap,
    // and a negative result leaves the position as it was.
    int64_t base = origin == 1   ? static_cast<int64_t>(f->position)
                   : origin == 2 ? static_cast<int64_t>(f->data.size())
                                 : 0;
    int64_t pos = base + offset;
    if (pos < 0) return -1;
    f->position = static_cast<size_t>(pos);
    return static_cast<int32_t>(pos);
}

}  // namespace

MemoryFile::MemoryFile() : callbacks{MemOpen, MemClose, MemRead, MemWrite, MemSeek} {}
MemoryFile::MemoryFile(Bytes bytes) : MemoryFile() {
    data = std::move(bytes);
}

int32_t MemoryFile::Open(int32_t mode, int32_t* info) {
    // Chosen at each open, so noSeek can be set after construction but has no effect on a handle
    // already open.
    callbacks.seek = noSeek ? nullptr : MemSeek;
    return IFFOpen(this, mode | IffModeCallbacks, info);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string FixturesDir() {
    return LINEJPEG_FIXTURES_DIR;
}

bool ParsePnm(const Bytes& bytes, Image* image) {
    size_t pos = 0;
    // Skips whitespace and # comments, then collects bytes up to the next whitespace, which stays
    // unread. False when the input ends before a token starts.
    auto token = [&](std::string* out) {
        out->clear();
        while (pos < bytes.size()) {
            char c = static_cast<char>(bytes[pos]);
            if (c == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
            } else if (isspace(static_cast<unsigned char>(c))) {
                ++pos;
            } else {
                break;
            }
        }
        while (pos < bytes.size() && !isspace(bytes[pos]))
            out->push_back(static_cast<char>(bytes[pos++]));
        return !out->empty();
    };
    std::string magic, w, h, maxval;
    if (!token(&magic) || !token(&w) || !token(&h) || !token(&maxval)) return false;
    if (magic != "P5" && magic != "P6") return false;
    if (maxval != "255") return false;
    // Exactly one byte is skipped, since the first pixels may have whitespace values themselves.
    // "P5\n2 1\n255\n" puts pos at 11, so two pixels need 13 bytes; surplus bytes are ignored.
    ++pos;  // the single whitespace after maxval
    image->width = std::stoi(w);
    image->height = std::stoi(h);
    image->channels = magic == "P5" ? 1 : 3;
    size_t size = static_cast<size_t>(image->width) * image->height * image->channels;
    if (bytes.size() < pos + size) return false;
    image->pixels.assign(bytes.begin() + static_cast<long>(pos),
                         bytes.begin() + static_cast<long>(pos + size));
    return true;
}

bool ReadPnm(const std::string& path, Image* image) {
    return ParsePnm(ReadFile(path), image);
}

Bytes EncodePnm(const Image& image) {
    std::string header = (image.channels == 1 ? "P5\n" : "P6\n") + std::to_string(image.width) +
                         " " + std::to_string(image.height) + "\n255\n";
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), image.pixels.begin(), image.pixels.end());
    return out;
}

Image NoiseImage(int32_t width, int32_t height, int32_t channels, uint32_t seed) {
    Image img{width, height, channels, {}};
    img.pixels.resize(static_cast<size_t>(width) * height * channels);
    std::mt19937 rng(seed);
    // Keeps the low 8 bits of each output. The generator's sequence is fixed by the C++ standard,
    // so a seed gives the same image with every standard library.
    for (auto& p : img.pixels) p = static_cast<uint8_t>(rng());
    return img;
}

Image MakeTestImage(int32_t width, int32_t height, int32_t channels, uint32_t seed) {
    Image img;
    img.width = width;
    img.height = height;
    img.channels = channels;
    img.pixels.resize(static_cast<size_t>(width) * height * channels);
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                // Unsigned arithmetic wraps modulo 2^32, which makes the texture repeatable for a
                // given seed.
                state = state * 1664525u + 1013904223u;
                // A single column or row uses 0, avoiding a division by zero.
                double fx = width > 1 ? static_cast<double>(x) / (width - 1) : 0.0;
                double fy = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
                double v = 40 +
                           150 * (c == 0   ? fx
                                  : c == 1 ? fy
                                           : (fx + fy) / 2) +
                           20 * std::sin((x + 2 * c) * 0.3) * std::cos(y * 0.2);
                if (x > width / 2 && y > height / 3) v += 40;  // an edge
                // The top three bits give 0..7, hence an offset of -3.5..3.5. With the terms
                // above, v stays within 16.5..253.5.
                v += static_cast<double>(state >> 29) - 3.5;   // light texture
                img.pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return img;
}

// A failed open returns its negative code and leaves *jpeg untouched. After that a failure from
// IFFPutLine takes precedence over the result of IFFClose, and *jpeg gets whatever was written in
// either case. dpiY counts only when dpiX is positive.
int32_t EncodeToMemory(const Image& image, int quality, Bytes* jpeg, int32_t dpiX, int32_t dpiY) {
    MemoryFile file;
    int32_t info[IffInfoWords] = {
        0, image.width, image.height, image.channels == 1 ? IffColorGray : IffColorRgb, 8, 1, 0};
    int32_t h = file.Open(IffModeWrite, info);
    if (h < 0) return h;
    if (quality >= 0) IFFControl(h, IffCtlJpegQuality, quality, 0, nullptr);
    if (dpiX > 0) {
        int32_t res[2] = {dpiX, dpiY};
        IFFControl(h, IffCtlResolution, 3, 0, res);
    }
    int32_t r = IFFPutLine(h, static_cast<uint32_t>(image.height), image.pixels.data());
    // Closed before the data is copied, so that bytes written during the close are included.
    int32_t c = IFFClose(h);
    *jpeg = file.data;
    return r != IffOk ? r : c;
}

int32_t DecodeFromMemory(const Bytes& jpeg, Image* image, int32_t* lastResult) {
    MemoryFile file(jpeg);
    int32_t info[IffInfoWords] = {};
    int32_t h = file.Open(IffModeRead, info);
    if (h < 0) return h;
    image->width = info[IffInfoWidth];
    image->height = info[IffInfoHeight];
    image->channels = info[IffInfoColorType] == IffColorRgb ? 3 : 1;
    // Zero-filled first, so rows that a failing decode does not deliver read as 0.
    image->pixels.assign(static_cast<size_t>(image->width) * image->height * image->channels, 0);
    int32_t r = IFFGetLine(h, static_cast<uint32_t>(image->height), image->pixels.data());
    int32_t last = -1;
    // Asked for while the handle is still open; last keeps -1 if the call stores nothing.
    IFFControl(h, IffCtlGetError, 0, 0, &last);
    if (lastResult != nullptr) *lastResult = last;
    int32_t c = IFFClose(h);
    return r != IffOk ? r : c;
}

// Compares the number of samples, not the dimensions. A mismatch or empty input gives 0, which
// fails a minimum-quality check. A difference of 1 in every sample gives a mean square error of 1
// and about 48.13 dB.
double Psnr(const Image& a, const Image& b) {
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
        sum += d * d;
    }
    if (sum == 0) return std::numeric_limits<double>::infinity();
    double mse = sum / static_cast<double>(a.pixels.size());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The process id keeps concurrent test processes apart; within one process, equal names give the
// same path. With TMPDIR unset or empty, process 4711 and name "a.jpg" give
// /tmp/linejpeg-test-4711-a.jpg. A leftover file there is removed, so the test starts without one.
TempPath::TempPath(const std::string& name) {
    const char* dir = getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/linejpeg-test-" +
           std::to_string(getpid()) + "-" + name;
    std::remove(path.c_str());
}

TempPath::~TempPath() {
    std::remove(path.c_str());
}

}  // namespace linejpeg::test
