// Runs the linejpeg tool as a child process and collects what a user would see.
#pragma once

#include <string>
#include <vector>

#include "support/test_io.h"

namespace linejpeg::test {

struct ToolRun {
    int status = -1;    // exit status; -1 when the tool did not exit normally (crash)
    std::string out;    // standard output
    std::string err;    // standard error
    long maxRssKb = 0;  // peak resident memory of the child
};

// How the child's standard streams are connected.
struct ToolStreams {
    bool stdinPipe = false;  // standard input is a pipe fed with stdinData (not seekable)
    std::string stdinData;
    std::string stdinFile;    // standard input redirected from this file (seekable)
    bool stdoutPipe = false;  // standard output is a pipe (not seekable), collected in out
    long fileSizeLimit = -1;  // RLIMIT_FSIZE of the child in bytes; -1: unchanged
    std::string cwd;          // working directory of the child; empty: the test's
};

// Runs the tool with args; standard error goes to a file (so it is not a terminal), standard
// input is /dev/null unless streams say otherwise.
ToolRun RunTool(const std::vector<std::string>& args, const ToolStreams& streams = {});

// Starts the tool without waiting (standard streams on /dev/null); WaitTool collects it.
int StartTool(const std::vector<std::string>& args);
// Waits for a started tool: its exit status, or -1 with *signal set when a signal ended it.
int WaitTool(int pid, int* signal);

// Runs the tool under `script`, so that its standard error is a terminal; the terminal's
// output lands in out. Returns false when `script` or a pseudo-terminal is unavailable.
bool RunToolOnTerminal(const std::vector<std::string>& args, ToolRun* run);

// A BMP file written by the test itself: 24-bit for RGB, 8-bit with a grey palette for grey.
// topDown stores the top row first (negative height).
Bytes MakeBmp(const Image& image, bool topDown = false, uint32_t pixelsPerMetre = 0);

// Plain (P2/P3) PNM text of an image, maximum value 255, with a comment line.
Bytes MakePlainPnm(const Image& image);

std::string ReadText(const std::string& path);

}  // namespace linejpeg::test
