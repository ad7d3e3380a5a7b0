/*
 * Opens the tool's inputs and outputs and carries bytes between open descriptors and the JPEG
 * library's callbacks. Output::Begin picks standard output, writing in place, or a temporary file.
 * For a temporary file it records the name in gTempPath and raises gTempActive, which lets the
 * signal handler delete it, and Commit or Abandon lowers the flag again. That state is
 * process-wide and has room for one temporary file at a time. JpegChannel objects enter themselves
 * in gChannels, where the read, write and seek callbacks look them up by descriptor, so a channel
 * must outlive the library calls that use it.
 */
#include "tool_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "jpeg_scanner.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace linejpeg::tool {
namespace {

#if defined(_WIN32)
using ssize_t = int;
// The count narrows to unsigned here. The only caller, ChannelWrite, passes at most INT32_MAX, so
// nothing is lost.
int WriteFd(int fd, const void* data, size_t n) {
    return _write(fd, data, static_cast<unsigned>(n));
}
int ReadFd(int fd, void* data, size_t n) {
    return _read(fd, data, static_cast<unsigned>(n));
}
int64_t SeekFd(int fd, int64_t offset, int origin) {
    return _lseeki64(fd, offset, origin);
}
int SyncFd(int fd) {
    return _commit(fd);
}
int RemoveFile(const char* path) {
    return _unlink(path);
}
// MoveFileExA reports through GetLastError and leaves errno alone. Commit reads errno after a
// failure, so a fixed value is stored for it.
bool ReplaceFile(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno = EACCES;
    return false;
}
#define LINEJPEG_S_ISFIFO(m) false
#else
ssize_t WriteFd(int fd, const void* data, size_t n) {
    return write(fd, data, n);
}
ssize_t ReadFd(int fd, void* data, size_t n) {
    return read(fd, data, n);
}
int64_t SeekFd(int fd, int64_t offset, int origin) {
    return lseek(fd, static_cast<off_t>(offset), origin);
}
int SyncFd(int fd) {
    return fsync(fd);
}
int RemoveFile(const char* path) {
    return unlink(path);
}
// POSIX rename swaps the name in one step: another process opening the target gets either the
// whole old file or the whole new one.
bool ReplaceFile(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}
#define LINEJPEG_S_ISFIFO(m) (S_ISFIFO(m) || S_ISSOCK(m))
#endif

// The temporary file of the output being written, for the signal handler: a fixed buffer,
// since a handler may only touch plain memory and call async-signal-safe functions.
char gTempPath[4096];
// Set to 1 only once gTempPath holds the full name of a created file, and back to 0 once that file
// is renamed or removed. The handler tests it first, so it never unlinks a stale or half-written
// name.
volatile std::sig_atomic_t gTempActive = 0;

extern "C" void RemoveTempAndDie(int signal) {
    if (gTempActive != 0) (void)RemoveFile(gTempPath);
    // The handler was installed with SA_RESETHAND: this raise terminates with the signal,
    // so the caller sees how the tool ended.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Runs on each Output::Begin, but the static flag makes every call after the first do nothing.
void InstallSignalHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
#if defined(_WIN32)
    std::signal(SIGINT, RemoveTempAndDie);
    std::signal(SIGTERM, RemoveTempAndDie);
#else
    struct sigaction action = {};
    action.sa_handler = RemoveTempAndDie;
    // SA_NODEFER leaves the signal unblocked while its handler runs, so the raise at the handler's
    // end takes effect at once instead of waiting for the handler to return.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(s, &action, nullptr);
    // Past a file-size limit, writes fail with EFBIG, which is reported with the file's
    // name like any other write failure, instead of killing the tool.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// Blocks the signals that remove the temporary file while it is created or renamed, so the
// handler never sees a half-updated state.
class SignalGuard {
  public:
    SignalGuard() {
#if !defined(_WIN32)
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
        // The previous mask is kept so the destructor restores exactly what was there, even if the
        // caller had already blocked one of these signals. A signal that arrives meanwhile stays
        // pending and is delivered once the mask is restored, when gTempActive and the file agree
        // again.
        sigprocmask(SIG_BLOCK, &set, &old_);
#endif
    }
    ~SignalGuard() {
#if !defined(_WIN32)
        sigprocmask(SIG_SETMASK, &old_, nullptr);
#endif
    }

  private:
#if !defined(_WIN32)
    sigset_t old_;
#endif
};

// Both separators count on every platform. "out/a.jpg" gives "out", "/a.jpg" gives "/" rather than
// an empty string, and "a.jpg" gives ".", so the result can always be joined with "/" and a name.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Follows a chain of symbolic links (at most 40, as the system does) to the file they
// name, which need not exist yet.
bool ResolveLinks(const std::string& path, std::string* resolved) {
    std::string current = path;
#if !defined(_WIN32)
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A failed lstat also ends the walk successfully: a name that does not exist yet is a
        // valid output target.
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *resolved = current;
            return true;
        }
        // One byte more than the reported length, so a result that fills the buffer shows that the
        // link may have been cut short. Some links report size 0; those get 256 bytes.
        std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(current.c_str(), link.data(), link.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) >= link.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string next(link.data(), static_cast<size_t>(n));
        // A relative link is read from the directory that holds the link, not from the working
        // directory: "out/link" pointing to "b.jpg" becomes "out/b.jpg".
        current = next.front() == '/' ? next : DirectoryOf(current) + "/" + next;
    }
    errno = ELOOP;
    return false;
#else
    *resolved = current;
    return true;
#endif
}

// Creates a new file `.NAME.XXXXXX` beside target, readable and writable only by the
// owner until Commit gives it its final permissions.
int CreateTempBeside(const std::string& target, std::string* temp) {
    // The temporary file shares the target's directory so that the final rename normally stays
    // within one file system, which rename requires. For "out/a.jpg" the pattern is
    // "out/.a.jpg.linejpeg-XXXXXX".
    const std::string dir = DirectoryOf(target);
    const size_t slash = target.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string pattern = dir + "/." + base + ".linejpeg-XXXXXX";
    if (pattern.size() >= sizeof gTempPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
#if defined(_WIN32)
    // The six X's give way to the process id and an attempt number. _O_EXCL refuses a name already
    // in use, and only that error moves on to the next number; any other ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = pattern.substr(0, pattern.size() - 6) + std::to_string(_getpid()) + "-" +
                           std::to_string(attempt);
        const int fd =
            _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) {
            if (fd >= 0) {
                *temp = name;
                std::memcpy(gTempPath, name.c_str(), name.size() + 1);
            }
            return fd;
        }
    }
    return -1;
#else
    std::memcpy(gTempPath, pattern.c_str(), pattern.size() + 1);
    // mkstemp fills in the X's inside gTempPath itself, so the handler's buffer ends up with the
    // real name without a second copy. Callers must hold a SignalGuard and set gTempActive
    // afterwards.
    const int fd = mkstemp(gTempPath);
    if (fd >= 0) *temp = gTempPath;
    return fd;
#endif
}

// Names under /dev and /proc stand for devices and open descriptors (/dev/stdout,
// /proc/self/fd/1): even when they lead to a regular file, that file is another process's
// open file and must be written, not replaced.
bool IsSystemPath(const std::string& path) {
    return path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
}

// Without a create flag, a path that has vanished since the check fails instead of becoming a new
// file. Truncation applies to regular files only, where a shorter output would otherwise leave old
// bytes at the end.
int OpenInPlace(const std::string& path, bool regular) {
#if defined(_WIN32)
    return _open(path.c_str(), _O_WRONLY | _O_BINARY | (regular ? _O_TRUNC : 0));
#else
    return open(path.c_str(), O_WRONLY | O_CLOEXEC | (regular ? O_TRUNC : 0));
#endif
}

int CurrentUmask() {
#if defined(_WIN32)
    return 0;
#else
    // umask has no read-only form: it returns the old mask only while setting a new one, so the
    // old value is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<int>(mask);
#endif
}

int32_t LINEJPEG_CALL ChannelOpen(const void* source, int32_t /*flags*/, int32_t /*perm*/) {
    // The descriptor is already open; the channel itself is the "file" number's owner.
    const auto* channel = static_cast<const JpegChannel*>(source);
    return channel->fd;
}

// The callbacks receive only the file number: the channel is found by its descriptor.
JpegChannel* gChannels[4] = {};

// The match is by descriptor, so two live channels cannot be told apart if they share one. The
// result is null for a number no channel has registered, and the callbacks turn that into -1.
JpegChannel* ChannelOf(int32_t fd) {
    for (JpegChannel* c : gChannels) {
        if (c != nullptr && c->fd == fd) return c;
    }
    return nullptr;
}

int32_t LINEJPEG_CALL ChannelClose(int32_t /*file*/) {
    return 0;
}

// Returns the bytes of one successful read, which may be fewer than count, as happens with pipes.
// 0 means the end of input, and -1 a bad argument or a failure whose errno is left in lastErrno.
int32_t LINEJPEG_CALL ChannelRead(int32_t file, void* buffer, int32_t count) {
    JpegChannel* channel = ChannelOf(file);
    if (channel == nullptr || count <= 0) return -1;
    for (;;) {
        const ssize_t n = ReadFd(file, buffer, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            channel->lastErrno = errno;
            return -1;
        }
        if (n > 0 && channel->tee != nullptr) {
            channel->tee->Feed(static_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
        }
        return static_cast<int32_t>(n);
    }
}

// Keeps writing until count bytes are out, since one system write may take only some of them. On
// failure it returns what was written so far: if 5000 of 8192 bytes went out before the error, the
// result is 5000 and lastErrno holds the reason.
int32_t LINEJPEG_CALL ChannelWrite(int32_t file, const void* buffer, int32_t count) {
    JpegChannel* channel = ChannelOf(file);
    if (channel == nullptr || count < 0) return -1;
    const auto* p = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = WriteFd(file, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is recorded as a full device, and the
            // loop ends instead of spinning.
            channel->lastErrno = n < 0 ? errno : ENOSPC;
            return done;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t LINEJPEG_CALL ChannelSeek(int32_t file, int32_t offset, int32_t origin) {
    JpegChannel* channel = ChannelOf(file);
    if (channel == nullptr || !channel->seekable) return -1;
    const int64_t at = SeekFd(file, offset, origin);
    // The callback's result is 32 bits wide, so a position above INT32_MAX cannot be returned.
    if (at < 0 || at > INT32_MAX) return -1;
    if (channel->tee != nullptr) channel->tee = nullptr;  // the bytes no longer run in order
    return static_cast<int32_t>(at);
}

}  // namespace

std::string DisplayName(const std::string& path, bool output) {
    if (path == "-") return output ? "standard output" : "standard input";
    return path;
}

std::string SystemReason(int error) {
    return std::strerror(error);
}

bool OpenInput(const std::string& path, Input* input) {
    if (path == "-") {
        input->fd = 0;
        input->isStdin = true;
#if defined(_WIN32)
        _setmode(0, _O_BINARY);
#endif
    } else {
#if defined(_WIN32)
        input->fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
        input->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
        if (input->fd < 0) return false;
    }
    struct stat st;
    if (fstat(input->fd, &st) != 0) {
        // Closing may change errno, so the reason for the failure is saved across it.
        const int saved = errno;
        CloseInput(*input);
        errno = saved;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        CloseInput(*input);
        errno = EISDIR;
        return false;
    }
    // Asking for the current position moves nothing. Pipes, terminals and other devices count as
    // not seekable, whatever lseek says about them.
    input->seekable = S_ISREG(st.st_mode) && SeekFd(input->fd, 0, SEEK_CUR) >= 0;
    return true;
}

// Standard input is never closed here. Setting fd to -1 makes a second call harmless, as does a
// call after InputStream has handed the descriptor to a stream.
void CloseInput(Input& input) {
    if (input.fd >= 0 && !input.isStdin) {
#if defined(_WIN32)
        _close(input.fd);
#else
        close(input.fd);
#endif
    }
    input.fd = -1;
}

std::FILE* InputStream(Input& input) {
    if (input.isStdin) return stdin;
#if defined(_WIN32)
    std::FILE* f = _fdopen(input.fd, "rb");
#else
    std::FILE* f = fdopen(input.fd, "rb");
#endif
    if (f != nullptr) input.fd = -1;  // the stream owns the descriptor now
    return f;
}

bool Output::Begin(const std::string& path) {
    InstallSignalHandlers();
    if (path == "-") {
        toStdout_ = true;
        fd = 1;
#if defined(_WIN32)
        _setmode(1, _O_BINARY);
#endif
    } else {
        struct stat st;
        // stat follows links, so a link whose target is missing counts as not existing and goes on
        // to ResolveLinks, which finds the name to create.
        const bool exists = stat(path.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (exists && (!S_ISREG(st.st_mode) || IsSystemPath(path))) {
            // A device, a named pipe, or a descriptor's name such as /dev/stdout: written in
            // place, as it cannot be replaced by renaming.
            fd = OpenInPlace(path, S_ISREG(st.st_mode));
            if (fd < 0) return false;
        } else {
            if (!ResolveLinks(path, &target_)) return false;
            // A replaced file keeps its permission bits; a new one gets what a plain create would
            // give, for example 0666 with umask 022 gives 0644. Commit applies them.
            mode_ = exists ? static_cast<int>(st.st_mode & 07777) : (0666 & ~CurrentUmask());
            // Held until gTempActive is set, so no signal can arrive between the file's creation
            // and the moment the handler knows of it.
            SignalGuard guard;
            fd = CreateTempBeside(target_, &temp_);
            if (fd < 0) {
                const int saved = errno;
                // An existing file that the user may write, in a directory they may not:
                // say that the temporary file is the problem, not the file itself.
                if (exists) tempFailedIn_ = DirectoryOf(target_);
                errno = saved;
                return false;
            }
            replacing_ = true;
            gTempActive = 1;
        }
    }
    // The open descriptor is asked, not the path, so one check serves standard output, in-place
    // files and temporary files alike. If fstat fails, both flags stay false.
    struct stat st;
    if (fstat(fd, &st) == 0) {
        isPipe = LINEJPEG_S_ISFIFO(st.st_mode);
        seekable = !isPipe && SeekFd(fd, 0, SEEK_CUR) >= 0;
    }
    return true;
}

std::string Output::BeginFailure() const {
    if (tempFailedIn_.empty()) return "cannot create";
    return "cannot create a temporary file in " + tempFailedIn_ +
           " (outputs are renamed into place when complete)";
}

// Once fdopen succeeds the stream owns fd, and Commit and Abandon then close through the stream
// only. If it fails, stream_ stays null and they close fd directly.
std::FILE* Output::Stream() {
    if (stream_ != nullptr) return stream_;
    if (toStdout_) {
        stream_ = stdout;
    } else {
#if defined(_WIN32)
        stream_ = _fdopen(fd, "wb");
#else
        stream_ = fdopen(fd, "wb");
#endif
    }
    return stream_;
}

bool Output::Commit() {
    bool ok = true;
    int error = 0;
    // Keeps the first failure's errno. Later steps still run to release the descriptor, and their
    // own errors do not hide the original cause.
    auto note = [&](bool good) {
        if (!good && ok) {
            ok = false;
            error = errno;
        }
    };
    if (stream_ != nullptr) note(std::fflush(stream_) == 0 && std::ferror(stream_) == 0);
    // Comes after the flush, because fsync covers only data already handed to the system, and
    // before the rename, so that the new name is not given to contents that have yet to reach the
    // disk.
    if (replacing_) note(SyncFd(fd) == 0);
    if (!toStdout_) {
        if (stream_ != nullptr) {
            note(std::fclose(stream_) == 0);
        } else {
#if defined(_WIN32)
            note(_close(fd) == 0);
#else
            note(close(fd) == 0);
#endif
        }
    }
    stream_ = nullptr;
    fd = -1;
    if (replacing_) {
        SignalGuard guard;
#if !defined(_WIN32)
        // The temporary file was created for its owner alone; its final permissions are set before
        // the rename, so the target never appears under its own name with the narrower ones.
        if (ok) note(chmod(temp_.c_str(), static_cast<mode_t>(mode_)) == 0);
#endif
        if (ok) note(ReplaceFile(temp_, target_));
        if (!ok) (void)RemoveFile(temp_.c_str());
        gTempActive = 0;
        // With the flag cleared, the stream null and fd at -1, the Abandon call in the destructor
        // finds nothing left to undo.
        replacing_ = false;
    }
    if (!ok) errno = error;
    return ok;
}

// Closes by whichever owner holds the descriptor: the stream if there is one, else fd itself.
// Standard output is flushed but left open. Calling it twice, or after Commit, does nothing.
void Output::Abandon() {
    if (stream_ != nullptr && stream_ != stdout) {
        std::fclose(stream_);
    } else if (stream_ == nullptr && fd >= 0 && !toStdout_) {
#if defined(_WIN32)
        _close(fd);
#else
        close(fd);
#endif
    } else if (stream_ == stdout) {
        std::fflush(stdout);
    }
    stream_ = nullptr;
    fd = -1;
    if (replacing_) {
        SignalGuard guard;
        (void)RemoveFile(temp_.c_str());
        gTempActive = 0;
        replacing_ = false;
    }
}

// Takes the first slot that is free or already holds the same descriptor, so a new channel there
// replaces the older one. Without seeking, the callback table carries a null seek entry.
JpegChannel::JpegChannel(int descriptor, bool canSeek)
    : callbacks{ChannelOpen, ChannelClose, ChannelRead, ChannelWrite,
                canSeek ? ChannelSeek : nullptr},
      fd(descriptor),
      seekable(canSeek) {
    for (JpegChannel*& c : gChannels) {
        if (c == nullptr || c->fd == descriptor) {
            c = this;
            return;
        }
    }
}

JpegChannel::~JpegChannel() {
    for (JpegChannel*& c : gChannels) {
        // Only a slot that still points to this object is cleared, so a newer channel that took it
        // over stays registered.
        if (c == this) c = nullptr;
    }
}

void DrainInto(int fd, JpegScanner& scanner, uint64_t limit) {
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t total = 0;
    // The limit is tested between reads, so the total can pass it by less than one buffer: with a
    // limit of 100000, full reads of 65536 stop at 131072.
    while (scanner.WantsMore() && total < limit) {
        const ssize_t n = ReadFd(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop just as the end of input does, and the scanner is still told
        // to finish.
        if (n <= 0) break;
        scanner.Feed(buffer.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    scanner.Finish();
}

bool IsTerminal(int fd) {
#if defined(_WIN32)
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

bool SameFile(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    return a == b;
#else
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    // Inode numbers are unique only within one device, so both must match. This also recognises
    // hard links and different spellings of one path.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

}  // namespace linejpeg::tool
