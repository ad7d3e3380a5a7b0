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

// Runs the tool with args; standard error goes to a file (so it is not a terminal).
ToolRun RunTool(const std::vector<std::string>& args);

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
