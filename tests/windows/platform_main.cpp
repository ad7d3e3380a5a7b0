// Checks of the Win32 platform layer itself, linked from the static library: the flag
// mapping of FileOpen on short and long paths, the file functions' byte counts, the heaps
// and their test hooks, and the delete-on-close temporary files with 64-bit offsets.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "platform/platform.h"

using namespace hosttest;
namespace platform = linejpeg::platform;

namespace {

int64_t SizeOf(const std::string& path) {
    Bytes bytes;
    if (!ReadWholeFile(path, &bytes)) return -1;
    return static_cast<int64_t>(bytes.size());
}

// Files named like the backing stores in the temporary directory.
int CountTempStores(std::string* lastName = nullptr) {
    char dir[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir) return -1;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((std::string(dir, n) + "linejpeg-*.tmp").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    do {
        ++count;
        if (lastName != nullptr) *lastName = std::string(dir, n) + entry.cFileName;
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return count;
}

void FileFlagsMapping(const std::string& path, const std::string& label) {
    HOST_EXPECT(MakeDirectories(path.substr(0, path.rfind('\\'))), label + " directory");
    HOST_EXPECT_EQ(platform::FileOpen(path.c_str(), 0), -1, label + " read of a missing file");
    HOST_EXPECT_EQ(platform::FileOpen(path.c_str(), 2), -1,
                   label + " read-write of a missing file");
    HOST_EXPECT(!FileExists(path), label + " a refused open created the file");

    int32_t f = platform::FileOpen(path.c_str(), 0x8302);
    HOST_EXPECT(f >= 0, label + " create");
    HOST_EXPECT_EQ(platform::FileWrite(f, "hello", 5), 5, label + " write");
    HOST_EXPECT_EQ(platform::FileWrite(f, "", 0), 0, label + " empty write");
    HOST_EXPECT_EQ(platform::FileSeek(f, 0, 2), 5, label + " seek to the end");
    HOST_EXPECT_EQ(platform::FileSeek(f, 1, 0), 1, label + " seek from the start");
    char got[8] = {};
    HOST_EXPECT_EQ(platform::FileRead(f, got, 8), 4, label + " read the rest");
    HOST_EXPECT(std::memcmp(got, "ello", 4) == 0, label + " bytes read");
    HOST_EXPECT_EQ(platform::FileSeek(f, 2, 0), 2, label + " seek back");
    HOST_EXPECT_EQ(platform::FileWrite(f, "", 0), 0, label + " empty write mid-file");
    HOST_EXPECT_EQ(platform::FileClose(f), 0, label + " close");
    // A write of nothing leaves the file as it was (no truncation at the position).
    HOST_EXPECT_EQ(SizeOf(path), 5, label + " size after the empty writes");

    f = platform::FileOpen(path.c_str(), 0x8000);
    HOST_EXPECT(f >= 0, label + " open for reading");
    HOST_EXPECT_EQ(platform::FileWrite(f, "x", 1), -1, label + " write on a read-only open");
    HOST_EXPECT_EQ(platform::FileRead(f, got, 8), 5, label + " read");
    HOST_EXPECT_EQ(platform::FileRead(f, got, 8), 0, label + " read at the end");
    HOST_EXPECT_EQ(platform::FileClose(f), 0, label + " close");

    f = platform::FileOpen(path.c_str(), 2);  // read-write, no create: keeps the contents
    HOST_EXPECT(f >= 0, label + " open read-write");
    HOST_EXPECT_EQ(platform::FileClose(f), 0, label + " close");
    HOST_EXPECT_EQ(SizeOf(path), 5, label + " size after read-write open");

    f = platform::FileOpen(path.c_str(), 0x102);  // create truncates
    HOST_EXPECT(f >= 0, label + " reopen with create");
    HOST_EXPECT_EQ(platform::FileClose(f), 0, label + " close");
    HOST_EXPECT_EQ(SizeOf(path), 0, label + " size after create");
}

void FileFlags() {
    const std::string dir = ScratchDir();
    HOST_EXPECT(!dir.empty(), "no scratch directory");
    FileFlagsMapping(dir + "short.bin", "short path");
    std::string longPath = dir;
    while (longPath.size() < 180) longPath += std::string(50, 'p') + "\\";
    FileFlagsMapping(longPath + "long.bin", "long path");
    HOST_EXPECT_EQ(platform::FileOpen(nullptr, 0), -1, "null name");
}

void Heaps() {
    HOST_EXPECT(platform::ProcessHeapAlloc(0) == nullptr, "process heap, 0 bytes");
    HOST_EXPECT(platform::RuntimeAlloc(0) == nullptr, "runtime heap, 0 bytes");
    HOST_EXPECT(platform::ProcessHeapAlloc(uint64_t{1} << 40) == nullptr, "process heap, 1 TiB");
    // Half the address space and more is refused before the heap is asked (4 GiB on a
    // 32-bit process is both).
    HOST_EXPECT(platform::RuntimeAlloc(uint64_t{SIZE_MAX} / 2 + 1) == nullptr,
                "runtime heap, half the address space");
    HOST_EXPECT(platform::RuntimeAlloc(UINT64_MAX) == nullptr, "runtime heap, 2^64 - 1 bytes");
    platform::SetHeapFailure(2, 1);
    const int64_t live = platform::GetHeapStats().liveBlocks;
    void* a = platform::RuntimeAlloc(64);  // outside the mask: neither counted nor failed
    void* b = platform::ProcessHeapAlloc(64);
    void* c = platform::ProcessHeapAlloc(64);  // the second process-heap request fails
    HOST_EXPECT(a != nullptr && b != nullptr && c == nullptr, "failure of the second request");
    HOST_EXPECT_EQ(platform::GetHeapStats().requests, 2, "requests counted");
    HOST_EXPECT_EQ(platform::GetHeapStats().liveBlocks, live + 2, "live blocks");
    std::memset(b, 0xAB, 64);
    platform::ProcessHeapFree(b);
    platform::RuntimeFree(a);
    platform::ProcessHeapFree(nullptr);
    platform::RuntimeFree(nullptr);
    HOST_EXPECT_EQ(platform::GetHeapStats().liveBlocks, live, "live blocks after freeing");
    platform::SetHeapFailure(0);
}

void TempFiles() {
    const int before = CountTempStores();
    const int64_t a = platform::TempFileCreate();
    const int64_t b = platform::TempFileCreate();
    HOST_EXPECT(a >= 0 && b >= 0 && a != b, "two stores at once");
    std::string name;
    HOST_EXPECT_EQ(CountTempStores(&name), before + 2, "stores while open");
    // 32 random hex digits between "linejpeg-" and ".tmp".
    const std::string base = name.substr(name.rfind('\\') + 1);
    HOST_EXPECT_EQ(base.size(), 9 + 32 + 4, "name " + base);
    // Nobody else may open the file while the store has it.
    HANDLE other = CreateFileA(name.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    HOST_EXPECT(other == INVALID_HANDLE_VALUE, "a store opened by name");
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

    // Offsets beyond 4 GiB reach the file (it stays sparse on the host's file system).
    const uint64_t distant = (uint64_t{5} << 30) + 3;
    HOST_EXPECT(platform::TempFileWrite(a, "abcdef", 0, 6), "write at 0");
    HOST_EXPECT(platform::TempFileWrite(a, "xyz", distant, 3), "write beyond 4 GiB");
    HOST_EXPECT(platform::TempFileWrite(b, "other", 0, 5), "write to the second store");
    char got[8] = {};
    HOST_EXPECT(platform::TempFileRead(a, got, distant, 3) && std::memcmp(got, "xyz", 3) == 0,
                "read beyond 4 GiB");
    HOST_EXPECT(platform::TempFileRead(a, got, 2, 4) && std::memcmp(got, "cdef", 4) == 0,
                "read at 2");
    HOST_EXPECT(!platform::TempFileRead(a, got, distant + 1, 4), "read past the end");
    HOST_EXPECT(platform::TempFileRead(b, got, 0, 5) && std::memcmp(got, "other", 5) == 0,
                "second store is its own");

    platform::SetTempFileFailure(2);
    HOST_EXPECT(platform::TempFileWrite(a, "q", 0, 1), "first operation before the failure");
    HOST_EXPECT(!platform::TempFileWrite(a, "q", 0, 1), "injected write failure");
    HOST_EXPECT(!platform::TempFileRead(a, got, 0, 1), "injected read failure");
    HOST_EXPECT_EQ(platform::TempFileCreate(), -1, "injected create failure");
    platform::SetTempFileFailure(0);

    platform::TempFileClose(a);
    platform::TempFileClose(b);
    platform::TempFileClose(-1);
    HOST_EXPECT_EQ(CountTempStores(), before, "stores removed on close");
}

// Backing stores named in the wide form of dir (which ends with '\\').
std::vector<std::wstring> StoresIn(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((dir + L"linejpeg-*.tmp").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        names.emplace_back(entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

// %TEMP% outside the ANSI code page, and long enough that the store's full path passes
// MAX_PATH (the system's temporary directory itself is at most MAX_PATH - 2 characters
// with its closing backslash): the store is still created there, under its usual name.
void TempFilesInAnyTempDirectory() {
    const std::string scratch = ScratchDir();
    HOST_EXPECT(!scratch.empty(), "no scratch directory");
    wchar_t oldTemp[32768], oldTmp[32768];
    const DWORD hadTemp = GetEnvironmentVariableW(L"TEMP", oldTemp, 32768);
    const DWORD hadTmp = GetEnvironmentVariableW(L"TMP", oldTmp, 32768);
    struct Case {
        const wchar_t* leaf;
        size_t length;  // of the directory with its closing backslash (0: as it comes)
    };
    for (const Case& c : {Case{L"temp \u0101\u0142\u0151", 0}, Case{L"long", 216},
                          Case{L"long \u0101", MAX_PATH - 2}}) {
        std::wstring dir = Wide(scratch) + c.leaf + L"\\";
        // Padding components of 1..40 characters, none empty, up to exactly c.length.
        while (dir.size() + 2 <= c.length) {
            size_t n = std::min<size_t>(40, c.length - dir.size() - 1);
            if (c.length - dir.size() - (n + 1) == 1) --n;
            dir += std::wstring(n, L't') + L"\\";
        }
        const std::string label = "temp directory of " + std::to_string(dir.size()) + " characters";
        // Created in the "\\?\" form, which takes any length; the environment gets the
        // plain form, which GetTempPathW hands back as it stands.
        const std::wstring longDir = L"\\\\?\\" + dir;
        for (size_t at = dir.find(L'\\', 3); at != std::wstring::npos;
             at = dir.find(L'\\', at + 1)) {
            CreateDirectoryW(longDir.substr(0, at + 4).c_str(), nullptr);
        }
        SetEnvironmentVariableW(L"TEMP", dir.c_str());
        SetEnvironmentVariableW(L"TMP", dir.c_str());
        const int64_t store = platform::TempFileCreate();
        HOST_EXPECT(store >= 0, label + ": no store");
        const std::vector<std::wstring> names = StoresIn(longDir);
        HOST_EXPECT_EQ(names.size(), store >= 0 ? 1 : 0, label + ": stores in the directory");
        if (!names.empty()) HOST_EXPECT_EQ(names[0].size(), 9 + 32 + 4, label + ": name length");
        char got[4] = {};
        HOST_EXPECT(platform::TempFileWrite(store, "abc", 7, 3) &&
                        platform::TempFileRead(store, got, 7, 3) && std::memcmp(got, "abc", 3) == 0,
                    label + ": write and read back");
        platform::TempFileClose(store);
        HOST_EXPECT(StoresIn(longDir).empty(), label + ": store left after close");
    }
    SetEnvironmentVariableW(L"TEMP", hadTemp > 0 ? oldTemp : nullptr);
    SetEnvironmentVariableW(L"TMP", hadTmp > 0 ? oldTmp : nullptr);
}

}  // namespace

int main() {
    // A temporary directory of this program's own, so that the stores counted are its own
    // and not those of tests running at the same time.
    const std::string temp = ScratchDir() + "temp\\";
    if (!MakeDirectories(temp) || !SetEnvironmentVariableA("TEMP", temp.c_str()) ||
        !SetEnvironmentVariableA("TMP", temp.c_str())) {
        std::printf("cannot set up a temporary directory\n");
        return 1;
    }
    RunCase("FileOpenMapsFlagsOnShortAndLongPaths", FileFlags);
    RunCase("HeapsAndTheirTestHooks", Heaps);
    RunCase("TempFilesAreExclusiveAndDeletedOnClose", TempFiles);
    RunCase("TempFilesInLongAndNonAnsiTempDirectories", TempFilesInAnyTempDirectory);
    RemoveScratch();
    return Finish();
}
