// linejpeg: the command-line host of the library's six entry points.
//
//   linejpeg info [--json] FILE.jpg...
//   linejpeg decode IN.jpg OUT [--from-line N] [--lines N] [--format pnm|bmp]
//   linejpeg encode IN OUT.jpg [-q|--quality Q] [--dpi X[,Y]]
//   linejpeg sample OUT [--size WxH] [--grey|--gray]
//
// "-" names standard input or output. Every image moves one line at a time between the
// library and the image file, so memory use is a few lines whatever the image size. JPEG
// bytes pass through the library's I/O callbacks (tool_files.h), which lets the tool read
// pipes, report the system's reason for a failed write, and see the bytes of a file the
// library refuses so that it can say what the file is (jpeg_scanner.h).
#include <linejpeg/linejpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"
#include "jpeg_scanner.h"
#include "tool_files.h"

namespace linejpeg::tool {
namespace {

// Exit statuses, one per class of failure.
enum ExitStatus {
    kExitOk = 0,
    kExitUsage = 1,      // bad command line
    kExitNoInput = 2,    // the input file is missing or unreadable (a directory included)
    kExitBadInput = 3,   // the input is refused: malformed, unsupported or too large
    kExitOutput = 4,     // the output cannot be created or written
    kExitTruncated = 5,  // the JPEG ended early: every line was written, the tail is blank
    kExitLibrary = 6,    // the library failed for another reason (memory, handles)
};

// Images of at least this many pixels show a progress bar on a terminal.
constexpr int64_t kProgressPixels = 4'000'000;

// How far past the point where the library stopped the tool reads a refused file to find
// its frame header (a large metadata segment may come first).
constexpr uint64_t kRefusalReadLimit = 64 << 20;

// The exit statuses listed at the end repeat the values of ExitStatus, and the option lists repeat
// the rules passed to SplitArguments. A change in one place needs the other.
const char kGeneralHelp[] =
    "Usage: linejpeg COMMAND [ARGUMENTS]\n"
    "\n"
    "Reads and writes JPEG images one scan line at a time.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE.jpg...         print size, frame type, sampling, quality, scans\n"
    "  decode IN.jpg OUT [options]       decode to PGM/PPM or BMP (by extension)\n"
    "  encode IN OUT.jpg [options]       encode a PGM/PPM (binary or plain) or BMP image\n"
    "  sample OUT [--size WxH] [--grey]  write a generated test image (PNM or BMP)\n"
    "\n"
    "  -  as a file name is standard input or output; -- ends the options.\n"
    "  linejpeg COMMAND --help           help for one command\n"
    "  linejpeg --version, -V            print the version\n"
    "\n"
    "Exit status: 0 success, 1 bad arguments, 2 input missing or unreadable,\n"
    "3 input refused (malformed or unsupported), 4 output cannot be written,\n"
    "5 JPEG ended early (lines written, warning printed), 6 other library failure.\n";

const char kInfoHelp[] =
    "Usage: linejpeg info [--json] FILE.jpg...\n"
    "\n"
    "Prints, for each file (- is standard input), the width, height, colour type, bytes per\n"
    "line, frame type, sampling factors, the quality estimated from the quantisation tables,\n"
    "the restart interval, the number of scans and the declared resolution, or what the\n"
    "file is when the library refuses it.\n"
    "\n"
    "  --json          one JSON array with an object per file, for scripts\n";

const char kDecodeHelp[] =
    "Usage: linejpeg decode IN.jpg OUT [--from-line N] [--lines N] [--format pnm|bmp]\n"
    "\n"
    "Decodes IN.jpg (- reads standard input) line by line into OUT: .pgm, .ppm or .pnm give\n"
    "binary PNM (P5 for grey, P6 for colour), .bmp gives BMP (8-bit grey palette or 24-bit\n"
    "colour), - writes PNM to standard output. BMP needs a seekable file: not a pipe.\n"
    "\n"
    "  --from-line N   start at line N (0 = the first line)\n"
    "  --lines N       write at most N lines\n"
    "  --format F      pnm or bmp, whatever the output's name (e.g. for a device)\n"
    "\n"
    "A JPEG file that ends early still yields every line (the missing part decodes blank);\n"
    "a warning is printed and the exit status is 5.\n";

// The default of 75 is not set anywhere in this tool: without --quality, RunEncode leaves the
// library's own setting alone. This text therefore has to follow the library.
const char kEncodeHelp[] =
    "Usage: linejpeg encode IN OUT.jpg [--quality Q] [--dpi X[,Y]]\n"
    "\n"
    "Encodes IN into a JFIF file. IN is a PGM or PPM file (binary P5/P6 or plain P2/P3, any\n"
    "maximum value) or a BMP file (24-bit colour or 8-bit palette; a grey palette gives a grey\n"
    "JPEG). - reads PNM from standard input or writes the JPEG to standard output.\n"
    "\n"
    "  -q, --quality Q JPEG quality 1..100 (default 75)\n"
    "  --dpi X[,Y]     resolution in dots per inch, 1..65535 (default: a BMP's own\n"
    "                  resolution when it declares one)\n";

// The default size is repeated in RunSample, where w and h are initialised.
const char kSampleHelp[] =
    "Usage: linejpeg sample OUT [--size WxH] [--grey]\n"
    "\n"
    "Writes a generated photo-like test image (gradients, rings and an edge) to OUT\n"
    "(.pgm, .ppm, .pnm, .bmp or - for PNM on standard output). The default size is 640x480,\n"
    "colour; --grey (or --gray) writes a grey image.\n";

// Messages go to standard error because standard output may be carrying the image or the JSON.
void Message(const std::string& text) {
    std::fprintf(stderr, "linejpeg: %s\n", text.c_str());
}

// A command line that cannot be understood: the message and the command's help.
int UsageError(const std::string& text, const char* help) {
    Message(text);
    std::fprintf(stderr, "\n%s", help);
    return kExitUsage;
}

// A command line that was understood but is refused: one line.
int Refuse(const std::string& text) {
    Message(text);
    return kExitUsage;
}

// Parses a decimal number in [low, high]; nothing else may follow it.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t* value) {
    // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop below
    // cannot overflow. The limit also counts leading zeros. A sign is rejected as a non-digit, and
    // on failure the caller's value is left alone.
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

// One option a command accepts: its canonical name, a short or alternative spelling, and
// whether a value follows it.
struct OptionRule {
    // This spelling is what ends up in Arguments::options, whichever one the user typed.
    const char* name;   // "--quality"
    const char* alias;  // "-q", "--gray", or null
    bool takesValue;
};

// The parsed command line of one command: positional arguments and options by their
// canonical names.
struct Arguments {
    std::vector<std::string> positional;
    // Repeated options are all kept, in the order given. One that takes no value is stored with an
    // empty string, so its presence is what counts.
    std::vector<std::pair<std::string, std::string>> options;
    bool help = false;
};

// Splits a command's arguments. "--" ends the options; "-" is a file name. A value
// follows its option as the next argument or after "=" ("-q90" for a one-letter alias).
bool SplitArguments(int argc, char** argv, const std::vector<OptionRule>& rules, Arguments* out,
                    std::string* error) {
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // The size test sends both "-" and an empty argument to the positional list. After "--",
        // names that begin with a dash land there as well.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            out->positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after a request for help, so an unknown option later on the line still
        // fails, and the commands report that before they look at help.
        if (a == "--help" || a == "-h") {
            out->help = true;
            continue;
        }
        const OptionRule* rule = nullptr;
        std::string value;
        bool hasValue = false;
        for (const OptionRule& s : rules) {
            for (const char* n : {s.name, s.alias}) {
                // The first spelling that matches settles the rule, and the remaining ones are
                // skipped.
                if (n == nullptr || rule != nullptr) continue;
                const size_t len = std::strlen(n);
                // "--quality=90" matches through the equals sign and "-q90" through the
                // two-character alias; both give the value "90", as does "-q=90". "--lines5"
                // matches nothing, since a long name needs the equals sign, and neither does
                // "--json=1", which takes no value.
                if (a == n) {
                    rule = &s;
                } else if (s.takesValue && a.compare(0, len, n) == 0 && a.size() > len &&
                           (a[len] == '=' || (len == 2 && n[1] != '-'))) {
                    rule = &s;
                    value = a.substr(a[len] == '=' ? len + 1 : len);
                    hasValue = true;
                }
            }
        }
        if (rule == nullptr) {
            *error = "unknown option " + a;
            return false;
        }
        if (rule->takesValue && !hasValue) {
            // The value must be the next argument, so an option at the very end has none.
            // "--quality=" does not come here: it has a value, an empty one, which ParseNumber
            // later rejects.
            if (i + 1 >= argc) {
                *error = "option " + a + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, so a leading dash does not make
            // it an option. Advancing i keeps it from being read a second time.
            value = argv[++i];
        }
        out->options.emplace_back(rule->name, value);
    }
    return true;
}

// Returns null when the option was not given. The pointer refers into args.options, so it lasts
// only while args exists and its list is not changed.
const std::string* OptionValue(const Arguments& args, const std::string& name) {
    const std::string* found = nullptr;
    for (const auto& [n, v] : args.options) {
        if (n == name) found = &v;  // the last one wins
    }
    return found;
}

// Exit status for a failed IFFOpen of a file to read.
int ReadFailureStatus(int32_t code) {
    // A stream that ends before it could be opened counts as bad input here, although the same
    // code during decoding leads to a warning and kExitTruncated.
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

// The input flag matters for kTooLarge alone: an image too large to read is a refused input, while
// one too large for the chosen output format is an output failure.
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

// A library result by the header's name and meaning: "IffErrBadData (7): malformed or
// unsupported JPEG stream".
std::string DescribeResult(int32_t code) {
    const char* meaning = nullptr;
    const char* name = IffResultName(code, &meaning);
    return std::string(name) + " (" + std::to_string(code) + "): " + meaning;
}

// A library result with the system's reason behind it, when the callbacks saw one:
// "IffErrWriteFailed (11): the write callback wrote fewer bytes than asked (No space left
// on device)".
std::string ResultWithReason(int32_t code, int systemError) {
    std::string text = DescribeResult(code);
    // Zero means that the callbacks saw no system error, and then the library's own text has to
    // do.
    if (systemError != 0) text += " (" + SystemReason(systemError) + ")";
    return text;
}

// Names with these extensions hold other image formats: encode refuses to write JPEG
// bytes under them.
bool HasOtherImageExtension(const std::string& path, std::string* extension) {
    static const char* const kOther[] = {
        "ppm", "pgm",  "pnm",  "pbm",  "pam",  "pfm",  "bmp", "dib", "png", "apng", "gif",
        "tif", "tiff", "webp", "avif", "heic", "heif", "jxl", "jp2", "j2k", "jpx",  "ico",
        "tga", "exr",  "hdr",  "psd",  "qoi",  "svg",  "raw", "dng", "cr2", "nef",  "pdf"};
    // A dot before the last separator belongs to a directory, so "shots.png/photo" has no
    // extension here. Both kinds of slash are recognised.
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    // The comparison ignores case, so "OUT.PNG" is refused too. The cast is needed because tolower
    // is undefined for negative values, which a plain char may hold.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* other : kOther) {
        if (ext == other) {
            *extension = ext;
            return true;
        }
    }
    // An unlisted extension, or none at all, is accepted: encode only objects to names that
    // promise another format.
    return false;
}

// A progress bar on standard error, only for big images and only on a terminal.
class Progress {
  public:
    Progress(const char* label, int64_t pixels, int64_t lines)
        : label_(label), total_(lines), enabled_(pixels >= kProgressPixels && IsTerminal(2)) {}
    // Covers the ways out of a function that do not call Finish themselves.
    ~Progress() { Finish(); }

    void Update(int64_t done) {
        if (!enabled_ || total_ <= 0) return;
        // Redrawing only when the whole percentage changes bounds the output to 101 drawings. With
        // 3000 lines, the bar moves once in 30 lines.
        const int percent = static_cast<int>(done * 100 / total_);
        if (percent == shown_) return;
        shown_ = percent;
        char bar[41];
        // Forty cells stand for 100 percent, so 50 fills 20 of them. The carriage return below
        // lets the next drawing overwrite this one, which is why no newline is written until
        // Finish.
        const int filled = percent * 40 / 100;
        for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
        bar[40] = '\0';
        std::fprintf(stderr, "\r%s [%s] %3d%%", label_, bar, percent);
        std::fflush(stderr);
    }

    // Callers finish the bar before printing a message, so that the text starts on a line of its
    // own. Clearing enabled_ makes a second call, such as the destructor's, do nothing, and stops
    // later updates.
    void Finish() {
        if (enabled_ && shown_ >= 0) std::fprintf(stderr, "\n");
        enabled_ = false;
    }

  private:
    const char* label_;
    int64_t total_;
    bool enabled_;
    // The value -1 means that nothing was drawn yet. It makes the first update at 0 percent
    // appear, and spares Finish a stray newline if no update came.
    int shown_ = -1;
};

// A JPEG file or stream open for reading through the library's callbacks, with a scanner
// that sees the bytes the library reads.
struct JpegReader {
    std::string name;  // for messages
    Input input;
    // Holds the callbacks the library handle was opened with, so it has to outlive that handle. It
    // also points back at scanner, so a JpegReader must stay where it was created.
    std::unique_ptr<JpegChannel> channel;
    JpegScanner scanner{false};
    // The value -1 means not open. Zero is a valid handle, so the tests ask for >= 0.
    int32_t handle = -1;
    int32_t info[IffInfoWords] = {};
    std::string failure;  // the message of a failed Open: name and reason
    std::string reason;   // the reason alone
    int32_t failureCode = IffOk;

    ~JpegReader() { Close(); }

    // Opens path ("-": standard input; a pipe is read once, without seeking). keepScanning
    // keeps the scanner fed after the headers (info counts the scans). Returns an exit
    // status; on failure `failure` says why.
    int Open(const std::string& path, bool keepScanning) {
        name = DisplayName(path, false);
        if (!OpenInput(path, &input))
            return Fail(kExitNoInput, IffErrOpenFailed, "cannot open: " + SystemReason(errno));
        channel = std::make_unique<JpegChannel>(input.fd, input.seekable);
        channel->tee = &scanner;
        // The library is told in advance that a pipe cannot seek. The tool then must not use
        // IFFSeek on it, which RunDecode respects by reading lines forward instead.
        const int32_t mode = (input.seekable ? IffModeRead : IffModeReadNoSeek) | IffModeCallbacks;
        handle = IFFOpen(&channel->callbacks, mode, info);
        // A negative return is the result code with its sign turned: -7 stands for code 7. The
        // member goes back to -1 so that Close does not try to close it.
        if (handle < 0) {
            const int32_t code = -handle;
            handle = -1;
            failureCode = code;
            // If a read itself failed, the system's reason is the real one, whatever the library
            // made of the missing bytes, and the status is that of unreadable input.
            if (channel->lastErrno != 0) {
                return Fail(kExitNoInput, code, "cannot read: " + SystemReason(channel->lastErrno));
            }
            // The library's code cannot tell a progressive file from a PNG: the bytes can.
            channel->tee = nullptr;
            // The scanner has seen the bytes the library consumed and now continues with the rest
            // directly from the descriptor. Setting StopAtFrame first ends the search as soon as
            // the frame header is known.
            scanner.StopAtFrame();
            DrainInto(input.fd, scanner, kRefusalReadLimit);
            const std::string what = DescribeRefusal(scanner.facts());
            // An empty description means that the markers show nothing unusual, so the library's
            // result is the best explanation left.
            if (what.empty()) {
                return Fail(ReadFailureStatus(code), code, "cannot read: " + DescribeResult(code));
            }
            // The library's code goes into the suffix, so it shows in the message but not in
            // reason. The JSON report of info prints reason and gives the code in a field of its
            // own.
            return Fail(ReadFailureStatus(code), code, what,
                        " (" + std::string(IffResultName(code, nullptr)) + ", " +
                            std::to_string(code) + ")");
        }
        // The facts from the headers stay in scanner after this, which is what DeclaredDpi relies
        // on during a decode.
        if (!keepScanning) channel->tee = nullptr;
        return kExitOk;
    }

    // Returning the status lets a caller record the failure and leave in one statement. RunInfo
    // also uses it for an error that appears only at closing.
    int Fail(int status, int32_t code, const std::string& why, const std::string& suffix = "") {
        failureCode = code;
        reason = why;
        failure = name + ": " + why + suffix;
        return status;
    }

    int32_t Close() {
        int32_t closed = IffOk;
        // The handle goes first, while the callbacks it was opened with still exist, then the
        // channel, then the descriptor. Resetting handle makes the destructor's later call skip
        // IFFClose, so the result is available from the first call only.
        if (handle >= 0) closed = IFFClose(handle);
        handle = -1;
        channel.reset();
        CloseInput(input);
        return closed;
    }

    int32_t width() const { return info[IffInfoWidth]; }
    int32_t height() const { return info[IffInfoHeight]; }
    int32_t channels() const { return info[IffInfoColorType] == IffColorRgb ? 3 : 1; }

    // The resolution the file declares in dots per inch, or false when it declares none
    // (no JFIF header, or density unit 0: an aspect ratio only).
    bool DeclaredDpi(int32_t* x, int32_t* y) const {
        // The scanner decides whether a resolution was declared at all, and the library supplies
        // the figures in dots per inch. The handle must still be open. When false is returned, x
        // and y keep their old values.
        const JpegFacts& f = scanner.facts();
        if (!f.jfif || (f.densityUnit != 1 && f.densityUnit != 2)) return false;
        int32_t resolution[2] = {0, 0};
        if (IFFControl(handle, IffCtlResolution, IffResHorizontal | IffResVertical, 0,
                       resolution) != IffOk) {
            return false;
        }
        *x = resolution[0];
        *y = resolution[1];
        return true;
    }
};

// ---- info ----

// A JSON string literal.
std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Both lists keep the order of the Add calls, and that is the order in which the fields are
// printed.
struct InfoReport {
    std::vector<std::pair<std::string, std::string>> text;  // label, value
    std::vector<std::pair<std::string, std::string>> json;  // key, JSON value
    // The JSON value is pasted into the output as it stands, so strings must already have gone
    // through Json. The key must not, as RunInfo quotes it.
    void Add(const std::string& label, const std::string& value, const std::string& key,
             const std::string& jsonValue) {
        text.emplace_back(label, value);
        json.emplace_back(key, jsonValue);
    }
};

// For a typical 4:2:0 file the text form is "2x2 1x1 1x1" and the JSON form is
// [[2,2],[1,1],[1,1]].
std::string JoinSampling(const JpegFacts& f, bool json) {
    std::string out = json ? "[" : "";
    for (size_t i = 0; i < f.components.size(); ++i) {
        const FrameComponent& c = f.components[i];
        if (i > 0) out += json ? "," : " ";
        out += json ? "[" + std::to_string(c.h) + "," + std::to_string(c.v) + "]"
                    : std::to_string(c.h) + "x" + std::to_string(c.v);
    }
    return out + (json ? "]" : "");
}

void DescribeResolution(const JpegReader& reader, InfoReport* report) {
    const JpegFacts& f = reader.scanner.facts();
    int32_t dpiX = 0, dpiY = 0;
    std::string value;
    std::string json;
    if (!f.jfif) {
        value = "none declared (no JFIF header)";
        json = "null";
    } else if (f.densityUnit == 0) {
        value = "none declared";
        // With unit 0 the two densities are only a ratio. Equal values mean square pixels and are
        // not worth a note, and a zero gives no ratio at all.
        if (f.xDensity != f.yDensity && f.xDensity > 0 && f.yDensity > 0) {
            value += " (pixel aspect ratio " + std::to_string(f.xDensity) + ":" +
                     std::to_string(f.yDensity) + ")";
        }
        json = "null";
    } else if (reader.DeclaredDpi(&dpiX, &dpiY)) {
        const std::string dpi = std::to_string(dpiX) + " x " + std::to_string(dpiY) + " dpi";
        // Values per centimetre are shown as stored, with the converted figures behind them, so
        // that the user sees what the file really holds.
        value = f.densityUnit == 1 ? dpi
                                   : std::to_string(f.xDensity) + " x " +
                                         std::to_string(f.yDensity) + " dots per cm (" + dpi + ")";
        json = "{\"x\":" + std::to_string(dpiX) + ",\"y\":" + std::to_string(dpiY) +
               ",\"unit\":\"dpi\"}";
    } else {
        value = "unknown density unit " + std::to_string(f.densityUnit);
        json = "null";
    }
    report->Add("resolution", value, "resolution", json);
    // The raw fields go into the JSON alone. A script can thus still read them where resolution is
    // null.
    report->json.emplace_back("density", f.jfif ? "{\"unit\":" + std::to_string(f.densityUnit) +
                                                      ",\"x\":" + std::to_string(f.xDensity) +
                                                      ",\"y\":" + std::to_string(f.yDensity) + "}"
                                                : "null");
}

// Expects a reader that opened successfully, has been drained to the end and is not yet closed:
// the scan count and end marker need the whole file, and the resolution needs the handle.
InfoReport DescribeJpeg(const JpegReader& reader, const std::string& path) {
    const JpegFacts& f = reader.scanner.facts();
    InfoReport r;
    const bool rgb = reader.channels() == 3;
    r.Add("file", path, "file", Json(path));
    r.Add("width", std::to_string(reader.width()), "width", std::to_string(reader.width()));
    r.Add("height", std::to_string(reader.height()), "height", std::to_string(reader.height()));
    r.Add("colour type",
          std::to_string(reader.info[IffInfoColorType]) + (rgb ? " (RGB)" : " (grey)"),
          "colourType", rgb ? "\"rgb\"" : "\"grey\"");
    // The 16-bit line-size control wraps above 32767 bytes; the true size is printed.
    const std::string lineBytes = std::to_string(int64_t{reader.width()} * reader.channels());
    r.Add("line bytes", lineBytes, "lineBytes", lineBytes);
    const std::string count = std::to_string(f.components.size());
    // The JSON type distinguishes just two cases, 0xC0 and everything else. The sof number is the
    // marker minus 0xC0, so 0xC1 gives 1.
    r.Add("frame",
          FrameName(f.frameMarker) + ", " + std::to_string(f.precision) + "-bit, " + count +
              (f.components.size() == 1 ? " component" : " components"),
          "frame",
          "{\"type\":" + Json(f.frameMarker == 0xC0 ? "baseline" : "extended sequential") +
              ",\"sof\":" + std::to_string(f.frameMarker - 0xC0) +
              ",\"precision\":" + std::to_string(f.precision) + ",\"components\":" + count + "}");
    const std::string subsampling = SubsamplingName(f);
    r.Add("sampling",
          JoinSampling(f, false) + (subsampling.empty() ? "" : " (" + subsampling + ")"),
          "sampling", JoinSampling(f, true));
    bool exact = false;
    const int quality = EstimateQuality(f, &exact);
    // Estimates start at 1, which leaves 0 free to mean that a component's table is undefined.
    if (quality == 0) {
        r.Add("quality", "unknown (no quantisation tables)", "quality", "null");
    } else {
        r.Add("quality",
              exact ? std::to_string(quality) + " (the standard tables at that quality)"
                    : "about " + std::to_string(quality) + " (estimated from the tables)",
              "quality",
              "{\"estimate\":" + std::to_string(quality) +
                  ",\"exact\":" + (exact ? "true" : "false") + "}");
    }
    const std::string restart = std::to_string(f.restartInterval);
    r.Add("restart interval", f.restartInterval == 0 ? "none" : restart + " MCUs",
          "restartInterval", restart);
    r.Add("scans", std::to_string(f.scans), "scans", std::to_string(f.scans));
    DescribeResolution(reader, &r);
    r.Add("complete", f.endOfImage ? "yes" : "no (no end-of-image marker: the file ends early)",
          "complete", f.endOfImage ? "true" : "false");
    return r;
}

// Describes the named files one after another and goes on after a failure. The text is gathered in
// out and written once at the end, while error messages go to standard error as they occur.
int RunInfo(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!SplitArguments(argc, argv, {{"--json", nullptr, false}}, &args, &error)) {
        return UsageError(error, kInfoHelp);
    }
    if (args.help) {
        std::printf("%s", kInfoHelp);
        return kExitOk;
    }
    if (args.positional.empty()) return UsageError("info needs a file name", kInfoHelp);
    const bool json = OptionValue(args, "--json") != nullptr;

    int status = kExitOk;
    std::string out = json ? "[" : "";
    for (size_t i = 0; i < args.positional.size(); ++i) {
        const std::string& path = args.positional[i];
        // A fresh reader for each file, so facts and handles cannot carry over. Its destructor
        // closes what a failed Open left behind.
        JpegReader reader;
        int fileStatus = reader.Open(path, true);
        std::string entry;
        if (fileStatus == kExitOk) {
            // Nothing is decoded for info. The rest of the file is read for its markers alone,
            // without a limit, because the scan count and the end-of-image marker are known only
            // at the end.
            DrainInto(reader.input.fd, reader.scanner, UINT64_MAX);
            const InfoReport report = DescribeJpeg(reader, path);
            if (json) {
                for (const auto& [key, value] : report.json) {
                    entry += (entry.empty() ? "{" : ",") + Json(key) + ":" + value;
                }
                entry += "}";
            } else {
                for (const auto& [label, value] : report.text) entry += label + ": " + value + "\n";
            }
            // Closed explicitly because the destructor would discard the result. Ended data is no
            // failure here, since the "complete" field already reports it.
            const int32_t closed = reader.Close();
            if (closed != IffOk && closed != IffErrDataEnded) {
                fileStatus = reader.Fail(kExitLibrary, closed, DescribeResult(closed));
            }
        }
        if (fileStatus != kExitOk) {
            Message(reader.failure);
            // This replaces an entry that was already built when only the closing failed. In text
            // mode a failed file leaves nothing on standard output.
            if (json) {
                entry = "{\"file\":" + Json(path) + ",\"error\":" + Json(reader.reason) +
                        ",\"result\":" + Json(IffResultName(reader.failureCode, nullptr)) +
                        ",\"code\":" + std::to_string(reader.failureCode) +
                        ",\"status\":" + std::to_string(fileStatus) + "}";
            } else {
                entry.clear();
            }
            // The first failure decides the exit status. If the second of three files is missing
            // and the third is malformed, the result is 2.
            if (status == kExitOk) status = fileStatus;
        }
        if (entry.empty()) continue;
        if (json) {
            // In JSON mode out begins with "[", so a size above 1 shows that an entry precedes and
            // a comma is due. Text entries are separated by an empty line instead.
            out += std::string(out.size() > 1 ? "," : "") + "\n  " + entry;
        } else {
            out += (out.empty() ? "" : "\n") + entry;
        }
    }
    if (json) out += "\n]\n";
    std::fputs(out.c_str(), stdout);
    return status;
}

// ---- decode ----

int RunDecode(int argc, char** argv) {
    // The checks run from cheap to costly: the command line, then the names, then the JPEG
    // headers, and only then is the output begun. A refused input therefore never touches the
    // output file. Rows pass one at a time through a single buffer, and Commit comes last.
    Arguments args;
    std::string error;
    if (!SplitArguments(argc, argv,
                        {{"--from-line", nullptr, true},
                         {"--lines", nullptr, true},
                         {"--format", nullptr, true}},
                        &args, &error)) {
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
    const std::string outName = DisplayName(out, true);
    int64_t fromLine = 0;
    // Stands for "no limit"; the count is reduced to what the image has once its height is known.
    int64_t maxLines = INT64_MAX;
    if (const std::string* v = OptionValue(args, "--from-line")) {
        // JPEG stores the height in 16 bits, so an image has at most 65535 lines and the last
        // index is 65534.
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
    bool isBmp = false;
    // An explicit format settles the question without looking at the name, so that names with no
    // known extension can be used.
    if (const std::string* v = OptionValue(args, "--format")) {
        if (*v != "pnm" && *v != "bmp") {
            return UsageError("--format needs pnm or bmp, not '" + *v + "'", kDecodeHelp);
        }
        isBmp = *v == "bmp";
    } else if (!OutputKindFor(out, &isBmp)) {
        return Refuse(out + ": unknown output type (use .pgm, .ppm, .pnm, .bmp, or --format)");
    }
    if (out == "-" && isBmp) {
        return Refuse(
            "BMP output needs a seekable file (its rows are stored bottom-up): "
            "name a file, or write PNM to standard output");
    }
    // This has to be settled before the output is begun, while the input is still intact.
    if (in != "-" && out != "-" && SameFile(in, out)) {
        return Refuse(out + ": the output would overwrite the input");
    }
    if (out == "-" && IsTerminal(1)) {
        return Refuse("refusing to write binary image data to a terminal");
    }

    JpegReader reader;
    if (const int status = reader.Open(in, false); status != kExitOk) {
        Message(reader.failure);
        return status;
    }
    const int32_t width = reader.width();
    const int32_t height = reader.height();
    const int32_t channels = reader.channels();
    // Past this point at least one line remains, so lines below is 1 or more.
    if (fromLine >= height) {
        return Refuse("--from-line " + std::to_string(fromLine) + " is past the last line (" +
                      reader.name + " has " + std::to_string(height) + " lines)");
    }
    const int32_t lines = static_cast<int32_t>(std::min<int64_t>(maxLines, height - fromLine));
    int32_t dpiX = 0, dpiY = 0;
    // Zero in both stands for "no resolution" when the image is created. RunSample passes the
    // same.
    if (!reader.DeclaredDpi(&dpiX, &dpiY)) dpiX = dpiY = 0;

    Output output;
    if (!output.Begin(out)) {
        Message(outName + ": " + output.BeginFailure() + ": " + SystemReason(errno));
        return kExitOutput;
    }
    // The earlier test on "-" sees the name only. A named pipe or a device shows itself when it is
    // opened, so the question is asked again here.
    if (isBmp && !output.seekable) {
        Message(outName + ": BMP output needs a seekable file (its rows are stored bottom-up)" +
                (output.isPipe ? "; this is a pipe: use --format pnm" : ""));
        return kExitOutput;
    }
    std::FILE* stream = output.Stream();
    if (stream == nullptr) {
        Message(outName + ": cannot write: " + SystemReason(errno));
        return kExitOutput;
    }
    OutputImage image;
    ImageError imageError;
    if (!CreateOutputImage(stream, isBmp, width, lines, channels, dpiX, dpiY, &image,
                           &imageError)) {
        Message(outName + ": " + imageError.message);
        return ImageFailureStatus(imageError.failure, false);
    }

    // One row of 8-bit samples, reused for each line, including the lines that are skipped.
    std::vector<uint8_t> line(static_cast<size_t>(width) * channels);
    auto lineFailure = [&](int64_t at, int32_t r) {
        // If a read failed underneath, the fault lies with the input device and the status is 2.
        // Otherwise the library's code decides.
        const int reason = reader.channel->lastErrno;
        Message(reader.name + ": cannot decode line " + std::to_string(at) + ": " +
                ResultWithReason(r, reason));
        return reason != 0 ? kExitNoInput : ReadFailureStatus(r);
    };
    if (fromLine > 0) {
        if (reader.input.seekable) {
            const int32_t r = IFFSeek(reader.handle, static_cast<int32_t>(fromLine));
            // Ended data is let through here: the row loop below meets it again and can still
            // write a complete, blank-filled image.
            if (r != IffOk && r != IffErrDataEnded) {
                Message(reader.name + ": cannot seek to line " + std::to_string(fromLine) + ": " +
                        DescribeResult(r));
                return ReadFailureStatus(r);
            }
        } else {
            // A pipe cannot be rewound: the lines before the first one wanted are decoded
            // and dropped (IFFSeek does the same in a file, reading forward).
            for (int64_t y = 0; y < fromLine; ++y) {
                const int32_t r = IFFGetLine(reader.handle, 1, line.data());
                // Leaves the skipping only. The row loop then makes its own call and decides from
                // that result what to write.
                if (r == IffErrDataEnded) break;
                if (r != IffOk) return lineFailure(y, r);
            }
        }
    }

    Progress progress("decoding", int64_t{width} * lines, lines);
    int32_t damagedAt = -1;  // first line the decoder could not deliver
    for (int32_t y = 0; y < lines; ++y) {
        if (damagedAt < 0) {
            const int32_t r = IFFGetLine(reader.handle, 1, line.data());
            if (r == IffErrDataEnded) {
                // The entropy-coded data broke off (a restart marker out of sequence): the
                // rest of the image is written blank so the output stays a valid file.
                damagedAt = y;
                // One fill is enough, because IFFGetLine is not called again once damagedAt is set
                // and the buffer stays zero for the remaining rows.
                std::fill(line.begin(), line.end(), 0);
            } else if (r != IffOk) {
                progress.Finish();
                return lineFailure(fromLine + y, r);
            }
        }
        // Row numbers start at 0 in the output even when the decoding started further down, since
        // the image was created with lines rows.
        if (!WriteImageRow(image, y, line.data(), &imageError)) {
            progress.Finish();
            Message(outName + ": " + imageError.message);
            return kExitOutput;
        }
        progress.Update(y + 1);
    }
    progress.Finish();
    // Asked before Close, as the handle is gone afterwards. The calls in the loop may all have
    // succeeded although the data ended early, so the stored error is what reveals a blank tail.
    int32_t last = IffOk;
    (void)IFFControl(reader.handle, IffCtlGetError, 0, 0, &last);
    // Comes before Commit, so that a library failure at closing leaves the output uncommitted.
    const int32_t closed = reader.Close();
    if (closed != IffOk && closed != IffErrDataEnded) {
        Message(reader.name + ": " + DescribeResult(closed));
        return kExitLibrary;
    }
    if (!output.Commit()) {
        Message(outName + ": cannot write: " + SystemReason(errno));
        return kExitOutput;
    }
    // Truncation is reported after the commit: the output is complete as a file and is kept, and
    // status 5 tells scripts that part of the picture is missing.
    if (damagedAt >= 0) {
        Message(reader.name + ": warning: " + DescribeResult(IffErrDataEnded) + "; lines from " +
                std::to_string(fromLine + damagedAt) + " on could not be decoded and are black");
        return kExitTruncated;
    }
    if (last == IffErrDataEnded || closed == IffErrDataEnded) {
        Message(reader.name + ": warning: " + DescribeResult(IffErrDataEnded) +
                "; all lines were written, the missing part decoded blank");
        return kExitTruncated;
    }
    return kExitOk;
}

// ---- encode ----

// Parses "X" or "X,Y" in dots per inch.
bool ParseDpi(const std::string& text, int32_t* x, int32_t* y) {
    // "300" sets both directions, and "300,150" sets them apart. "300," fails on the empty second
    // number and "300,150,72" on the comma left in it. On failure x and y are not changed.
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

// Reads the image header before the output is begun, so a bad input leaves no output behind. Then
// the JPEG handle is opened, quality and resolution are set, and the rows pass one by one from
// ReadImageRow to IFFPutLine. Success needs both the closing of the handle and the commit, in that
// order.
int RunEncode(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!SplitArguments(argc, argv, {{"--quality", "-q", true}, {"--dpi", nullptr, true}}, &args,
                        &error)) {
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
    const std::string inName = DisplayName(in, false);
    const std::string outName = DisplayName(out, true);
    // Lies outside the accepted range 1..100 and so means "not given". The zeros for the
    // resolution work the same way, as --dpi starts at 1.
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
    std::string extension;
    if (out != "-" && HasOtherImageExtension(out, &extension)) {
        return Refuse(out + ": encode writes JPEG, not ." + extension +
                      " (name the output .jpg or .jpeg)");
    }
    if (out == "-" && IsTerminal(1)) {
        return Refuse("refusing to write binary image data to a terminal");
    }
    if (in != "-" && out != "-" && SameFile(in, out)) {
        return Refuse(out + ": the output would overwrite the input");
    }

    Input file;
    if (!OpenInput(in, &file)) {
        Message(inName + ": cannot open: " + SystemReason(errno));
        return kExitNoInput;
    }
    std::FILE* stream = InputStream(file);
    // The closer further down does not exist yet, so this exit has to release the descriptor
    // itself.
    if (stream == nullptr) {
        Message(inName + ": cannot read: " + SystemReason(errno));
        CloseInput(file);
        return kExitNoInput;
    }
    // Closes the stream on each of the many returns below. Standard input belongs to the process
    // and is left open.
    struct StreamCloser {
        std::FILE* f;
        ~StreamCloser() {
            if (f != stdin) std::fclose(f);
        }
    } closer{stream};
    InputImage input;
    ImageError imageError;
    if (!OpenInputImage(stream, &input, &imageError)) {
        Message(inName + ": " + imageError.message);
        return ImageFailureStatus(imageError.failure, true);
    }
    // The command line goes before the file's own resolution. The latter counts only when both
    // directions are positive, so one missing value does not produce a lopsided setting.
    if (dpiX == 0 && input.dpiX > 0 && input.dpiY > 0) {
        dpiX = input.dpiX;
        dpiY = input.dpiY;
    }

    Output output;
    if (!output.Begin(out)) {
        Message(outName + ": " + output.BeginFailure() + ": " + SystemReason(errno));
        return kExitOutput;
    }
    // The channel is declared non-seekable even if the output is a regular file, so files and
    // pipes are written the same way.
    JpegChannel channel(output.fd, false);
    // For writing, the caller fills this array and the library reads it, the reverse of
    // JpegReader::Open. Anything but three channels is encoded as grey.
    int32_t info[IffInfoWords] = {
        0, input.width, input.height, input.channels == 3 ? IffColorRgb : IffColorGray, 8, 1, 0};
    const int32_t handle = IFFOpen(&channel.callbacks, IffModeWrite | IffModeCallbacks, info);
    if (handle < 0) {
        Message(outName + ": cannot create: " + DescribeResult(-handle));
        return WriteFailureStatus(-handle);
    }
    // From here on an early exit must close the handle, which this does. The caller builds the
    // text before the call, so the reason in channel.lastErrno is taken before IFFClose can
    // disturb it. The result of closing is dropped because the first error is the one to report.
    auto fail = [&](int status, const std::string& text) {
        (void)IFFClose(handle);
        Message(text);
        return status;
    };
    // Quality and resolution are set before the first line is handed over, and without the options
    // the library's defaults remain.
    if (quality > 0) {
        const int32_t r =
            IFFControl(handle, IffCtlJpegQuality, static_cast<int32_t>(quality), 0, nullptr);
        if (r != IffOk)
            return fail(kExitLibrary, outName + ": cannot set quality: " + DescribeResult(r));
    }
    if (dpiX > 0) {
        int32_t resolution[2] = {dpiX, dpiY};
        const int32_t r =
            IFFControl(handle, IffCtlResolution, IffResHorizontal | IffResVertical, 0, resolution);
        if (r != IffOk) {
            return fail(kExitLibrary, outName + ": cannot set resolution: " + DescribeResult(r));
        }
    }

    std::vector<uint8_t> line(static_cast<size_t>(input.width) * input.channels);
    Progress progress("encoding", int64_t{input.width} * input.height, input.height);
    for (int32_t y = 0; y < input.height; ++y) {
        if (!ReadImageRow(input, line.data(), &imageError)) {
            progress.Finish();
            // A failure of the source image is reported under the input's name and status. A
            // failure of IFFPutLine below goes under the output's.
            return fail(ImageFailureStatus(imageError.failure, true),
                        inName + ": " + imageError.message);
        }
        const int32_t r = IFFPutLine(handle, 1, line.data());
        if (r != IffOk) {
            progress.Finish();
            return fail(WriteFailureStatus(r),
                        outName + ": cannot write: " + ResultWithReason(r, channel.lastErrno));
        }
        progress.Update(y + 1);
    }
    progress.Finish();
    const int32_t closed = IFFClose(handle);
    // Closing can still fail on the last bytes to be written, so an image whose lines all went in
    // may yet be incomplete. The handle is gone by now, so the fail helper is not used.
    if (closed != IffOk) {
        Message(outName + ": cannot write: " + ResultWithReason(closed, channel.lastErrno));
        return WriteFailureStatus(closed);
    }
    if (!output.Commit()) {
        Message(outName + ": cannot write: " + SystemReason(errno));
        return kExitOutput;
    }
    return kExitOk;
}

// ---- sample ----

// A smooth, photo-like pattern: diagonal colour gradients, concentric rings and a hard edge.
void SampleRow(int32_t y, int32_t width, int32_t height, int32_t channels, uint8_t* line) {
    // Integer arithmetic throughout, so the same size gives the same image on any machine.
    const int64_t cx = width / 2, cy = height / 2;
    for (int32_t x = 0; x < width; ++x) {
        const int64_t dx = x - cx, dy = y - cy;
        // The squared distance from the centre, scaled so that the width sets the size of the
        // rings. At 640 wide and 320 pixels to the side it is 102400 * 64 / 409601 = 15. The
        // product needs 64 bits for large images.
        const int64_t r2 = (dx * dx + dy * dy) * 64 / (int64_t{width} * width + 1);
        // Rises in steps of 8 from 0 to 120, then drops back to 0 as r2 goes from 15 to 16. That
        // drop is the visible border between two rings.
        const int ring = static_cast<int>((r2 & 15) * 8);
        // Brightens a block in the upper right corner. At 640 x 480 it covers x from 427 and y up
        // to 159.
        const int edge = (x * 3 > width * 2 && y * 3 < height) ? 96 : 0;
        // Runs from 0 at the left to 255 at the right. The max avoids a division by zero for an
        // image one pixel wide, as it does for the height below.
        const int red = static_cast<int>(int64_t{x} * 255 / std::max(1, width - 1));
        const int green = static_cast<int>(int64_t{y} * 255 / std::max(1, height - 1));
        // The mask keeps the sum within a byte: 120 + 96 + 40 is 256 and wraps to 0.
        const int blue = (ring + edge + 40) & 255;
        if (channels == 3) {
            line[3 * x] = static_cast<uint8_t>(red);
            line[3 * x + 1] = static_cast<uint8_t>(green);
            line[3 * x + 2] = static_cast<uint8_t>(blue);
        } else {
            // The weights add up to 4, so the result stays within 0 to 255. Red 100, green 50 and
            // blue 40 give (100 + 50 + 80) / 4 = 57.
            line[x] = static_cast<uint8_t>((red + green + 2 * blue) / 4);
        }
    }
}

// Follows the same order as decode, with the generator in place of the JPEG reader: check the
// arguments, begin the output, create the image, write the rows, commit. No JPEG is involved,
// which makes the result useful as input for encode.
int RunSample(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!SplitArguments(argc, argv, {{"--size", nullptr, true}, {"--grey", "--gray", false}}, &args,
                        &error)) {
        return UsageError(error, kSampleHelp);
    }
    if (args.help) {
        std::printf("%s", kSampleHelp);
        return kExitOk;
    }
    if (args.positional.size() != 1) return UsageError("sample takes one file name", kSampleHelp);
    const std::string& out = args.positional[0];
    const std::string outName = DisplayName(out, true);
    int64_t w = 640, h = 480;
    if (const std::string* v = OptionValue(args, "--size")) {
        // The text is split at the first lower-case x, so "640X480" is refused. In "640x480x2" the
        // second part still contains an x and fails as a number.
        const size_t x = v->find('x');
        if (x == std::string::npos || !ParseNumber(v->substr(0, x), 1, 65535, &w) ||
            !ParseNumber(v->substr(x + 1), 1, 65535, &h)) {
            return UsageError("--size needs WxH with numbers 1..65535, not '" + *v + "'",
                              kSampleHelp);
        }
    }
    // The alias --gray was turned into --grey by SplitArguments, so one lookup covers both.
    const int32_t channels = OptionValue(args, "--grey") != nullptr ? 1 : 3;
    bool isBmp = false;
    if (!OutputKindFor(out, &isBmp)) {
        return Refuse(out + ": unknown output type (use .pgm, .ppm, .pnm, .bmp or -)");
    }
    if (out == "-" && IsTerminal(1)) {
        return Refuse("refusing to write binary image data to a terminal");
    }
    const auto width = static_cast<int32_t>(w);
    const auto height = static_cast<int32_t>(h);
    Output output;
    if (!output.Begin(out)) {
        Message(outName + ": " + output.BeginFailure() + ": " + SystemReason(errno));
        return kExitOutput;
    }
    if (isBmp && !output.seekable) {
        Message(outName + ": BMP output needs a seekable file (its rows are stored bottom-up)");
        return kExitOutput;
    }
    std::FILE* stream = output.Stream();
    OutputImage image;
    ImageError imageError;
    if (stream == nullptr) {
        Message(outName + ": cannot write: " + SystemReason(errno));
        return kExitOutput;
    }
    // The two zeros mean that no resolution is declared.
    if (!CreateOutputImage(stream, isBmp, width, height, channels, 0, 0, &image, &imageError)) {
        Message(outName + ": " + imageError.message);
        return ImageFailureStatus(imageError.failure, false);
    }
    std::vector<uint8_t> line(static_cast<size_t>(width) * channels);
    for (int32_t y = 0; y < height; ++y) {
        SampleRow(y, width, height, channels, line.data());
        if (!WriteImageRow(image, y, line.data(), &imageError)) {
            Message(outName + ": " + imageError.message);
            return kExitOutput;
        }
    }
    // Reached only after all rows were written. The error returns above leave the output
    // uncommitted.
    if (!output.Commit()) {
        Message(outName + ": cannot write: " + SystemReason(errno));
        return kExitOutput;
    }
    return kExitOk;
}

}  // namespace
}  // namespace linejpeg::tool

int main(int argc, char** argv) {
    using namespace linejpeg::tool;
    // A call without a command is an error with status 1, while asking for help prints the same
    // text to standard output with status 0.
    if (argc < 2) return UsageError("no command given", kGeneralHelp);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s", kGeneralHelp);
        return kExitOk;
    }
    if (command == "--version" || command == "-V") {
        std::printf("linejpeg %s\n", LINEJPEG_VERSION_STRING);
        return kExitOk;
    }
    // The program name and the command are cut off, so the commands count their arguments from 0.
    // A --help after the command thus reaches the command's own parser.
    if (command == "info") return RunInfo(argc - 2, argv + 2);
    if (command == "decode") return RunDecode(argc - 2, argv + 2);
    if (command == "encode") return RunEncode(argc - 2, argv + 2);
    if (command == "sample") return RunSample(argc - 2, argv + 2);
    return UsageError("unknown command '" + command + "'", kGeneralHelp);
}
