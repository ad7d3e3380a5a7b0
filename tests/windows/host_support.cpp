/*
 * Runs test cases one after another, tallies their outcomes, and gives them file, directory and
 * image-parsing helpers. RunCase clears two per-case globals, calls the body, and reads back what
 * Fail and Skip left there, so both only make sense while a body is running; Finish then turns the
 * totals into the exit code. Paths go from LongForm through Wide into the wide-character Win32
 * calls, which is how long paths reach the file helpers. ScratchDir creates its directory on first
 * use and shares it until RemoveScratch deletes the tree.
 */
#include "host_support.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace hosttest {
namespace {

int gPassed = 0;
int gFailed = 0;
int gSkipped = 0;
int gCaseFailures = 0;
bool gCaseSkipped = false;
// Empty until ScratchDir has created the directory, and again after RemoveScratch; otherwise ends
// with a backslash.
std::string gScratch;

HANDLE OpenForRead(const std::string& path) {
    return CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Removes dir (ending with '\\') and everything in it, names outside the ANSI code page
// included.
void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((dir + L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // Both entries must be passed over: following "." or ".." would recurse without end or
            // climb out of dir.
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveTree(path + L"\\");
            } else {
                // DeleteFileW refuses read-only files, so the attribute is cleared first.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &entry));
        // The search handle is closed before the directory is removed, since an open one can keep
        // the directory in place.
        FindClose(find);
    }
    std::wstring self = dir;
    if (!self.empty() && self.back() == L'\\') self.pop_back();
    RemoveDirectoryW(self.c_str());
}

}  // namespace

void Fail(const char* file, int line, const std::string& what) {
    ++gCaseFailures;
    std::printf("    %s:%d: %s\n", file, line, what.c_str());
}

void RunCase(const std::string& name, const std::function<void()>& body) {
    gCaseFailures = 0;
    gCaseSkipped = false;
    body();
    // Failures are tested before the skip flag, so a case that both failed and skipped counts as
    // failed.
    if (gCaseFailures > 0) {
        ++gFailed;
        std::printf("[FAIL] %s\n", name.c_str());
    } else if (gCaseSkipped) {
        ++gSkipped;
        std::printf("[SKIP] %s\n", name.c_str());
    } else {
        ++gPassed;
        std::printf("[ OK ] %s\n", name.c_str());
    }
    // Flushed per case so that finished results are not lost in the buffer if a later case
    // crashes.
    std::fflush(stdout);
}

void Skip(const std::string& why) {
    gCaseSkipped = true;
    std::printf("    skipped: %s\n", why.c_str());
}

int Finish() {
    std::printf("%d passed, %d failed, %d skipped\n", gPassed, gFailed, gSkipped);
    std::fflush(stdout);
    return gFailed == 0 ? 0 : 1;
}

std::wstring Wide(const std::string& path) {
    const std::string form = LongForm(path);
    // A length of -1 makes the count include the terminating null, which is popped again below; a
    // failed conversion gives an empty string.
    const int n = MultiByteToWideChar(CP_ACP, 0, form.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, form.c_str(), -1, wide.data(), n);
    wide.pop_back();
    return wide;
}

std::string LongForm(const std::string& path) {
    // MAX_PATH is 260, so paths of 248 characters or more get the prefix; CreateDirectoryW stops
    // at that length, earlier than the file calls. Paths already starting with two backslashes are
    // returned unchanged, which keeps the prefix from being added twice.
    if (path.size() < MAX_PATH - 12 || path.rfind("\\\\", 0) == 0) return path;
    return "\\\\?\\" + path;
}

bool ReadWholeFile(const std::string& path, Bytes* bytes) {
    bytes->clear();
    HANDLE h = OpenForRead(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    uint8_t chunk[65536];
    DWORD got = 0;
    bool ok = true;
    // A successful read of zero bytes means end of file, while a failed read ends the loop with ok
    // false; the bytes gathered so far then stay in the output.
    while ((ok = ReadFile(h, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    CloseHandle(h);
    return ok;
}

bool WriteWholeFile(const std::string& path, const Bytes& bytes) {
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    // CREATE_ALWAYS has already emptied the file, so empty input needs no write. A short write
    // counts as failure.
    const bool ok = bytes.empty() ||
                    (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                     done == bytes.size());
    CloseHandle(h);
    return ok;
}

bool FileExists(const std::string& path) {
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MakeDirectories(const std::string& path) {
    std::string dir = path;
    while (!dir.empty() && dir.back() == '\\') dir.pop_back();
    if (dir.empty()) return false;
    const DWORD attributes = GetFileAttributesW(Wide(dir).c_str());
    // An existing path ends the recursion: success for a directory, failure for a file of that
    // name.
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t cut = dir.find_last_of('\\');
    // Parents are created first. For "C:\a\b" the cut is 4 and "C:\a" is handled by recursion; for
    // "C:\a" the cut is 2, so the bare drive "C:" is never passed on.
    if (cut != std::string::npos && cut > 2 && !MakeDirectories(dir.substr(0, cut))) return false;
    return CreateDirectoryW(Wide(dir).c_str(), nullptr) != 0;
}

std::string ScratchDir() {
    if (!gScratch.empty()) return gScratch;
    char temp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof temp, temp);
    // GetTempPathA returns 0 on failure and the required size when the buffer is too small.
    if (n == 0 || n >= sizeof temp) return "";
    std::string dir = std::string(temp, n) + "linejpeg-host-" +
                      std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) +
                      "\\";
    if (!MakeDirectories(dir)) return "";
    // Stored only after creation succeeded, so a failed call leaves nothing cached and the next
    // one tries again.
    gScratch = dir;
    return gScratch;
}

void RemoveScratch() {
    if (gScratch.empty()) return;
    // The "\\?\" form reaches entries deeper than MAX_PATH too.
    const std::wstring dir = Wide(gScratch);
    RemoveTree(dir.rfind(L"\\\\", 0) == 0 ? dir : L"\\\\?\\" + dir);
    gScratch.clear();
}

std::vector<std::vector<std::string>> ReadManifest(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    Bytes bytes;
    // An unreadable file gives no rows, the same result as an empty one.
    if (!ReadWholeFile(path, &bytes)) return rows;
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            std::vector<std::string> fields;
            size_t f = 0;
            while (true) {
                size_t tab = line.find('\t', f);
                // Empty fields are kept: "a", two tabs and "b" give three fields, the middle one
                // empty.
                fields.push_back(line.substr(f, tab == std::string::npos ? tab : tab - f));
                if (tab == std::string::npos) break;
                f = tab + 1;
            }
            rows.push_back(fields);
        }
        // Without a final newline, end is the text size, so this steps past it and ends the loop.
        start = end + 1;
    }
    return rows;
}

bool ParsePnm(const Bytes& bytes, Image* image) {
    size_t pos = 0;
    auto skipSpace = [&] {
        while (pos < bytes.size()) {
            if (bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
            } else if (bytes[pos] == ' ' || bytes[pos] == '\t' || bytes[pos] == '\r' ||
                       bytes[pos] == '\n') {
                ++pos;
            } else {
                break;
            }
        }
    };
    auto number = [&](int32_t* out) {
        skipSpace();
        int64_t v = 0;
        size_t digits = 0;
        // The bound is checked before each digit, so v reaches at most 9999999 and fits int32_t;
        // further digits stay unread for the next call.
        while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9' && v < 1000000) {
            v = v * 10 + (bytes[pos++] - '0');
            ++digits;
        }
        *out = static_cast<int32_t>(v);
        return digits > 0;
    };
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return false;
    image->channels = bytes[1] == '5' ? 1 : 3;
    pos = 2;
    int32_t maxval = 0;
    if (!number(&image->width) || !number(&image->height) || !number(&maxval)) return false;
    // Only 8-bit samples are accepted, and at least one byte must follow the maxval.
    if (maxval != 255 || pos >= bytes.size()) return false;
    ++pos;  // the single whitespace byte before the samples
    const size_t size = static_cast<size_t>(image->width) * image->height * image->channels;
    // Bytes after the samples are tolerated. A 2 by 2 P5 image with an 11-byte header needs at
    // least 15 bytes. On failure here the dimensions are already overwritten, but the pixels are
    // not.
    if (bytes.size() - pos < size) return false;
    image->pixels.assign(bytes.begin() + static_cast<ptrdiff_t>(pos),
                         bytes.begin() + static_cast<ptrdiff_t>(pos + size));
    return true;
}

}  // namespace hosttest
