// linejpeg_bench: decode and encode throughput of linejpeg against stb_image and
// stb_image_write in the same run: first on camera-like photographs read from a directory,
// then on generated images, and the peak memory of decoding and encoding line by line.
//
//   linejpeg_bench [--photos DIR [--photos-only]] [--quick] [--cpu LEVEL] [--repeat N]
//                  [--size S] [--only TEXT] [--warm-heap]
//     --photos DIR the camera-like photographs (the files named in kPhotoDecodes and
//                 kPhotoSource); without it, or for files absent there, a note says how to
//                 pass them and only the generated images are measured
//     --photos-only the photographs alone, without the generated images
//     --quick     512 and 2048 pixels square only
//     --cpu LEVEL limit the kernels to a CPU level: plain, wide, sse2, avx2, avx2+bmi2 or
//                 avx512 (for comparing the variants); --portable is --cpu plain
//     --repeat N  runs per figure (default 15, 7 or 3 by size; 9 for the photographs)
//     --size S    this one image size only
//     --only TEXT only the rows whose "operation layout q" contains TEXT, e.g.
//                 "decode grey 90" (for profiling one case; no peak-memory table)
//     --warm-heap both codecs timed without page faults for their blocks (glibc; see main)
//
// Decoding goes through the six entry points from memory via IoCallbacks, the open
// included; stb_image decodes the same bytes with stbi_load_from_memory. Encoding writes to
// memory through callbacks; stb_image_write encodes the same pixels with
// stbi_write_jpg_to_func. Each figure is the median of several runs. Before timing, every
// decode case checks that both decoders agree (PSNR of one output against the other).
//
// The photographs code at several times the entropy of the generated images, as camera and
// phone pictures do, so their figures are the ones to quote. Their runs alternate ours and
// stb's, one each per round, and the ratio is given as the median of the rounds' ratios with
// its lowest and highest, so that the machine's load shows as a spread rather than a bias.
//
// Peak memory runs in a child process (this program re-executed with --peak-child), so
// that the figure is the child's own high-water mark of resident memory (VmHWM) minus its
// baseline, taken after the input is in memory and before the work starts. Peak memory is
// measured on Linux only; the Windows builds (run under wine) time the same cases.
#if defined(_WIN32)
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "linejpeg/linejpeg.h"
#include "platform/cpu_features.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include "stb_image.h"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

namespace {

using Bytes = std::vector<uint8_t>;

// --- Generated photo-like images ------------------------------------------------------

// One line of a smooth, photo-like image: broad gradients, a soft texture of a few
// sinusoids, a bright disc and a dark bar with hard edges, and a little pseudo-random
// grain. Deterministic in (x, y), so an encoder can be fed line by line.
void GenerateLine(int32_t width, int32_t height, int32_t channels, int32_t y, uint8_t* out) {
    const double fy = static_cast<double>(y) / height;
    const double cx = 0.62 * width, cy = 0.4 * height, radius = 0.22 * std::min(width, height);
    for (int32_t x = 0; x < width; ++x) {
        const double fx = static_cast<double>(x) / width;
        double base = 70 + 110 * fx * (1 - 0.5 * fy) + 30 * std::sin(6.0 * fy + 2.0 * fx);
        const double texture = 9 * std::sin(x * 0.21 + y * 0.05) * std::cos(y * 0.17 - x * 0.03);
        const double dx = x - cx, dy = y - cy;
        const bool inDisc = dx * dx + dy * dy < radius * radius;
        const bool inBar = fy > 0.7 && fy < 0.78 && fx > 0.1 && fx < 0.8;
        uint32_t hash = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
        hash = (hash ^ (hash >> 13)) * 0x5bd1e995u;
        const double grain = static_cast<double>((hash >> 24) & 7) - 3.5;
        for (int32_t c = 0; c < channels; ++c) {
            double v = base + texture + grain;
            if (channels == 3) v += (c == 0 ? 25 * fy : c == 1 ? -10 * fx : 30 * (1 - fx)) - 10;
            if (inDisc) v = 0.5 * v + (c == 0 ? 120 : c == 1 ? 90 : 40);
            if (inBar) v *= 0.3;
            out[static_cast<size_t>(x) * channels + c] =
                static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
}

Bytes GenerateImage(int32_t width, int32_t height, int32_t channels) {
    Bytes pixels(static_cast<size_t>(width) * height * channels);
    for (int32_t y = 0; y < height; ++y) {
        GenerateLine(width, height, channels, y,
                     pixels.data() + static_cast<size_t>(y) * width * channels);
    }
    return pixels;
}

// --- Memory callbacks -------------------------------------------------------------------

// The one file the benchmark has open at a time: reads come from `source`, writes go to
// `sink` (or are only counted when discardWrites is set).
struct MemoryStream {
    const Bytes* source = nullptr;
    size_t position = 0;
    Bytes* sink = nullptr;
    bool discardWrites = false;
    uint64_t written = 0;
};
MemoryStream gStream;

int32_t LINEJPEG_CALL MemOpen(const void*, int32_t, int32_t) {
    gStream.position = 0;
    gStream.written = 0;
    if (gStream.sink != nullptr) gStream.sink->clear();
    return 0;
}
int32_t LINEJPEG_CALL MemClose(int32_t) {
    return 0;
}
int32_t LINEJPEG_CALL MemRead(int32_t, void* buffer, int32_t count) {
    const size_t left = gStream.source->size() - gStream.position;
    const size_t n = std::min(left, static_cast<size_t>(count));
    std::memcpy(buffer, gStream.source->data() + gStream.position, n);
    gStream.position += n;
    return static_cast<int32_t>(n);
}
int32_t LINEJPEG_CALL MemWrite(int32_t, const void* buffer, int32_t count) {
    gStream.written += static_cast<uint64_t>(count);
    if (!gStream.discardWrites) {
        const auto* p = static_cast<const uint8_t*>(buffer);
        gStream.sink->insert(gStream.sink->end(), p, p + count);
    }
    return count;
}
int32_t LINEJPEG_CALL MemSeek(int32_t, int32_t offset, int32_t origin) {
    if (origin != 0 || offset < 0) return -1;
    gStream.position = static_cast<size_t>(offset);
    return offset;
}
IoCallbacks gCallbacks = {MemOpen, MemClose, MemRead, MemWrite, MemSeek};

// --- The four codecs --------------------------------------------------------------------

struct Decoded {
    int32_t width = 0, height = 0, channels = 0;
    Bytes pixels;
};

// Decodes line by line through the entry points; pixels null: each line overwrites one
// line buffer (the peak-memory run). False on any failure.
bool OurDecode(const Bytes& jpeg, Decoded* out, bool keepImage) {
    gStream.source = &jpeg;
    gStream.sink = nullptr;
    int32_t info[IffInfoWords] = {};
    const int32_t h = IFFOpen(&gCallbacks, IffModeRead | IffModeCallbacks, info);
    if (h < 0) return false;
    out->width = info[IffInfoWidth];
    out->height = info[IffInfoHeight];
    out->channels = info[IffInfoColorType] == IffColorRgb ? 3 : 1;
    const size_t lineBytes = static_cast<size_t>(out->width) * out->channels;
    out->pixels.resize(keepImage ? lineBytes * out->height : lineBytes);
    bool ok = true;
    for (int32_t y = 0; y < out->height && ok; ++y) {
        uint8_t* line = out->pixels.data() + (keepImage ? lineBytes * y : 0);
        ok = IFFGetLine(h, 1, line) == IffOk;
    }
    return IFFClose(h) == IffOk && ok;
}

// channels 0: as many as the file has.
bool StbDecode(const Bytes& jpeg, Decoded* out, int channels = 0) {
    int w = 0, h = 0, n = 0;
    stbi_uc* p =
        stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &n, channels);
    if (p == nullptr) return false;
    n = channels != 0 ? channels : n;
    out->width = w;
    out->height = h;
    out->channels = n;
    out->pixels.assign(p, p + static_cast<size_t>(w) * h * n);
    stbi_image_free(p);
    return true;
}

// Decodes and frees the image, for timing: copying it out would add to stb_image's time.
bool StbDecodeTimed(const Bytes& jpeg) {
    int w = 0, h = 0, n = 0;
    stbi_uc* p = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &n, 0);
    stbi_image_free(p);
    return p != nullptr;
}

// Encodes line by line; pixels null: the lines are generated one at a time (the
// peak-memory run). Output to `jpeg`, or only counted when it is null.
bool OurEncode(const uint8_t* pixels, int32_t width, int32_t height, int32_t channels, int quality,
               Bytes* jpeg) {
    gStream.sink = jpeg;
    gStream.discardWrites = jpeg == nullptr;
    int32_t info[IffInfoWords] = {0, width, height, channels == 1 ? IffColorGray : IffColorRgb,
                                  8, 1,     0};
    const int32_t h = IFFOpen(&gCallbacks, IffModeWrite | IffModeCallbacks, info);
    if (h < 0) return false;
    bool ok = IFFControl(h, IffCtlJpegQuality, quality, 0, nullptr) == IffOk;
    const size_t lineBytes = static_cast<size_t>(width) * channels;
    Bytes line(pixels == nullptr ? lineBytes : 0);
    for (int32_t y = 0; y < height && ok; ++y) {
        const uint8_t* p;
        if (pixels != nullptr) {
            p = pixels + lineBytes * y;
        } else {
            GenerateLine(width, height, channels, y, line.data());
            p = line.data();
        }
        ok = IFFPutLine(h, 1, p) == IffOk;
    }
    ok = IFFClose(h) == IffOk && ok;
    gStream.discardWrites = false;
    return ok;
}

// stb_image_write hands over its output mostly a byte per call, so the single byte takes the
// shortest way (the vector keeps its capacity from run to run): a costlier callback would
// be counted against stb_image_write.
void StbWrite(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    if (out == nullptr) return;
    const auto* p = static_cast<const uint8_t*>(data);
    if (size == 1) {
        out->push_back(*p);
        return;
    }
    out->insert(out->end(), p, p + size);
}

bool StbEncode(const uint8_t* pixels, int32_t width, int32_t height, int32_t channels, int quality,
               Bytes* jpeg) {
    if (jpeg != nullptr) jpeg->clear();
    return stbi_write_jpg_to_func(StbWrite, jpeg, width, height, channels, pixels, quality) != 0;
}

// --- Measurement ------------------------------------------------------------------------

template <typename F>
double MedianSeconds(int runs, F&& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!work()) return -1;
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double Psnr(const Decoded& a, const Decoded& b) {
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.pixels.size()) / sum);
}

// The peak resident set of this process image in KiB: VmHWM of /proc/self/status, which
// starts afresh at exec. (getrusage's ru_maxrss would not do: it keeps the high-water mark
// of the forked copy of the parent across exec, and the parent holds the large images.)
int64_t PeakRssKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
    }
    std::fclose(f);
    return kib;
}

std::string gSelf;  // this program's path, for the peak-memory children

// The whole file at `path`; false if it cannot be opened or read.
bool ReadFile(const std::string& path, Bytes* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    ok = size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize(static_cast<size_t>(size));
        ok = std::fread(out->data(), 1, out->size(), f) == out->size();
    }
    std::fclose(f);
    return ok;
}

// Child: loads the input (a JPEG file for decoding; generates the image for stb's encoder,
// which needs it whole), notes the baseline, runs the work once and prints the growth in
// KiB. Ours encodes generated lines one at a time and writes to a discarding sink.
int RunPeakChild(const std::string& what, const std::string& path, int32_t size, int32_t channels,
                 int quality) {
    Bytes input;
    if (what == "our-decode" || what == "stb-decode") {
        if (!ReadFile(path, &input)) return 2;
    } else if (what == "stb-encode") {
        input = GenerateImage(size, size, channels);
    }
    const int64_t baseline = PeakRssKiB();
    bool ok = false;
    Decoded decoded;
    if (what == "our-decode") {
        ok = OurDecode(input, &decoded, false);
    } else if (what == "stb-decode") {
        int w = 0, h = 0, n = 0;
        stbi_uc* p =
            stbi_load_from_memory(input.data(), static_cast<int>(input.size()), &w, &h, &n, 0);
        ok = p != nullptr;
        stbi_image_free(p);
    } else if (what == "our-encode") {
        ok = OurEncode(nullptr, size, size, channels, quality, nullptr);
    } else if (what == "stb-encode") {
        ok = StbEncode(input.data(), size, size, channels, quality, nullptr);
    }
    if (!ok) return 3;
    std::printf("%lld\n", static_cast<long long>(PeakRssKiB() - baseline));
    return 0;
}

// Runs one child and returns its growth in MiB, or -1.
double PeakMiB(const std::string& what, const std::string& path, int32_t size, int32_t channels,
               int quality) {
#if defined(_WIN32)
    (void)what, (void)path, (void)size, (void)channels, (void)quality;
    return -1;
#else
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const std::string s = std::to_string(size), c = std::to_string(channels),
                          q = std::to_string(quality);
        execl(gSelf.c_str(), gSelf.c_str(), "--peak-child", what.c_str(), path.c_str(), s.c_str(),
              c.c_str(), q.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char text[64] = {};
    const ssize_t n = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::atof(text) / 1024.0;
#endif
}

#if defined(_WIN32)
constexpr bool kMeasurePeaks = false;
#else
constexpr bool kMeasurePeaks = true;
#endif

std::string CpuModel() {
    FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return "unknown";
    char line[512];
    std::string model = "unknown";
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "model name", 10) == 0) {
            const char* colon = std::strchr(line, ':');
            if (colon != nullptr) {
                model = colon + 2;
                while (!model.empty() && (model.back() == '\n' || model.back() == ' '))
                    model.pop_back();
            }
            break;
        }
    }
    std::fclose(f);
    return model;
}

int RunsFor(int32_t size, int repeat) {
    if (repeat > 0) return repeat;
    return size <= 512 ? 15 : size <= 2048 ? 7 : 3;
}

struct DecodeCase {
    const char* layout;  // "4:2:0", "4:4:4", "grey"
    int quality;         // as labelled in the table
    int channels;
    bool stbWritten;  // the input comes from stb_image_write (4:4:4: it writes that above q90)
    int writeQuality;
};

// --- Camera-like photographs ------------------------------------------------------------

// The photographs' directory holds these files (its README describes how they were made).
struct PhotoDecode {
    const char* file;
    const char* layout;  // as in the --only label "decode <layout> <quality>"
    const char* quality;
};
constexpr PhotoDecode kPhotoDecodes[] = {
    {"cat-420-q90.jpg", "4:2:0", "90"},        {"cat-420-q90-rst.jpg", "4:2:0", "90 restarts"},
    {"cat-444-q90.jpg", "4:4:4", "90"},        {"cat-grey-q90.jpg", "grey", "90"},
    {"cat-422-camera.jpg", "4:2:2", "camera"}, {"cat-420-q75-web.jpg", "4:2:0", "75 web"},
};
constexpr const char* kPhotoSource = "cat-2048x1536.ppm";  // RGB, the encoding source
constexpr int kPhotoRuns = 9;

// Decoders that disagree by more than this have decoded different pictures (the two differ
// only in rounding and in chroma upsampling, which costs a few dB at most).
constexpr double kAgreeDb = 38.0;

// A binary 8-bit RGB PPM; false for anything else.
bool ReadPpm(const std::string& path, Decoded* out) {
    Bytes file;
    if (!ReadFile(path, &file) || file.size() < 2 || file[0] != 'P' || file[1] != '6') return false;
    size_t at = 2;
    int32_t fields[3] = {};
    for (int32_t& field : fields) {
        while (at < file.size() && (std::isspace(file[at]) || file[at] == '#')) {
            if (file[at] == '#') {
                while (at < file.size() && file[at] != '\n') ++at;
            } else {
                ++at;
            }
        }
        if (at >= file.size() || !std::isdigit(file[at])) return false;
        for (; at < file.size() && std::isdigit(file[at]) && field < 100000; ++at)
            field = field * 10 + (file[at] - '0');
    }
    ++at;  // the one whitespace byte before the samples
    const size_t bytes = static_cast<size_t>(fields[0]) * fields[1] * 3;
    if (fields[2] != 255 || fields[0] == 0 || fields[1] == 0 || file.size() - at < bytes ||
        at > file.size())
        return false;
    out->width = fields[0];
    out->height = fields[1];
    out->channels = 3;
    out->pixels.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + bytes));
    return true;
}

// The grey encoding source: the luma of an RGB image, 0.299 R + 0.587 G + 0.114 B rounded.
Decoded LumaOf(const Decoded& rgb) {
    Decoded grey;
    grey.width = rgb.width;
    grey.height = rgb.height;
    grey.channels = 1;
    grey.pixels.resize(rgb.pixels.size() / 3);
    for (size_t i = 0; i < grey.pixels.size(); ++i) {
        const uint8_t* p = &rgb.pixels[3 * i];
        grey.pixels[i] =
            static_cast<uint8_t>((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16);
    }
    return grey;
}

// Times ours and stb's alternately, one run each per round, and prints one table row: the
// median throughput of each, and the median, lowest and highest of the rounds' ratios.
template <typename Ours, typename Theirs>
bool PrintPairedRow(const char* operation, const std::string& label, double megapixels, int runs,
                    Ours&& ours, Theirs&& theirs, const std::string& check) {
    std::vector<double> tOurs, tStb, ratios;
    if (!ours() || !theirs()) return false;  // warm the caches and the heap
    for (int i = 0; i < runs; ++i) {
        const double a = MedianSeconds(1, ours), b = MedianSeconds(1, theirs);
        if (a <= 0 || b <= 0) return false;
        tOurs.push_back(a);
        tStb.push_back(b);
        ratios.push_back(b / a);
    }
    for (auto* v : {&tOurs, &tStb, &ratios}) std::sort(v->begin(), v->end());
    const size_t mid = ratios.size() / 2;
    std::printf("| %s | %s | %.1f | %.1f | %.2f | %.2f–%.2f | %s |\n", operation, label.c_str(),
                megapixels / tOurs[mid], megapixels / tStb[mid], ratios[mid], ratios.front(),
                ratios.back(), check.c_str());
    std::fflush(stdout);
    return true;
}

std::string Format(const char* format, double a, double b) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The photographs' table: every decode file, then RGB and grey encoding of the source at
// quality 90. Returns false if a codec fails or the outputs disagree; absent files are
// reported and skipped. `selected` filters by "operation layout quality".
template <typename Selected>
bool RunPhotoTable(const std::string& dir, int repeat, Selected&& selected,
                   std::vector<std::string>* peakFiles) {
    const int runs = repeat > 0 ? repeat : kPhotoRuns;
    std::printf("Camera-like photographs (%s), %d rounds, ratio as median (lowest–highest):\n\n",
                dir.c_str(), runs);
    std::printf(
        "| operation | image | ours MP/s | stb MP/s | ours/stb | spread | check |\n"
        "|---|---|---|---|---|---|---|\n");
    std::vector<std::string> missing;
    for (const PhotoDecode& pd : kPhotoDecodes) {
        if (!selected("decode", pd.layout, pd.quality)) continue;
        const std::string path = dir + "/" + pd.file;
        Bytes jpeg;
        if (!ReadFile(path, &jpeg)) {
            missing.push_back(pd.file);
            continue;
        }
        Decoded ours, theirs;
        if (!OurDecode(jpeg, &ours, true) || !StbDecode(jpeg, &theirs)) {
            std::fprintf(stderr, "decoding %s failed\n", path.c_str());
            return false;
        }
        const double psnr = Psnr(ours, theirs);
        if (psnr < kAgreeDb) {
            std::fprintf(stderr, "%s: ours and stb_image disagree (%.1f dB)\n", path.c_str(), psnr);
            return false;
        }
        const double megapixels = static_cast<double>(ours.width) * ours.height / 1e6;
        const std::string label =
            std::string(pd.layout) + " " + pd.quality + ", " + std::to_string(ours.width) + "×" +
            std::to_string(ours.height) +
            Format(", %.2f bpp", 8.0 * static_cast<double>(jpeg.size()) / (megapixels * 1e6), 0);
        if (!PrintPairedRow(
                "decode", label, megapixels, runs, [&] { return OurDecode(jpeg, &ours, true); },
                [&] { return StbDecodeTimed(jpeg); }, Format("%.1f dB ours-stb", psnr, 0)))
            return false;
        peakFiles->push_back(path);
    }
    Decoded rgb;
    const bool encodes = selected("encode", "RGB", "90") || selected("encode", "grey", "90");
    if (encodes && !ReadPpm(dir + "/" + kPhotoSource, &rgb)) missing.push_back(kPhotoSource);
    if (encodes && !rgb.pixels.empty()) {
        const Decoded grey = LumaOf(rgb);
        for (const Decoded* source : {static_cast<const Decoded*>(&rgb), &grey}) {
            const char* layout = source->channels == 3 ? "RGB" : "grey";
            if (!selected("encode", layout, "90")) continue;
            const int32_t w = source->width, h = source->height, c = source->channels;
            Bytes a, b;
            Decoded backOurs, backStb;
            if (!OurEncode(source->pixels.data(), w, h, c, 90, &a) ||
                !StbEncode(source->pixels.data(), w, h, c, 90, &b) || !StbDecode(a, &backOurs, c) ||
                !StbDecode(b, &backStb, c)) {
                std::fprintf(stderr, "encoding the %s photograph failed\n", layout);
                return false;
            }
            // Each file decoded by stb_image against the source: ours must be as faithful.
            const double psnrOurs = Psnr(backOurs, *source), psnrStb = Psnr(backStb, *source);
            if (psnrOurs < psnrStb - 1.0) {
                std::fprintf(stderr, "encode %s: ours %.1f dB against stb's %.1f dB\n", layout,
                             psnrOurs, psnrStb);
                return false;
            }
            const double megapixels = static_cast<double>(w) * h / 1e6;
            const std::string label =
                std::string(layout) + " 90, " + std::to_string(w) + "×" + std::to_string(h) +
                Format(", %.2f bpp (stb %.2f)", 8.0 * static_cast<double>(a.size()) / (w * h),
                       8.0 * static_cast<double>(b.size()) / (w * h));
            if (!PrintPairedRow(
                    "encode", label, megapixels, runs,
                    [&] { return OurEncode(source->pixels.data(), w, h, c, 90, &a); },
                    [&] { return StbEncode(source->pixels.data(), w, h, c, 90, &b); },
                    Format("%.1f / %.1f dB ours / stb vs source", psnrOurs, psnrStb)))
                return false;
        }
    }
    for (const std::string& file : missing) {
        std::printf("\n%s/%s: absent, not measured", dir.c_str(), file.c_str());
    }
    if (!missing.empty()) std::printf("\n(--photos DIR names the directory that holds them)");
    std::printf("\n");
    return true;
}

// Peak memory of decoding each photograph, ours line by line against stb_image's whole image.
void PrintPhotoPeaks(const std::vector<std::string>& paths) {
    if (paths.empty() || !kMeasurePeaks) return;
    std::printf("\nPeak memory above baseline, photographs, MiB (ours line by line):\n\n");
    std::printf("| file | ours MiB | stb MiB |\n|---|---|---|\n");
    for (const std::string& path : paths) {
        std::printf("| %s | %.1f | %.1f |\n", path.substr(path.rfind('/') + 1).c_str(),
                    PeakMiB("our-decode", path, 0, 0, 0), PeakMiB("stb-decode", path, 0, 0, 0));
    }
}

// Whether --only leaves any generated-image row, so that the images need not be made.
template <typename Selected>
bool AnyGeneratedSelected(Selected&& selected) {
    for (const char* layout : {"4:2:0", "4:4:4", "grey"}) {
        for (int quality : {75, 90, 91, 97}) {
            const std::string q = std::to_string(quality);
            if (selected("decode", layout, q) || selected("encode", layout, q)) return true;
        }
    }
    return false;
}

void PrintPhotoHint() {
    std::printf("Camera-like photographs: not measured. Pass --photos DIR, a directory holding %s",
                kPhotoSource);
    for (const PhotoDecode& pd : kPhotoDecodes) std::printf(", %s", pd.file);
    std::printf(
        " (2048×1536 camera-like pictures; figures on the generated images below overstate "
        "what real files show).\n\n");
}
// Limits the kernels to the named level of platform::kCpuLevels; false for an unknown name.
bool LimitCpu(const char* name) {
    for (const auto& level : linejpeg::platform::kCpuLevels) {
        if (std::strcmp(level.name, name) == 0) {
            linejpeg::platform::SetCpuFeatureLimit(level.mask);
            return true;
        }
    }
    return false;
}

// The highest level whose every bit the kernels may use.
const char* CpuLevelName() {
    const uint32_t allowed = linejpeg::platform::CpuFeatures();
    const char* name = "plain";
    for (const auto& level : linejpeg::platform::kCpuLevels) {
        if ((allowed & level.mask) == level.mask) name = level.name;
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    gSelf = argv[0];
    if (argc == 7 && std::strcmp(argv[1], "--peak-child") == 0) {
        return RunPeakChild(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                            std::atoi(argv[6]));
    }
    bool quick = false;
    int repeat = 0;
    int32_t onlySize = 0;
    std::string only, photos;
    bool photosOnly = false;
    bool warmHeap = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--photos") == 0 && i + 1 < argc) photos = argv[++i];
        if (std::strcmp(argv[i], "--photos-only") == 0) photosOnly = true;
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) onlySize = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
        if (std::strcmp(argv[i], "--portable") == 0) linejpeg::platform::SetCpuFeatureLimit(0);
        if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc && !LimitCpu(argv[++i])) {
            std::fprintf(stderr, "linejpeg_bench: unknown CPU level %s\n", argv[i]);
            return 1;
        }
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--warm-heap") == 0) warmHeap = true;
    }
    // stb_image allocates its output image (and, for some layouts, whole component planes)
    // per decode. With glibc's default settings a block that large is served by mmap until
    // a free raises the threshold, and the heap's top is trimmed on a free, so whether those
    // blocks pay page faults depends on the sizes of what ran before: a case run alone can
    // show stb_image slower than in the whole table, and 4:4:4 pays them even there.
    // --warm-heap fixes the thresholds, so that blocks up to 32 MB stay in the heap,
    // faulted in once, and both codecs are timed on warm memory whatever ran before.
    if (warmHeap) {
#if defined(__GLIBC__)
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
#else
        std::fprintf(stderr, "linejpeg_bench: --warm-heap needs glibc; ignored\n");
#endif
    }
    std::vector<int32_t> sizes = {512, 2048};
    if (!quick) sizes.push_back(8192);
    if (onlySize > 0) sizes = {onlySize};
    const auto selected = [&](const char* operation, const char* layout,
                              const std::string& quality) {
        const std::string label = std::string(operation) + " " + layout + " " + quality;
        return only.empty() || label.find(only) != std::string::npos;
    };
    // stb_image_write subsamples chroma 2x2 at quality 90 and below and writes 4:4:4 only
    // above, so the 4:4:4 inputs are its quality-91 and quality-97 files.
    const DecodeCase decodeCases[] = {
        {"4:2:0", 75, 3, false, 75}, {"4:2:0", 90, 3, false, 90}, {"4:4:4", 91, 3, true, 91},
        {"4:4:4", 97, 3, true, 97},  {"grey", 75, 1, false, 75},  {"grey", 90, 1, false, 90},
    };

    std::printf("CPU: %s\n", CpuModel().c_str());
    std::printf("kernels: %s\n\n", CpuLevelName());
    std::vector<std::string> photoPeaks;
    if (photos.empty()) {
        PrintPhotoHint();
    } else if (!RunPhotoTable(photos, repeat, selected, &photoPeaks)) {
        return 1;
    }
    if (photosOnly) {
        if (only.empty()) PrintPhotoPeaks(photoPeaks);
        return 0;
    }
    std::printf("Generated images:\n\n");
    std::printf(
        "| operation | image | layout | q | ours MP/s | stb MP/s | ours/stb | PSNR ours-stb dB "
        "|\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::vector<std::string> peakFiles;
    for (int32_t size : sizes) {
        if (!AnyGeneratedSelected(selected)) break;
        const double megapixels = static_cast<double>(size) * size / 1e6;
        const int runs = RunsFor(size, repeat);
        const Bytes rgb = GenerateImage(size, size, 3);
        const Bytes grey = GenerateImage(size, size, 1);
        for (const DecodeCase& dc : decodeCases) {
            if (!selected("decode", dc.layout, std::to_string(dc.quality))) continue;
            const Bytes& pixels = dc.channels == 3 ? rgb : grey;
            Bytes jpeg;
            const bool written =
                dc.stbWritten
                    ? StbEncode(pixels.data(), size, size, dc.channels, dc.writeQuality, &jpeg)
                    : OurEncode(pixels.data(), size, size, dc.channels, dc.writeQuality, &jpeg);
            if (!written) {
                std::fprintf(stderr, "encoding the %s input failed\n", dc.layout);
                return 1;
            }
            Decoded ours, theirs;
            if (!OurDecode(jpeg, &ours, true) || !StbDecode(jpeg, &theirs)) {
                std::fprintf(stderr, "decoding %s %d failed\n", dc.layout, dc.quality);
                return 1;
            }
            const double psnr = Psnr(ours, theirs);
            const double tOurs = MedianSeconds(runs, [&] { return OurDecode(jpeg, &ours, true); });
            const double tStb = MedianSeconds(runs, [&] { return StbDecodeTimed(jpeg); });
            std::printf("| decode | %d² | %s | %d | %.1f | %.1f | %.2f | %.1f |\n", size, dc.layout,
                        dc.quality, megapixels / tOurs, megapixels / tStb, tStb / tOurs, psnr);
            std::fflush(stdout);
            if (kMeasurePeaks && size == 8192 && only.empty() &&
                (dc.quality == 90 || dc.quality == 91)) {
                const std::string path = "/tmp/linejpeg-bench-" + std::to_string(getpid()) + "-" +
                                         (dc.channels == 1 ? "grey"
                                          : dc.stbWritten  ? "444"
                                                           : "420") +
                                         ".jpg";
                FILE* f = std::fopen(path.c_str(), "wb");
                if (f != nullptr) {
                    std::fwrite(jpeg.data(), 1, jpeg.size(), f);
                    std::fclose(f);
                    peakFiles.push_back(path);
                }
            }
        }
        for (int channels : {3, 1}) {
            const Bytes& pixels = channels == 3 ? rgb : grey;
            for (int quality : {75, 90}) {
                if (!selected("encode", channels == 3 ? "4:2:0" : "grey", std::to_string(quality)))
                    continue;
                Bytes a, b;
                const double tOurs = MedianSeconds(runs, [&] {
                    return OurEncode(pixels.data(), size, size, channels, quality, &a);
                });
                const double tStb = MedianSeconds(runs, [&] {
                    return StbEncode(pixels.data(), size, size, channels, quality, &b);
                });
                Decoded back, original;
                original.pixels = pixels;
                const double psnr = OurDecode(a, &back, true) ? Psnr(back, original) : 0;
                std::printf(
                    "| encode | %d² | %s | %d | %.1f | %.1f | %.2f | %.1f (ours vs source) |\n",
                    size, channels == 3 ? "4:2:0" : "grey", quality, megapixels / tOurs,
                    megapixels / tStb, tStb / tOurs, psnr);
                std::fflush(stdout);
            }
        }
    }

    if (only.empty()) PrintPhotoPeaks(photoPeaks);
    if (!peakFiles.empty()) {
        std::printf("\nPeak memory above baseline, 8192², MiB (ours line by line):\n\n");
        std::printf("| operation | layout | ours MiB | stb MiB |\n|---|---|---|---|\n");
        for (const std::string& path : peakFiles) {
            const char* layout = path.find("grey") != std::string::npos  ? "grey"
                                 : path.find("444") != std::string::npos ? "4:4:4 q91"
                                                                         : "4:2:0 q90";
            std::printf("| decode | %s | %.1f | %.1f |\n", layout,
                        PeakMiB("our-decode", path, 0, 0, 0), PeakMiB("stb-decode", path, 0, 0, 0));
            std::remove(path.c_str());
        }
        for (int channels : {3, 1}) {
            std::printf("| encode | %s q90 | %.1f | %.1f |\n", channels == 3 ? "4:2:0" : "grey",
                        PeakMiB("our-encode", "-", 8192, channels, 90),
                        PeakMiB("stb-encode", "-", 8192, channels, 90));
        }
    }
    return 0;
}
