// Win32 implementation of the platform layer: the process heap for the per-handle records,
// the C runtime heap for the memory manager, the KERNEL32 HFILE functions (OpenFile, _lread,
// _lwrite, _lclose, _llseek) for the default callbacks (with CreateFileW for paths they
// cannot name exactly), and delete-on-close files in the temporary directory for backing
// stores.
#include <windows.h>
// ntsecapi.h needs the types of windows.h first.
#include <ntsecapi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/fault_injection.h"
#include "platform/platform.h"

namespace linejpeg::platform {
namespace {

// Heap requests above this are refused outright: on a 32-bit process no such block can
// exist, and the limit keeps size arithmetic in the callers far from wrapping.
constexpr uint64_t kMaxBlock = SIZE_MAX / 2;

// OFSTRUCT keeps the full path in 128 characters including the terminator; OpenFile
// cannot open a file whose full path needs more.
constexpr DWORD kOpenFilePathLimit = OFS_MAXPATHNAME;

// Paths at least this long need the "\\?\" form, which only the wide-character calls take.
constexpr size_t kPlainPathLimit = MAX_PATH;

// The code page of the ANSI file functions (the process's ANSI or OEM page).
UINT FileCodePage() {
    return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

// Converts between the file functions' code page and UTF-16 into a block of the runtime
// heap (free with free()). Null when the text cannot be converted exactly.
wchar_t* WideOf(const char* text) {
    const int need =
        MultiByteToWideChar(FileCodePage(), MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (need <= 0) return nullptr;
    auto* wide = static_cast<wchar_t*>(malloc(static_cast<size_t>(need) * sizeof(wchar_t)));
    if (wide == nullptr) return nullptr;
    if (MultiByteToWideChar(FileCodePage(), MB_ERR_INVALID_CHARS, text, -1, wide, need) != need) {
        free(wide);
        return nullptr;
    }
    return wide;
}

// The narrow form of text in the file functions' code page, or null unless it converts
// back to exactly text. Best-fit characters are refused (without WC_NO_BEST_FIT_CHARS a
// name with "ā" would become "a" and name another file); the code page's default
// character marks what has no exact equivalent, and the round trip catches the rest.
char* NarrowOf(const wchar_t* text) {
    const UINT page = FileCodePage();
    // UTF-8 takes neither the flag nor the default-character query, and loses nothing.
    const DWORD flags = page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL lossy = FALSE;
    BOOL* lossyOut = page == CP_UTF8 ? nullptr : &lossy;
    const int need = WideCharToMultiByte(page, flags, text, -1, nullptr, 0, nullptr, lossyOut);
    if (need <= 0 || lossy) return nullptr;
    auto* narrow = static_cast<char*>(malloc(static_cast<size_t>(need)));
    if (narrow == nullptr) return nullptr;
    wchar_t* back = nullptr;
    if (WideCharToMultiByte(page, flags, text, -1, narrow, need, nullptr, lossyOut) != need ||
        lossy || (back = WideOf(narrow)) == nullptr || wcscmp(back, text) != 0) {
        free(back);
        free(narrow);
        return nullptr;
    }
    free(back);
    return narrow;
}

// The full path of a UTF-16 name, in the "\\?\" form when it is MAX_PATH characters or
// longer ("\\?\C:\..." for a drive path, "\\?\UNC\server\share\..." for a network path).
// The wide call is used because the ANSI one stops at MAX_PATH. Null when the name cannot
// be resolved. Free with free().
wchar_t* FullPathOfWide(const wchar_t* wide) {
    const DWORD need = GetFullPathNameW(wide, 0, nullptr, nullptr);
    // Room for the longest prefix ("\\?\UNC" less the one backslash it replaces).
    constexpr DWORD kPrefixRoom = 7;
    wchar_t* path = need == 0 || need > 32767
                        ? nullptr
                        : static_cast<wchar_t*>(malloc((need + kPrefixRoom) * sizeof(wchar_t)));
    if (path == nullptr) return nullptr;
    wchar_t* full = path + kPrefixRoom;
    const DWORD got = GetFullPathNameW(wide, need, full, nullptr);
    if (got == 0 || got >= need) {
        free(path);
        return nullptr;
    }
    const bool extended =
        full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'?' || full[2] == L'.');
    if (got < kPlainPathLimit || extended) {
        memmove(path, full, (got + 1) * sizeof(wchar_t));
        return path;
    }
    const bool unc = full[0] == L'\\' && full[1] == L'\\';
    const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    const size_t prefixLen = wcslen(prefix);
    const wchar_t* rest = unc ? full + 1 : full;  // "\\server" keeps one backslash
    const size_t restLen = wcslen(rest);
    memmove(path + prefixLen, rest, (restLen + 1) * sizeof(wchar_t));
    memcpy(path, prefix, prefixLen * sizeof(wchar_t));
    return path;
}

// The same for a name in the file functions' code page.
wchar_t* FullPathOf(const char* name) {
    wchar_t* wide = WideOf(name);
    if (wide == nullptr) return nullptr;
    wchar_t* full = FullPathOfWide(wide);
    free(wide);
    return full;
}

// Opens with the same access, sharing and create/truncate rules as OpenFile with
// OF_READ / OF_READWRITE (+ OF_CREATE) and hands back the handle as an HFILE, so that the
// same _lread/_lwrite/_llseek/_lclose calls serve it.
int32_t OpenWithCreateFile(const wchar_t* full, bool readWrite, bool create) {
    const DWORD access = readWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    const DWORD disposition = create ? CREATE_ALWAYS : OPEN_EXISTING;
    // OpenFile's default (compatibility) sharing lets others read and write.
    HANDLE h = CreateFileW(full, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // An HFILE is the handle value itself; kernel handles fit in 32 bits on every Windows.
    const intptr_t value = reinterpret_cast<intptr_t>(h);
    if (value < 0 || value > INT32_MAX) {
        CloseHandle(h);
        return -1;
    }
    return static_cast<int32_t>(value);
}

void* ObtainBlock(HeapKind kind, uint64_t bytes) {
    if (bytes == 0 || bytes > kMaxBlock) return nullptr;
    if (HeapRequestFails(kind)) return nullptr;
    void* block = kind == kProcessHeap ? HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(bytes))
                                       : malloc(static_cast<size_t>(bytes));
    if (block != nullptr) NoteBlockObtained();
    return block;
}

HANDLE TempHandle(int64_t file) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
}

// Fills out with bytes no other process can predict: the system's random generator
// (RtlGenRandom, in ADVAPI32), and, should it fail, a mix of the high-resolution counter,
// process and thread ids and a per-process sequence number (the exclusive creation still
// protects the file then).
void RandomBytes(uint8_t* out, ULONG count) {
    if (RtlGenRandom(out, count)) return;
    static uint64_t sequence = 0;
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t x = static_cast<uint64_t>(counter.QuadPart) ^
                 (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                 (static_cast<uint64_t>(GetCurrentThreadId()) << 16) ^ ++sequence;
    for (ULONG i = 0; i < count; ++i) {
        // splitmix64 step: spreads every input bit over the output bytes
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
}

}  // namespace

void* ProcessHeapAlloc(uint64_t bytes) {
    return ObtainBlock(kProcessHeap, bytes);
}

void ProcessHeapFree(void* block) {
    if (block == nullptr) return;
    NoteBlockReleased();
    HeapFree(GetProcessHeap(), 0, block);
}

void* RuntimeAlloc(uint64_t bytes) {
    return ObtainBlock(kRuntimeHeap, bytes);
}

void RuntimeFree(void* block) {
    if (block == nullptr) return;
    NoteBlockReleased();
    free(block);
}

int32_t FileOpen(const char* name, int32_t flags) {
    if (name == nullptr || name[0] == '\0') return -1;
    const bool readWrite = (flags & 2) != 0;
    const bool create = (flags & 0x100) != 0;
    // OpenFile is given the full path: a bare file name would otherwise be searched for in
    // the Windows and system directories and along PATH, and a read could open a file the
    // host never named. It takes the path in the ANSI code page; when that form is not
    // exact (a current directory named with characters outside the page) or too long, the
    // wide call opens the file under the very name the system resolved.
    wchar_t* full = FullPathOf(name);
    if (full == nullptr) return -1;
    char* narrow = NarrowOf(full);
    int32_t result;
    if (narrow != nullptr && strlen(narrow) < kOpenFilePathLimit) {
        OFSTRUCT scratch;
        memset(&scratch, 0, sizeof scratch);
        UINT style = readWrite ? OF_READWRITE : OF_READ;
        if (create) style |= OF_CREATE;
        HFILE h = OpenFile(narrow, &scratch, style);
        result = h == HFILE_ERROR ? -1 : static_cast<int32_t>(h);
    } else {
        // OpenFile cannot hold this path; a file name must not fail for its length or for
        // the characters of the directories above it.
        result = OpenWithCreateFile(full, readWrite, create);
    }
    free(narrow);
    free(full);
    return result;
}

int32_t FileClose(int32_t file) {
    return _lclose(static_cast<HFILE>(file)) == HFILE_ERROR ? -1 : 0;
}

int32_t FileRead(int32_t file, void* buffer, int32_t count) {
    if (count < 0) return -1;
    if (count == 0) return 0;
    UINT n = _lread(static_cast<HFILE>(file), buffer, static_cast<UINT>(count));
    if (n == static_cast<UINT>(HFILE_ERROR) || n > static_cast<UINT>(count)) return -1;
    return static_cast<int32_t>(n);
}

int32_t FileWrite(int32_t file, const void* buffer, int32_t count) {
    if (count < 0) return -1;
    // _lwrite with a count of 0 truncates the file at the current position; a write of
    // nothing must not change the file.
    if (count == 0) return 0;
    UINT n =
        _lwrite(static_cast<HFILE>(file), static_cast<LPCCH>(buffer), static_cast<UINT>(count));
    if (n == static_cast<UINT>(HFILE_ERROR) || n > static_cast<UINT>(count)) return -1;
    return static_cast<int32_t>(n);
}

int32_t FileSeek(int32_t file, int32_t offset, int32_t origin) {
    const int method = origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : FILE_BEGIN;
    LONG pos = _llseek(static_cast<HFILE>(file), offset, method);
    return pos < 0 ? -1 : static_cast<int32_t>(pos);
}

int64_t TempFileCreate() {
    if (TempFileOperationFails()) return -1;
    // The directory through the wide call: %TEMP% may lie outside the ANSI code page, and
    // may be long enough to need the "\\?\" form once the name is added.
    const DWORD dirNeed = GetTempPathW(0, nullptr);
    if (dirNeed == 0 || dirNeed > 32767) return -1;
    // The name adds "linejpeg-" + 32 hex digits + ".tmp" (45 characters) after the
    // directory's closing backslash.
    constexpr DWORD kNameLength = 45;
    auto* path = static_cast<wchar_t*>(malloc((dirNeed + kNameLength + 1) * sizeof(wchar_t)));
    if (path == nullptr) return -1;
    const DWORD dirLen = GetTempPathW(dirNeed, path);
    int64_t result = -1;
    static const wchar_t kHex[] = L"0123456789abcdef";
    for (int attempt = 0; dirLen > 0 && dirLen < dirNeed && attempt < 16; ++attempt) {
        uint8_t random[16];
        RandomBytes(random, sizeof random);
        wchar_t* p = path + dirLen;
        memcpy(p, L"linejpeg-", 9 * sizeof(wchar_t));
        p += 9;
        for (uint8_t b : random) {
            *p++ = kHex[b >> 4];
            *p++ = kHex[b & 15];
        }
        memcpy(p, L".tmp", 5 * sizeof(wchar_t));
        wchar_t* full = FullPathOfWide(path);
        if (full == nullptr) break;
        // CREATE_NEW fails on an existing name, so a file planted in advance is never used;
        // no sharing keeps other processes out while it is open, and the system deletes it
        // once the handle is closed, also when the process ends.
        HANDLE h = CreateFileW(full, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        const DWORD error = GetLastError();
        free(full);
        if (h != INVALID_HANDLE_VALUE) {
            result = static_cast<int64_t>(reinterpret_cast<intptr_t>(h));
            break;
        }
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    free(path);
    return result;
}

bool TempFileWrite(int64_t file, const void* data, uint64_t offset, uint64_t count) {
    if (TempFileOperationFails()) return false;
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        if (!WriteFile(TempHandle(file), p, chunk, &done, &at) || done == 0) return false;
        p += done;
        offset += done;
        count -= done;
    }
    return true;
}

bool TempFileRead(int64_t file, void* data, uint64_t offset, uint64_t count) {
    if (TempFileOperationFails()) return false;
    char* p = static_cast<char*>(data);
    while (count > 0) {
        const DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        // A read past what was written returns 0 bytes (or fails at the end of the file):
        // both are a store failure.
        if (!ReadFile(TempHandle(file), p, chunk, &done, &at) || done == 0) return false;
        p += done;
        offset += done;
        count -= done;
    }
    return true;
}

void TempFileClose(int64_t file) {
    if (file >= 0) CloseHandle(TempHandle(file));
}

}  // namespace linejpeg::platform
