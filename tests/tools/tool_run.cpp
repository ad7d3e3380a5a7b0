/*
 * Forks and executes the binary at LINEJPEG_TOOL_PATH, captures its output and exit status, and
 * builds BMP and plain PNM inputs in memory. RunTool and RunToolOnTerminal go through Spawn, which
 * connects the three standard streams, feeds and drains any pipes, and waits for the child; they
 * then read the captured files back into a ToolRun. StartTool and WaitTool split launching from
 * waiting, for tests that must act while the tool runs, so a started pid has to be passed to
 * WaitTool once.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace linejpeg::test {
namespace {

// Runs argv with standard output and error into files (or standard output into a pipe
// that is read back) and standard input from /dev/null, a file or a pipe.
int Spawn(const std::vector<std::string>& argv, const std::string& outPath,
          const std::string& errPath, const ToolStreams& streams, std::string* pipedOut,
          long* maxRssKb) {
    // The value -1 marks a pipe that was not asked for; the child's closing loop skips it because
    // it is not above 2.
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    if (streams.stdinPipe && pipe(inPipe) != 0) return -1;
    if (streams.stdoutPipe && pipe(outPipe) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int in = streams.stdinPipe           ? inPipe[0]
                 : streams.stdinFile.empty() ? open("/dev/null", O_RDONLY)
                                             : open(streams.stdinFile.c_str(), O_RDONLY);
        int out = streams.stdoutPipe ? outPipe[1]
                                     : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit rather than exit, so that the child does not flush stdio buffers copied from the
        // test; 127 is the shell's status for a command that could not be run.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The standard streams are duplicates by now. A write end of the input pipe left open in
        // the child would keep it from ever seeing end of file.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
            if (fd > 2) close(fd);
        }
        // Changing directory after the opens lets relative stream paths resolve in the test's own
        // directory.
        if (!streams.cwd.empty() && chdir(streams.cwd.c_str()) != 0) _exit(127);
        if (streams.fileSizeLimit >= 0) {
            struct rlimit limit = {static_cast<rlim_t>(streams.fileSizeLimit),
                                   static_cast<rlim_t>(streams.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    // The writer runs beside the reader so that neither side of a two-pipe run blocks.
    std::thread writer;
    if (streams.stdinPipe) {
        // If the parent kept this read end, the writer could block forever after the tool exits
        // instead of failing with EPIPE.
        close(inPipe[0]);
        writer = std::thread([fd = inPipe[1], &data = streams.stdinData] {
            signal(SIGPIPE, SIG_IGN);  // the tool may stop reading early
            size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = write(fd, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(fd);
        });
    }
    if (streams.stdoutPipe) {
        // read reports end of file only once every write end is closed, this one included.
        close(outPipe[1]);
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(outPipe[0], buffer, sizeof buffer);
            if (n <= 0) break;
            pipedOut->append(buffer, static_cast<size_t>(n));
        }
        close(outPipe[0]);
    }
    if (writer.joinable()) writer.join();
    int wstatus = 0;
    struct rusage usage = {};
    // wait4 gives the resource usage of this one child; ru_maxrss is in kilobytes on Linux.
    if (wait4(pid, &wstatus, 0, &usage) != pid) return -1;
    if (maxRssKb != nullptr) *maxRssKb = usage.ru_maxrss;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

ToolRun RunTool(const std::vector<std::string>& args, const ToolStreams& streams) {
    TempPath out("tool-stdout");
    TempPath err("tool-stderr");
    std::vector<std::string> argv = {LINEJPEG_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run;
    run.status = Spawn(argv, out.path, err.path, streams, &run.out, &run.maxRssKb);
    if (!streams.stdoutPipe) run.out = ReadText(out.path);
    run.err = ReadText(err.path);
    return run;
}

int StartTool(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        std::vector<char*> argv = {const_cast<char*>(LINEJPEG_TOOL_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int WaitTool(int pid, int* signal) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) return -1;
    *signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

bool RunToolOnTerminal(const std::vector<std::string>& args, ToolRun* run) {
    // Needs script(1) and a pseudo-terminal; containers may have neither.
    if (system("script -qec true /dev/null >/dev/null 2>&1") != 0) return false;
    std::string command = "'" LINEJPEG_TOOL_PATH "'";
    // Single quotes keep spaces and shell characters literal, so an argument must not contain a
    // single quote itself.
    for (const std::string& a : args) command += " '" + a + "'";
    TempPath out("script-stdout");
    TempPath err("script-stderr");
    // With -e, script passes on the tool's exit status. Both of the tool's output streams reach
    // the terminal and come back through script's standard output.
    run->status =
        Spawn({"script", "-qefc", command, "/dev/null"}, out.path, err.path, {}, nullptr, nullptr);
    run->out = ReadText(out.path);
    run->err = ReadText(err.path);
    return true;
}

Bytes MakeBmp(const Image& image, bool topDown, uint32_t pixelsPerMetre) {
    const uint32_t bits = image.channels == 3 ? 24 : 8;
    // Rows are rounded up to four bytes: 37 RGB pixels are 888 bits, (888 + 31) / 32 is 28 words,
    // so 112 bytes.
    const uint32_t stride = (image.width * bits + 31) / 32 * 4;
    const uint32_t offset = 54 + (bits == 8 ? 1024 : 0);
    Bytes b(offset + stride * image.height, 0);
    auto put16 = [&](size_t at, uint32_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v);
        put16(at + 2, v >> 16);
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(b.size()));
    put32(10, offset);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(image.width));
    put32(22, topDown ? static_cast<uint32_t>(-image.height) : static_cast<uint32_t>(image.height));
    put16(26, 1);
    put16(28, bits);
    put32(38, pixelsPerMetre);
    put32(42, pixelsPerMetre);
    // Header fields not written above stay zero, which means uncompressed pixels and, at 8 bits, a
    // full palette of 256 entries.
    if (bits == 8) {
        for (uint32_t i = 0; i < 256; ++i) {
            b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<uint8_t>(i);
        }
    }
    for (int32_t y = 0; y < image.height; ++y) {
        const int32_t stored = topDown ? y : image.height - 1 - y;
        uint8_t* row = b.data() + offset + static_cast<size_t>(stored) * stride;
        const uint8_t* src =
            image.pixels.data() + static_cast<size_t>(y) * image.width * image.channels;
        for (int32_t x = 0; x < image.width; ++x) {
            if (bits == 8) {
                row[x] = src[x];
            } else {
                row[3 * x] = src[3 * x + 2];
                row[3 * x + 1] = src[3 * x + 1];
                row[3 * x + 2] = src[3 * x];
            }
        }
    }
    return b;
}

Bytes MakePlainPnm(const Image& image) {
    std::string s = std::string(image.channels == 3 ? "P3" : "P2") + "\n# plain\n" +
                    std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        s += std::to_string(image.pixels[i]);
        // Seventeen samples of up to three digits with their separators take at most 68
        // characters, within the 70 that plain PNM allows in a line.
        s += (i % 17 == 16) ? '\n' : ' ';
    }
    return Bytes(s.begin(), s.end());
}

}  // namespace linejpeg::test
