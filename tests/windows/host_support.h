// Helpers of the Windows host programs: a minimal check runner that prints one line per
// case and the closing "N passed, N failed" line, whole-file I/O over Win32 (long paths
// included), a scratch directory, manifests and PNM images.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hosttest {

using Bytes = std::vector<uint8_t>;

// Records a failed expectation of the running case (printed with its location).
void Fail(const char* file, int line, const std::string& what);
#define HOST_EXPECT(cond, what)                                    \
    do {                                                           \
        if (!(cond)) ::hosttest::Fail(__FILE__, __LINE__, (what)); \
    } while (0)
#define HOST_EXPECT_EQ(actual, expected, what)                                            \
    do {                                                                                  \
        const long long hostActual_ = static_cast<long long>(actual);                     \
        const long long hostExpected_ = static_cast<long long>(expected);                 \
        if (hostActual_ != hostExpected_)                                                 \
            ::hosttest::Fail(__FILE__, __LINE__,                                          \
                             std::string(what) + ": got " + std::to_string(hostActual_) + \
                                 ", expected " + std::to_string(hostExpected_));          \
    } while (0)

// Runs one case; a case passes when it records no failure.
void RunCase(const std::string& name, const std::function<void()>& body);
// Marks the running case as skipped (it counts neither as passed nor failed).
void Skip(const std::string& why);
// Prints the closing line and returns the process exit code (0 when nothing failed).
int Finish();

// Whole files through the wide-character calls; long paths get the "\\?\" form.
bool ReadWholeFile(const std::string& path, Bytes* bytes);
bool WriteWholeFile(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);
// The "\\?\" form of an absolute path when it is too long for the plain Win32 calls (for
// the wide-character calls only).
std::string LongForm(const std::string& path);
// The UTF-16 form of an ANSI path for the wide-character calls, long paths in the "\\?\"
// form.
std::wstring Wide(const std::string& path);
// Creates the directory and every missing parent.
bool MakeDirectories(const std::string& path);

// A fresh directory under the system's temporary directory (ends with '\'), removed with
// everything in it by RemoveScratch.
std::string ScratchDir();
void RemoveScratch();

// Rows of a tab-separated manifest, the header row first.
std::vector<std::vector<std::string>> ReadManifest(const std::string& path);

struct Image {
    int32_t width = 0, height = 0, channels = 0;  // channels 1 (P5) or 3 (P6)
    Bytes pixels;
};
bool ParsePnm(const Bytes& bytes, Image* image);

}  // namespace hosttest
