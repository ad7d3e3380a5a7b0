// The tool's files and streams: inputs (a file or "-", standard input), outputs that replace
// their target only on success, and the library's I/O callbacks over them.
//
// Reading:  OpenInput -> the callbacks of JpegChannel (or a std::FILE*) -> CloseInput
// Writing:  output.Begin(path) -> write through output.fd / output.Stream() / JpegChannel
//           -> output.Commit() on success, output.Abandon() (or the destructor) on failure
//
// An output that is a regular file (or does not exist yet) is written to a temporary file
// beside it, which Commit renames into place: until then the old file is untouched, and a
// failure, SIGINT, SIGTERM or SIGHUP removes the temporary file. A symbolic link is followed:
// its target is replaced and the link stays. Devices, pipes and standard output are written
// directly (they cannot be replaced).
#pragma once

#include <linejpeg/linejpeg.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace linejpeg::tool {

class JpegScanner;

// How a path appears in messages: "-" is "standard input" or "standard output".
std::string DisplayName(const std::string& path, bool output);

// The text of an errno value ("No space left on device").
std::string SystemReason(int error);

struct Input {
    int fd = -1;
    bool isStdin = false;
    bool seekable = false;  // a regular file (or standard input redirected from one)
};

// Opens path ("-": standard input) for reading. Fails with errno set for anything that
// cannot be read as a file, a directory included (EISDIR).
[[nodiscard]] bool OpenInput(const std::string& path, Input* input);
void CloseInput(Input& input);

// A std::FILE* over an open input (standard input itself for "-"); closing it closes the
// input's descriptor. Null with errno set on failure.
std::FILE* InputStream(Input& input);

class Output {
  public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { Abandon(); }

    // Opens the output: "-" is standard output; an existing device or pipe is opened for
    // writing; anything else gets a temporary file beside its (symlink-resolved) target.
    // Fails with errno set.
    [[nodiscard]] bool Begin(const std::string& path);

    // What a failed Begin could not do: "cannot create", or, when the target exists and
    // only the temporary file beside it failed, "cannot create a temporary file in DIR".
    std::string BeginFailure() const;

    // A buffered stream over the output, made on first use (null with errno on failure).
    std::FILE* Stream();

    // Flushes everything, makes the file durable and renames it into place. Fails with
    // errno set (the temporary file is then removed).
    [[nodiscard]] bool Commit();

    // Drops the output: the temporary file is removed; the old target stays as it was.
    void Abandon();

    int fd = -1;
    bool seekable = false;  // BMP rows need a seekable output
    bool isPipe = false;    // a pipe or socket (for messages)

  private:
    bool toStdout_ = false;
    bool replacing_ = false;  // writing a temporary file that Commit renames
    std::string target_;      // the file Commit replaces
    std::string temp_;
    std::string tempFailedIn_;  // the directory where the temporary file could not be made
    int mode_ = 0666;           // permission bits of the file Commit leaves in place
    std::FILE* stream_ = nullptr;
};

// The library's I/O callbacks over one open descriptor, for IffModeCallbacks. The table is
// the first member, so the open callback finds the channel from IFFOpen's source. Reads
// can be copied to a JpegScanner as they pass (tee), so the tool sees exactly the bytes the
// library saw, from a pipe too. The callbacks never close the descriptor: its owner does.
struct JpegChannel {
    IoCallbacks callbacks;  // must stay first: IFFOpen's source points here
    int fd = -1;
    bool seekable = false;
    JpegScanner* tee = nullptr;  // receives every byte read, when set
    int lastErrno = 0;           // the system's reason for the last failed read or write

    JpegChannel(int descriptor, bool canSeek);
    ~JpegChannel();
    JpegChannel(const JpegChannel&) = delete;
    JpegChannel& operator=(const JpegChannel&) = delete;
};

// Reads what is left of an input after the library stopped, into the scanner, until the
// scanner needs no more (or the input ends, or `limit` bytes were read).
void DrainInto(int fd, JpegScanner& scanner, uint64_t limit);

// Whether a descriptor is a terminal (binary data is not written to one).
bool IsTerminal(int fd);

// True when both paths name one existing file (so writing one would destroy the other).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace linejpeg::tool
