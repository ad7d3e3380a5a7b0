// linejpeg: the command-line host of the library's six entry points.
//
//   linejpeg info FILE.jpg
//   linejpeg decode IN.jpg OUT [--from-line N] [--lines N]
//   linejpeg encode IN OUT.jpg [--quality Q] [--dpi X[,Y]]
//   linejpeg sample OUT [--size WxH] [--grey]
//
// Every image moves one line at a time between the library and the image file, so memory
// use is a few lines whatever the image size.
#include <linejpeg/linejpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_files.h"
#include "result_names.h"

#if defined(_WIN32)
#include <io.h>
#define LINEJPEG_ISATTY _isatty
#define LINEJPEG_FILENO _fileno
#else
#include <sys/stat.h>
#include <unistd.h>
#define LINEJPEG_ISATTY isatty
#define LINEJPEG_FILENO fileno
#endif

#ifndef LINEJPEG_VERSION_STRING
#define LINEJPEG_VERSION_STRING "unknown"
#endif

namespace linejpeg::tool {
namespace {

// Exit statuses, one per class of failure.
enum ExitStatus {
    kExitOk = 0,
    kExitUsage = 1,      // bad command line
    kExitNoInput = 2,    // the input file is missing or unreadable
    kExitBadInput = 3,   // the input is refused: malformed, unsupported or too large
    kExitOutput = 4,     // the output cannot be created or written
    kExitTruncated = 5,  // the JPEG ended early: every line was written, the tail is blank
    kExitLibrary = 6,    // the library failed for another reason (memory, handles)
};

// Images of at least this many pixels show a progress bar on a terminal.
constexpr int64_t kProgressPixels = 4'000'000;

const char kGeneralHelp[] =
    "Usage: linejpeg COMMAND [ARGUMENTS]\n"
    "\n"
    "Reads and writes JPEG images one scan line at a time.\n"
    "\n"
    "Commands:\n"
    "  info FILE.jpg                     print size, colour type, line size and resolution\n"
    "  decode IN.jpg OUT [options]       decode to PGM/PPM or BMP (by extension; - = stdout PNM)\n"
    "  encode IN OUT.jpg [options]       encode a PGM/PPM (binary or plain) or BMP image\n"
    "  sample OUT [--size WxH] [--grey]  write a generated test image (PNM or BMP)\n"
    "\n"
    "  linejpeg COMMAND --help           help for one command\n"
    "  linejpeg --version                print the version\n"
    "\n"
    "Exit status: 0 success, 1 bad arguments, 2 input missing or unreadable,\n"
    "3 input refused (malformed or unsupported), 4 output cannot be written,\n"
    "5 JPEG ended early (lines written, warning printed), 6 other library failure.\n";

const char kInfoHelp[] =
    "Usage: linejpeg info FILE.jpg\n"
    "\n"
    "Prints the width, height, colour type, bytes per line and resolution of a JPEG file,\n"
    "or the reason why the library refuses it.\n";

const char kDecodeHelp[] =
    "Usage: linejpeg decode IN.jpg OUT [--from-line N] [--lines N] [--format pnm|bmp]\n"
    "\n"
    "Decodes IN.jpg line by line into OUT: .pgm, .ppm or .pnm give binary PNM (P5 for grey,\n"
    "P6 for colour), .bmp gives BMP (8-bit grey palette or 24-bit colour), - writes PNM to\n"
    "standard output.\n"
    "\n"
    "  --from-line N   start at line N (0 = the first line)\n"
    "  --lines N       write at most N lines\n"
    "  --format F      pnm or bmp, whatever the output's name (e.g. for a device or pipe)\n"
    "\n"
    "A JPEG file that ends early still yields every line (the missing part decodes blank);\n"
    "a warning is printed and the exit status is 5.\n";

const char kEncodeHelp[] =
    "Usage: linejpeg encode IN OUT.jpg [--quality Q] [--dpi X[,Y]]\n"
    "\n"
    "Encodes IN into a JFIF file. IN is a PGM or PPM file (binary P5/P6 or plain P2/P3, any\n"
    "maximum value) or a BMP file (24-bit colour or 8-bit palette; a grey palette gives a grey\n"
    "JPEG).\n"
    "\n"
    "  --quality Q     JPEG quality 1..100 (default 75)\n"
    "  --dpi X[,Y]     resolution in dots per inch, 1..65535 (default: a BMP's own\n"
    "                  resolution when it declares one)\n";

const char kSampleHelp[] =
    "Usage: linejpeg sample OUT [--size WxH] [--grey]\n"
    "\n"
    "Writes a generated photo-like test image (gradients, rings and an edge) to OUT\n"
    "(.pgm, .ppm, .pnm, .bmp or -). The default size is 640x480, colour.\n";

void Message(const std::string& text) {
    std::fprintf(stderr, "linejpeg: %s\n", text.c_str());
}

int UsageError(const std::string& text, const char* help) {
    Message(text);
    std::fprintf(stderr, "%s", help);
    return kExitUsage;
}

// Parses a decimal number in [low, high]; nothing else may follow it.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t* value) {
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

// The parsed command line of one command: positional arguments and --name VALUE options.
struct Arguments {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    bool help = false;
};

// Splits args; names lists the options that take a value, flags those that do not.
bool SplitArguments(int argc, char** argv, const std::vector<std::string>& names,
                    const std::vector<std::string>& flags, Arguments* out, std::string* error) {
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            out->help = true;
            continue;
        }
        if (a.size() < 2 || a[0] != '-' || a == "-") {
            out->positional.push_back(a);
            continue;
        }
        std::string name = a;
        std::string value;
        bool hasValue = false;
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        bool known = false;
        for (const std::string& f : flags) {
            if (f == name && !hasValue) {
                out->options.emplace_back(name, "");
                known = true;
            }
        }
        for (const std::string& n : names) {
            if (n != name) continue;
            if (!hasValue) {
                if (i + 1 >= argc) {
                    *error = "option " + name + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            out->options.emplace_back(name, value);
            known = true;
        }
        if (!known) {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

const std::string* OptionValue(const Arguments& args, const std::string& name) {
    const std::string* found = nullptr;
    for (const auto& [n, v] : args.options) {
        if (n == name) found = &v;  // the last one wins
    }
    return found;
}

// True when both paths name one existing file (so writing one would destroy the other).
bool SameFile(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    return a == b;
#else
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

// Exit status for a failed IFFOpen of a file to read.
int ReadFailureStatus(int32_t code) {
    switch (code) {
        case IffErrOpenFailed:
            return kExitNoInput;
        case IffErrBadData:
        case IffErrNotImplemented:
        case IffErrUnsupported:
        case IffErrInvalid:
        case IffErrDataEnded:
            return kExitBadInput;
        default:
            return kExitLibrary;
    }
}

// Exit status for a failure while writing a JPEG file.
int WriteFailureStatus(int32_t code) {
    switch (code) {
        case IffErrOpenFailed:
        case IffErrWriteFailed:
        case IffErrCloseFailed:
            return kExitOutput;
        default:
            return kExitLibrary;
    }
}

int ImageFailureStatus(ImageFailure failure, bool input) {
    switch (failure) {
        case ImageFailure::kCannotOpen:
            return kExitNoInput;
        case ImageFailure::kMalformed:
            return kExitBadInput;
        case ImageFailure::kTooLarge:
            return input ? kExitBadInput : kExitOutput;
        case ImageFailure::kWrite:
            return kExitOutput;
        case ImageFailure::kNone:
            break;
    }
    return kExitLibrary;
}

// Why a file could not be opened, from the operating system, for messages.
std::string OpenProblem(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::string(" (") + strerror(errno) + ")";
    std::fclose(f);
    return "";
}

// A progress bar on standard error, only for big images and only on a terminal.
class Progress {
  public:
    Progress(const char* label, int64_t pixels, int64_t lines)
        : label_(label),
          total_(lines),
          enabled_(pixels >= kProgressPixels && LINEJPEG_ISATTY(LINEJPEG_FILENO(stderr)) != 0) {}
    ~Progress() { Finish(); }

    void Update(int64_t done) {
        if (!enabled_ || total_ <= 0) return;
        const int percent = static_cast<int>(done * 100 / total_);
        if (percent == shown_) return;
        shown_ = percent;
        char bar[41];
        const int filled = percent * 40 / 100;
        for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
        bar[40] = '\0';
        std::fprintf(stderr, "\r%s [%s] %3d%%", label_, bar, percent);
        std::fflush(stderr);
    }

    void Finish() {
        if (enabled_ && shown_ >= 0) std::fprintf(stderr, "\n");
        enabled_ = false;
    }

  private:
    const char* label_;
    int64_t total_;
    bool enabled_;
    int shown_ = -1;
};

// The density unit a JFIF APP0 segment declares, found by walking the segments before the
// first scan: 0, 1, 2 (or any other byte value), or -1 when the file has no JFIF header.
int JfifDensityUnit(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    int unit = -1;
    uint8_t b[2];
    if (std::fread(b, 1, 2, f) == 2 && b[0] == 0xFF && b[1] == 0xD8) {
        for (int segment = 0; segment < 256; ++segment) {
            uint8_t m[4];
            if (std::fread(m, 1, 4, f) != 4 || m[0] != 0xFF) break;
            const int marker = m[1];
            const long length = (m[2] << 8) | m[3];
            if (marker == 0xDA || marker == 0xD9 || length < 2) break;
            if (marker == 0xE0 && length >= 14) {
                uint8_t app[8];
                if (std::fread(app, 1, 8, f) != 8) break;
                if (memcmp(app, "JFIF", 5) == 0) {
                    unit = app[7];
                    break;
                }
                if (std::fseek(f, length - 2 - 8, SEEK_CUR) != 0) break;
                continue;
            }
            if (std::fseek(f, length - 2, SEEK_CUR) != 0) break;
        }
    }
    std::fclose(f);
    return unit;
}

const char* UnitName(int unit) {
    switch (unit) {
        case -1:
            return "none (no JFIF header: aspect ratio 1:1, reported as 300 dpi)";
        case 0:
            return "0 (no unit: aspect ratio only, reported with 300 dpi horizontally)";
        case 1:
            return "1 (dots per inch)";
        case 2:
            return "2 (dots per centimetre, converted to dots per inch)";
        default:
            return "unknown";
    }
}

int RunInfo(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!SplitArguments(argc, argv, {}, {}, &args, &error)) return UsageError(error, kInfoHelp);
    if (args.help) {
        std::printf("%s", kInfoHelp);
        return kExitOk;
    }
    if (args.positional.size() != 1) return UsageError("info takes one file name", kInfoHelp);
    const std::string& path = args.positional[0];

    int32_t info[IffInfoWords] = {};
    const int32_t handle = IFFOpen(path.c_str(), IffModeRead, info);
    if (handle < 0) {
        Message(path + ": cannot read: " + DescribeResult(-handle) +
                (-handle == IffErrOpenFailed ? OpenProblem(path) : ""));
        return ReadFailureStatus(-handle);
    }
    int16_t lineBytes = 0;
    (void)IFFControl(handle, IffCtlGetLineBytes, 0, 0, &lineBytes);
    int32_t resolution[2] = {0, 0};
    const int32_t res =
        IFFControl(handle, IffCtlResolution, IffResHorizontal | IffResVertical, 0, resolution);
    const int unit = JfifDensityUnit(path);
    const int32_t channels = info[IffInfoColorType] == IffColorRgb ? 3 : 1;

    std::printf("file: %s\n", path.c_str());
    std::printf("width: %d\n", info[IffInfoWidth]);
    std::printf("height: %d\n", info[IffInfoHeight]);
    std::printf("colour type: %d (%s)\n", info[IffInfoColorType], channels == 3 ? "RGB" : "grey");
    // The 16-bit control value wraps for lines over 32767 bytes; the true size is printed.
    std::printf("line bytes: %lld\n",
                static_cast<long long>(int64_t{info[IffInfoWidth]} * channels));
    if (res == IffOk) {
        std::printf("resolution: %d x %d dpi\n", resolution[0], resolution[1]);
    } else {
        std::printf("resolution: not available (%s)\n", DescribeResult(res).c_str());
    }
    std::printf("density unit: %s\n", UnitName(unit));
    (void)lineBytes;
    const int32_t closed = IFFClose(handle);
    if (closed != IffOk && closed != IffErrDataEnded) {
        Message(path + ": " + DescribeResult(closed));
        return kExitLibrary;
    }
    return kExitOk;
}

int RunDecode(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!SplitArguments(argc, argv, {"--from-line", "--lines", "--format"}, {}, &args, &error)) {
        return UsageError(error, kDecodeHelp);
    }
    if (args.help) {
        std::printf("%s", kDecodeHelp);
        return kExitOk;
    }
    if (args.positional.size() != 2) {
        return UsageError("decode takes an input and an output file name", kDecodeHelp);
    }
    const std::string& in = args.positional[0];
    const std::string& out = args.positional[1];
    int64_t fromLine = 0;
    int64_t maxLines = INT64_MAX;
    if (const std::string* v = OptionValue(args, "--from-line")) {
        if (!ParseNumber(*v, 0, 65534, &fromLine)) {
            return UsageError("--from-line needs a line number 0..65534, not '" + *v + "'",
                              kDecodeHelp);
        }
    }
    if (const std::string* v = OptionValue(args, "--lines")) {
        if (!ParseNumber(*v, 1, 65535, &maxLines)) {
            return UsageError("--lines needs a count 1..65535, not '" + *v + "'", kDecodeHelp);
        }
    }
    OutputFormat format = OutputFormat::kByName;
    if (const std::string* v = OptionValue(args, "--format")) {
        if (*v == "pnm") {
            format = OutputFormat::kPnm;
        } else if (*v == "bmp") {
            format = OutputFormat::kBmp;
        } else {
            return UsageError("--format needs pnm or bmp, not '" + *v + "'", kDecodeHelp);
        }
    }
    if (out == "-" && format == OutputFormat::kBmp) {
        return UsageError("BMP output is written by seeking: name a file", kDecodeHelp);
    }
    bool isBmp = false;
    if (format == OutputFormat::kByName && !OutputKindFor(out, &isBmp)) {
        return UsageError(out + ": unknown output type (use .pgm, .ppm, .pnm, .bmp or -)",
                          kDecodeHelp);
    }
    if (out != "-" && SameFile(in, out)) {
        return UsageError(out + ": the output would overwrite the input", kDecodeHelp);
    }
    if (out == "-" && LINEJPEG_ISATTY(LINEJPEG_FILENO(stdout)) != 0) {
        return UsageError("refusing to write binary image data to a terminal", kDecodeHelp);
    }

    int32_t info[IffInfoWords] = {};
    const int32_t handle = IFFOpen(in.c_str(), IffModeRead, info);
    if (handle < 0) {
        Message(in + ": cannot read: " + DescribeResult(-handle) +
                (-handle == IffErrOpenFailed ? OpenProblem(in) : ""));
        return ReadFailureStatus(-handle);
    }
    const int32_t width = info[IffInfoWidth];
    const int32_t height = info[IffInfoHeight];
    const int32_t channels = info[IffInfoColorType] == IffColorRgb ? 3 : 1;
    if (fromLine >= height) {
        (void)IFFClose(handle);
        return UsageError("--from-line " + std::to_string(fromLine) + " is past the last line (" +
                              in + " has " + std::to_string(height) + " lines)",
                          kDecodeHelp);
    }
    const int32_t lines = static_cast<int32_t>(std::min<int64_t>(maxLines, height - fromLine));
    int32_t resolution[2] = {0, 0};
    if (IFFControl(handle, IffCtlResolution, IffResHorizontal | IffResVertical, 0, resolution) !=
        IffOk) {
        resolution[0] = resolution[1] = 0;
    }

    OutputImage output;
    ImageError imageError;
    if (!CreateOutputImage(out, format, width, lines, channels, resolution[0], resolution[1],
                           &output, &imageError)) {
        AbandonOutputImage(output);
        (void)IFFClose(handle);
        Message(out + ": " + imageError.message);
        return ImageFailureStatus(imageError.failure, false);
    }
    if (fromLine > 0) {
        const int32_t r = IFFSeek(handle, static_cast<int32_t>(fromLine));
        if (r != IffOk) {
            AbandonOutputImage(output);
            (void)IFFClose(handle);
            Message(in + ": cannot seek to line " + std::to_string(fromLine) + ": " +
                    DescribeResult(r));
            return ReadFailureStatus(r);
        }
    }

    std::vector<uint8_t> line(static_cast<size_t>(width) * channels);
    Progress progress("decoding", int64_t{width} * lines, lines);
    int32_t damagedAt = -1;  // first line the decoder could not deliver
    for (int32_t y = 0; y < lines; ++y) {
        if (damagedAt < 0) {
            const int32_t r = IFFGetLine(handle, 1, line.data());
            if (r == IffErrDataEnded) {
                // The entropy-coded data broke off (a restart marker out of sequence): the
                // rest of the image is written blank so the output stays a valid file.
                damagedAt = y;
                std::fill(line.begin(), line.end(), 0);
            } else if (r != IffOk) {
                progress.Finish();
                AbandonOutputImage(output);
                (void)IFFClose(handle);
                Message(in + ": cannot decode line " + std::to_string(fromLine + y) + ": " +
                        DescribeResult(r));
                return ReadFailureStatus(r);
            }
        }
        if (!WriteImageRow(output, y, line.data(), &imageError)) {
            progress.Finish();
            AbandonOutputImage(output);
            (void)IFFClose(handle);
            Message(out + ": " + imageError.message);
            return kExitOutput;
        }
        progress.Update(y + 1);
    }
    progress.Finish();
    int32_t last = IffOk;
    (void)IFFControl(handle, IffCtlGetError, 0, 0, &last);
    const int32_t closed = IFFClose(handle);
    if (!FinishOutputImage(output, &imageError)) {
        Message(out + ": " + imageError.message);
        return kExitOutput;
    }
    if (damagedAt >= 0) {
        Message(in + ": warning: " + DescribeResult(IffErrDataEnded) + "; lines from " +
                std::to_string(fromLine + damagedAt) + " on could not be decoded and are black");
        return kExitTruncated;
    }
    if (last == IffErrDataEnded || closed == IffErrDataEnded) {
        Message(in + ": warning: " + DescribeResult(IffErrDataEnded) +
                "; all lines were written, the missing part decoded blank");
        return kExitTruncated;
    }
    if (closed != IffOk) {
        Message(in + ": " + DescribeResult(closed));
        return kExitLibrary;
    }
    return kExitOk;
}

// Parses "X" or "X,Y" in dots per inch.
bool ParseDpi(const std::string& text, int32_t* x, int32_t* y) {
    const size_t comma = text.find(',');
    int64_t a = 0, b = 0;
    if (comma == std::string::npos) {
        if (!ParseNumber(text, 1, 65535, &a)) return false;
        b = a;
    } else if (!ParseNumber(text.substr(0, comma), 1, 65535, &a) ||
               !ParseNumber(text.substr(comma + 1), 1, 65535, &b)) {
        return false;
    }
    *x = static_cast<int32_t>(a);
    *y = static_cast<int32_t>(b);
    return true;
}

int RunEncode(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!SplitArguments(argc, argv, {"--quality", "--dpi"}, {}, &args, &error)) {
        return UsageError(error, kEncodeHelp);
    }
    if (args.help) {
        std::printf("%s", kEncodeHelp);
        return kExitOk;
    }
    if (args.positional.size() != 2) {
        return UsageError("encode takes an input and an output file name", kEncodeHelp);
    }
    const std::string& in = args.positional[0];
    const std::string& out = args.positional[1];
    int64_t quality = -1;
    int32_t dpiX = 0, dpiY = 0;
    if (const std::string* v = OptionValue(args, "--quality")) {
        if (!ParseNumber(*v, 1, 100, &quality)) {
            return UsageError("--quality needs a number 1..100, not '" + *v + "'", kEncodeHelp);
        }
    }
    if (const std::string* v = OptionValue(args, "--dpi")) {
        if (!ParseDpi(*v, &dpiX, &dpiY)) {
            return UsageError("--dpi needs X or X,Y with numbers 1..65535, not '" + *v + "'",
                              kEncodeHelp);
        }
    }
    if (in == "-" || out == "-") {
        return UsageError("encode reads and writes named files only", kEncodeHelp);
    }
    if (SameFile(in, out)) {
        return UsageError(out + ": the output would overwrite the input", kEncodeHelp);
    }

    InputImage input;
    ImageError imageError;
    if (!OpenInputImage(in, &input, &imageError)) {
        CloseInputImage(input);
        Message(in + ": " + imageError.message);
        return ImageFailureStatus(imageError.failure, true);
    }
    if (dpiX == 0 && input.dpiX > 0 && input.dpiY > 0) {
        dpiX = input.dpiX;
        dpiY = input.dpiY;
    }
    int32_t info[IffInfoWords] = {
        0, input.width, input.height, input.channels == 3 ? IffColorRgb : IffColorGray, 8, 1, 0};
    errno = 0;
    const int32_t handle = IFFOpen(out.c_str(), IffModeWrite, info);
    if (handle < 0) {
        const int openErrno = errno;
        CloseInputImage(input);
        Message(out + ": cannot create: " + DescribeResult(-handle) +
                (-handle == IffErrOpenFailed && openErrno != 0
                     ? std::string(" (") + strerror(openErrno) + ")"
                     : ""));
        return WriteFailureStatus(-handle);
    }
    // Anything after this point that fails leaves no partial JPEG behind.
    auto fail = [&](int status, const std::string& text) {
        (void)IFFClose(handle);
        CloseInputImage(input);
        RemovePartialFile(out);
        Message(text);
        return status;
    };
    if (quality > 0) {
        const int32_t r =
            IFFControl(handle, IffCtlJpegQuality, static_cast<int32_t>(quality), 0, nullptr);
        if (r != IffOk)
            return fail(kExitLibrary, out + ": cannot set quality: " + DescribeResult(r));
    }
    if (dpiX > 0) {
        int32_t resolution[2] = {dpiX, dpiY};
        const int32_t r =
            IFFControl(handle, IffCtlResolution, IffResHorizontal | IffResVertical, 0, resolution);
        if (r != IffOk) {
            return fail(kExitLibrary, out + ": cannot set resolution: " + DescribeResult(r));
        }
    }

    std::vector<uint8_t> line(static_cast<size_t>(input.width) * input.channels);
    Progress progress("encoding", int64_t{input.width} * input.height, input.height);
    for (int32_t y = 0; y < input.height; ++y) {
        if (!ReadImageRow(input, line.data(), &imageError)) {
            progress.Finish();
            return fail(ImageFailureStatus(imageError.failure, true),
                        in + ": " + imageError.message);
        }
        const int32_t r = IFFPutLine(handle, 1, line.data());
        if (r != IffOk) {
            progress.Finish();
            return fail(WriteFailureStatus(r), out + ": cannot write: " + DescribeResult(r));
        }
        progress.Update(y + 1);
    }
    progress.Finish();
    CloseInputImage(input);
    const int32_t closed = IFFClose(handle);
    if (closed != IffOk) {
        RemovePartialFile(out);
        Message(out + ": cannot write: " + DescribeResult(closed));
        return WriteFailureStatus(closed);
    }
    return kExitOk;
}

// A smooth, photo-like pattern: diagonal colour gradients, concentric rings and a hard edge.
void SampleRow(int32_t y, int32_t width, int32_t height, int32_t channels, uint8_t* line) {
    const int64_t cx = width / 2, cy = height / 2;
    for (int32_t x = 0; x < width; ++x) {
        const int64_t dx = x - cx, dy = y - cy;
        const int64_t r2 = (dx * dx + dy * dy) * 64 / (int64_t{width} * width + 1);
        const int ring = static_cast<int>((r2 & 15) * 8);
        const int edge = (x * 3 > width * 2 && y * 3 < height) ? 96 : 0;
        const int red = static_cast<int>(int64_t{x} * 255 / std::max(1, width - 1));
        const int green = static_cast<int>(int64_t{y} * 255 / std::max(1, height - 1));
        const int blue = (ring + edge + 40) & 255;
        if (channels == 3) {
            line[3 * x] = static_cast<uint8_t>(red);
            line[3 * x + 1] = static_cast<uint8_t>(green);
            line[3 * x + 2] = static_cast<uint8_t>(blue);
        } else {
            line[x] = static_cast<uint8_t>((red + green + 2 * blue) / 4);
        }
    }
}

int RunSample(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!SplitArguments(argc, argv, {"--size"}, {"--grey"}, &args, &error)) {
        return UsageError(error, kSampleHelp);
    }
    if (args.help) {
        std::printf("%s", kSampleHelp);
        return kExitOk;
    }
    if (args.positional.size() != 1) return UsageError("sample takes one file name", kSampleHelp);
    const std::string& out = args.positional[0];
    int64_t w = 640, h = 480;
    if (const std::string* v = OptionValue(args, "--size")) {
        const size_t x = v->find('x');
        if (x == std::string::npos || !ParseNumber(v->substr(0, x), 1, 65535, &w) ||
            !ParseNumber(v->substr(x + 1), 1, 65535, &h)) {
            return UsageError("--size needs WxH with numbers 1..65535, not '" + *v + "'",
                              kSampleHelp);
        }
    }
    const int32_t channels = OptionValue(args, "--grey") != nullptr ? 1 : 3;
    bool isBmp = false;
    if (!OutputKindFor(out, &isBmp)) {
        return UsageError(out + ": unknown output type (use .pgm, .ppm, .pnm, .bmp or -)",
                          kSampleHelp);
    }
    const auto width = static_cast<int32_t>(w);
    const auto height = static_cast<int32_t>(h);
    OutputImage output;
    ImageError imageError;
    if (!CreateOutputImage(out, OutputFormat::kByName, width, height, channels, 0, 0, &output,
                           &imageError)) {
        AbandonOutputImage(output);
        Message(out + ": " + imageError.message);
        return ImageFailureStatus(imageError.failure, false);
    }
    std::vector<uint8_t> line(static_cast<size_t>(width) * channels);
    for (int32_t y = 0; y < height; ++y) {
        SampleRow(y, width, height, channels, line.data());
        if (!WriteImageRow(output, y, line.data(), &imageError)) {
            AbandonOutputImage(output);
            Message(out + ": " + imageError.message);
            return kExitOutput;
        }
    }
    if (!FinishOutputImage(output, &imageError)) {
        Message(out + ": " + imageError.message);
        return kExitOutput;
    }
    return kExitOk;
}

}  // namespace
}  // namespace linejpeg::tool

int main(int argc, char** argv) {
    using namespace linejpeg::tool;
    if (argc < 2) return UsageError("no command given", kGeneralHelp);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s", kGeneralHelp);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("linejpeg %s\n", LINEJPEG_VERSION_STRING);
        return kExitOk;
    }
    if (command == "info") return RunInfo(argc - 2, argv + 2);
    if (command == "decode") return RunDecode(argc - 2, argv + 2);
    if (command == "encode") return RunEncode(argc - 2, argv + 2);
    if (command == "sample") return RunSample(argc - 2, argv + 2);
    return UsageError("unknown command '" + command + "'", kGeneralHelp);
}
