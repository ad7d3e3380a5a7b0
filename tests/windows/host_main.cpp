// A Windows host of linejpeg.dll: loads the DLL the way hosts do (LoadLibraryA and
// GetProcAddress by plain name) and drives it through file names (the DLL's own KERNEL32
// callbacks) and through callbacks of its own. Every fixture is decoded and encoded
// and compared byte for byte with the expected files.
//
// Usage: test_windows_host <fixtures directory, Windows form>  (missing: fixture cases fail)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "host_support.h"
#include "linejpeg/linejpeg.h"

using namespace hosttest;

namespace {

using OpenProc = int32_t(LINEJPEG_CALL*)(const void*, int32_t, int32_t*);
using CloseProc = int32_t(LINEJPEG_CALL*)(int32_t);
using GetLineProc = int32_t(LINEJPEG_CALL*)(int32_t, uint32_t, void*);
using PutLineProc = int32_t(LINEJPEG_CALL*)(int32_t, uint32_t, const void*);
using SeekProc = int32_t(LINEJPEG_CALL*)(int32_t, int32_t);
using ControlProc = int32_t(LINEJPEG_CALL*)(int32_t, int32_t, int32_t, int32_t, void*);

// The module handle and its entry points, kept in one global that every case uses. All pointers
// stay null until LoadApi fills them, and they are usable just as long as the module stays loaded,
// so main frees it after the last case.
struct Api {
    HMODULE module = nullptr;
    OpenProc open = nullptr;
    CloseProc close = nullptr;
    GetLineProc getLine = nullptr;
    PutLineProc putLine = nullptr;
    SeekProc seek = nullptr;
    ControlProc control = nullptr;
} api;

// T is deduced from the field that receives the pointer, so the call signature comes from the Api
// member and nothing checks it against the DLL. A missing export stores null in the field and
// gives false.
template <typename T>
bool Resolve(const char* name, T* proc) {
    *proc = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(api.module, name)));
    return *proc != nullptr;
}

// The && chain stops at the first name that is not found and leaves the later fields null. Since
// control is resolved last, main can test api.control alone to learn whether the whole load
// worked; keep it last, or change that test with it.
bool LoadApi() {
    api.module = LoadLibraryA("linejpeg.dll");
    if (api.module == nullptr) return false;
    return Resolve("IFFOpen", &api.open) && Resolve("IFFClose", &api.close) &&
           Resolve("IFFGetLine", &api.getLine) && Resolve("IFFPutLine", &api.putLine) &&
           Resolve("IFFSeek", &api.seek) && Resolve("IFFControl", &api.control);
}

// Holds no trailing slash, because the functions below add their own separators. main strips the
// slashes and empties the string when the decode manifest cannot be found, so NeedFixtures has one
// state to test.
std::string gFixtures;  // "" when absent
std::string DecodeDir() {
    return gFixtures + "\\decode\\";
}
std::string EncodeDir() {
    return gFixtures + "\\encode\\";
}

// ---- The host's own callbacks: files in memory, found by handle number ----------------

struct MemoryFile {
    // The same address serves twice: IFFOpen is given it as a table of callbacks, and MemOpen
    // turns the source it receives back into the MemoryFile. A member placed before this one would
    // break that.
    IoCallbacks callbacks;  // first: IFFOpen's source points here
    Bytes data;
    // Stays between 0 and data.size(): MemOpen resets it, MemSeek refuses anything outside,
    // MemRead advances by no more than what is left, and MemWrite only makes data longer.
    size_t position = 0;
    // The next two fields inject failures. They change what MemClose and MemWrite return, not what
    // they do to the file.
    bool failClose = false;
    int32_t shortWriteBy = 0;
    // What the last MemOpen was asked for, kept so that the callback cases can compare it after
    // the file has been closed.
    int32_t openFlags = 0, openPermission = 0;
    int opens = 0, closes = 0;
};

// The handle a callback receives is an index into this table, and null marks a free slot. The
// table does not own the files, which are locals of the cases, so a MemoryFile has to outlive the
// DLL handle opened on it.
constexpr int kMaxMemoryFiles = 8;
MemoryFile* gMemoryFiles[kMaxMemoryFiles] = {};

// Gives null for a number outside 0 to 7 as well as for a free slot, so a callback used after
// MemClose returns -1 instead of touching a file that may be gone.
MemoryFile* MemoryFileOf(int32_t file) {
    return file >= 0 && file < kMaxMemoryFiles ? gMemoryFiles[file] : nullptr;
}

// Takes the lowest free slot and starts at position 0. Opening the same MemoryFile again reuses
// its data, so bytes encoded earlier could be read back.
int32_t LINEJPEG_CALL MemOpen(const void* source, int32_t flags, int32_t permission) {
    auto* f = static_cast<MemoryFile*>(const_cast<void*>(source));
    for (int32_t i = 0; i < kMaxMemoryFiles; ++i) {
        if (gMemoryFiles[i] != nullptr) continue;
        gMemoryFiles[i] = f;
        f->openFlags = flags;
        f->openPermission = permission;
        ++f->opens;
        f->position = 0;
        // The write flags expected below, 0x8302, contain this bit, and the read flags, 0x8000, do
        // not. Opening for writing therefore empties the file, while opening for reading keeps the
        // bytes given to InitMemoryFile.
        if ((flags & 0x100) != 0) f->data.clear();
        return i;
    }
    // All slots are taken.
    return -1;
}

// The slot is freed and the close counted before failClose is looked at, so a close that reports
// failure still leaves the table ready for the next file.
int32_t LINEJPEG_CALL MemClose(int32_t file) {
    MemoryFile* f = MemoryFileOf(file);
    if (f == nullptr) return -1;
    gMemoryFiles[file] = nullptr;
    ++f->closes;
    return f->failClose ? -1 : 0;
}

// Returns the number of bytes copied, which is less than count near the end and 0 at the end. With
// 10 bytes of data and position 8, a request for 4 copies 2 and moves position to 10.
int32_t LINEJPEG_CALL MemRead(int32_t file, void* buffer, int32_t count) {
    MemoryFile* f = MemoryFileOf(file);
    if (f == nullptr || count < 0) return -1;
    // Cannot wrap below zero, because position does not exceed the size.
    size_t n = f->data.size() - f->position;
    if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
    if (n > 0) std::memcpy(buffer, f->data.data() + f->position, n);
    f->position += n;
    return static_cast<int32_t>(n);
}

// Appends at the end whatever position is, and leaves position alone, so this suits output written
// from front to back.
int32_t LINEJPEG_CALL MemWrite(int32_t file, const void* buffer, int32_t count) {
    MemoryFile* f = MemoryFileOf(file);
    if (f == nullptr || count < 0) return -1;
    const auto* p = static_cast<const uint8_t*>(buffer);
    f->data.insert(f->data.end(), p, p + count);
    // All bytes are stored even when a short write is simulated; just the count is lowered. With
    // shortWriteBy at 1, a write of 2 bytes stores 2 and reports 1.
    return count - f->shortWriteBy;
}

// Origin 1 counts from the current position and 2 from the end; other values count from the start.
// Returns the new absolute position.
int32_t LINEJPEG_CALL MemSeek(int32_t file, int32_t offset, int32_t origin) {
    MemoryFile* f = MemoryFileOf(file);
    if (f == nullptr) return -1;
    int64_t base = origin == 1   ? static_cast<int64_t>(f->position)
                   : origin == 2 ? static_cast<int64_t>(f->data.size())
                                 : 0;
    // The sum is made in 64 bits so that a large offset cannot overflow before the range check.
    // The position just past the last byte is allowed, anything beyond it is refused, and a
    // refused seek leaves position unchanged.
    int64_t pos = base + offset;
    if (pos < 0 || pos > static_cast<int64_t>(f->data.size())) return -1;
    f->position = static_cast<size_t>(pos);
    return static_cast<int32_t>(pos);
}

// Sets the callbacks and the content but leaves position, counters and failure switches as they
// are, so it is meant for a freshly declared MemoryFile. Without data the file starts empty, as
// for encoding.
void InitMemoryFile(MemoryFile* f, Bytes data = {}) {
    f->callbacks = IoCallbacks{MemOpen, MemClose, MemRead, MemWrite, MemSeek};
    f->data = std::move(data);
}

// ---- Decoding and encoding through the DLL --------------------------------------------

struct Decoded {
    int32_t open = 0;  // IFFOpen's result
    // Filled in by IFFOpen and read afterwards through the IffInfo indexes.
    int32_t info[IffInfoWords] = {};
    int16_t lineBytes = 0;
    int32_t resolution[2] = {};
    int32_t firstLineFailure = 0;
    int32_t lastResult = 0;  // IffCtlGetError after the last line
    // Keeps its starting value when the open fails, since nothing is closed then; check open
    // before relying on it.
    int32_t close = 0;
    Bytes lines;  // height rows of lineBytes
};

// Opens source in mode, reads every line one at a time, then closes.
Decoded Decode(const void* source, int32_t mode) {
    Decoded d;
    d.open = api.open(source, mode, d.info);
    // A negative result is an error code, not a handle, so there is nothing to query or close.
    if (d.open < 0) return d;
    const int32_t h = d.open;
    (void)api.control(h, IffCtlGetLineBytes, 0, 0, &d.lineBytes);
    (void)api.control(h, IffCtlResolution, IffResHorizontal | IffResVertical, 0, d.resolution);
    // The image size comes from what IFFOpen wrote into info, so the caller needs no knowledge of
    // the file.
    const int32_t height = d.info[IffInfoHeight];
    if (d.lineBytes > 0 && height > 0) {
        // Zero-filled beforehand, so a row that the DLL does not write compares as zeros and not
        // as leftover memory.
        d.lines.assign(static_cast<size_t>(d.lineBytes) * height, 0);
        for (int32_t y = 0; y < height; ++y) {
            int32_t r = api.getLine(h, 1, d.lines.data() + static_cast<size_t>(y) * d.lineBytes);
            // Reading goes on after a failing line. Damaged fixtures are expected to have an image
            // too, and the whole buffer is compared with it.
            if (r != IffOk && d.firstLineFailure == IffOk) d.firstLineFailure = r;
        }
    }
    (void)api.control(h, IffCtlGetError, 0, 0, &d.lastResult);
    // The error state has to be read before this, as it belongs to the open handle.
    // ExpectManifestRow expects the same value from both calls.
    d.close = api.close(h);
    return d;
}

// Writes image through target in mode (a file name, or a MemoryFile with IffModeCallbacks).
// Returns IFFClose's result, or the first failure before it.
int32_t Encode(const void* target, int32_t mode, const Image& image, int32_t quality,
               const int32_t* dpi) {
    int32_t info[IffInfoWords] = {};
    info[IffInfoWidth] = image.width;
    info[IffInfoHeight] = image.height;
    // One channel means grey; any other count is passed as RGB, and the stride below then relies
    // on image.channels being 3.
    info[IffInfoColorType] = image.channels == 1 ? IffColorGray : IffColorRgb;
    info[IffInfoBitsPerSample] = 8;
    info[IffInfoFormatCode] = 1;
    const int32_t h = api.open(target, mode, info);
    // Hands back the negated error code of IFFOpen, whereas later failures come back as the codes
    // the other entry points return.
    if (h < 0) return h;
    // Quality and resolution are set before the first line is written; a failure in either one
    // skips the lines.
    int32_t r = api.control(h, IffCtlJpegQuality, quality, 0, nullptr);
    if (r == IffOk && dpi != nullptr) {
        int32_t values[2] = {dpi[0], dpi[1]};
        r = api.control(h, IffCtlResolution, IffResHorizontal | IffResVertical, 0, values);
    }
    const size_t stride = static_cast<size_t>(image.width) * image.channels;
    // Stops at the first failing line, with r holding its code.
    for (int32_t y = 0; r == IffOk && y < image.height; ++y) {
        r = api.putLine(h, 1, image.pixels.data() + stride * y);
    }
    // Reached after a failure as well, so that no handle is left occupied for the next case. An
    // earlier failure takes precedence over the result of the close.
    const int32_t closed = api.close(h);
    return r != IffOk ? r : closed;
}

bool LoadPnm(const std::string& path, Image* image) {
    Bytes bytes;
    return ReadWholeFile(path, &bytes) && ParsePnm(bytes, image);
}

// The first differing byte of two buffers, or -1 when equal.
long long FirstDifference(const Bytes& a, const Bytes& b) {
    // The common part is compared first, and only when it is equal does the length decide. {1, 2,
    // 3} against {1, 2} gives 2, the position where the shorter one ends.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<long long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

// The message carries both sizes and the position, which tells a truncated output from one whose
// content differs.
void ExpectSameBytes(const Bytes& actual, const Bytes& expected, const std::string& what) {
    const long long at = FirstDifference(actual, expected);
    HOST_EXPECT(at < 0, what + ": " + std::to_string(actual.size()) + " bytes, expected " +
                            std::to_string(expected.size()) + ", first difference at byte " +
                            std::to_string(at));
}

// Compares a decode with one row of the decode manifest and its expected image.
void ExpectManifestRow(const Decoded& d, const std::vector<std::string>& row,
                       const std::string& label) {
    // file open width height colorType lineBytes path lastResult resolution
    HOST_EXPECT_EQ(d.open, std::stol(row[1]), label + " open");
    // A row for a file that must be refused needs just the name and the expected open result. The
    // remaining columns are read when the open succeeded and the row has all nine.
    if (d.open < 0 || row.size() < 9) return;
    HOST_EXPECT_EQ(d.info[IffInfoWidth], std::stol(row[2]), label + " width");
    HOST_EXPECT_EQ(d.info[IffInfoHeight], std::stol(row[3]), label + " height");
    HOST_EXPECT_EQ(d.info[IffInfoColorType], std::stol(row[4]), label + " colorType");
    HOST_EXPECT_EQ(d.info[IffInfoBitsPerSample], 8, label + " bitsPerSample");
    HOST_EXPECT_EQ(d.lineBytes, std::stol(row[5]), label + " lineBytes");
    HOST_EXPECT_EQ(d.lastResult, std::stol(row[7]), label + " lastResult");
    // The last result is expected twice, from IffCtlGetError and from IFFClose, so a warning met
    // during decoding has to survive until the close.
    HOST_EXPECT_EQ(d.close, std::stol(row[7]), label + " IFFClose");
    // The column holds both densities: "72,96" splits into 72 horizontally and 96 vertically.
    const size_t comma = row[8].find(',');
    HOST_EXPECT_EQ(d.resolution[0], std::stol(row[8].substr(0, comma)), label + " x dpi");
    HOST_EXPECT_EQ(d.resolution[1], std::stol(row[8].substr(comma + 1)), label + " y dpi");
    // Drops a four-character extension: "photo.jpg" becomes "photo", whose image is
    // photo.expected.pnm. A name with a longer extension would be cut wrongly.
    const std::string base = row[0].substr(0, row[0].size() - 4);
    Image expected;
    if (!LoadPnm(DecodeDir() + base + ".expected.pnm", &expected)) {
        HOST_EXPECT(false, label + ": cannot read " + base + ".expected.pnm");
        return;
    }
    // Rows must come without padding, because the next comparison treats the decoded lines and the
    // expected pixels as one continuous run of bytes.
    HOST_EXPECT_EQ(expected.width * expected.channels, d.lineBytes, label + " expected line size");
    ExpectSameBytes(d.lines, expected.pixels, label + " lines");
}

// Drops the first row of the manifest, so the rows returned are all test cases. A manifest without
// rows gives an empty list.
std::vector<std::vector<std::string>> DecodeRows() {
    auto rows = ReadManifest(DecodeDir() + "manifest.tsv");
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
}

std::vector<std::vector<std::string>> EncodeRows() {
    auto rows = ReadManifest(EncodeDir() + "manifest.tsv");
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
}

// Records a failure instead of quietly passing, so a run with a wrong directory cannot look
// successful. Callers return at once on false.
bool NeedFixtures() {
    if (gFixtures.empty()) {
        HOST_EXPECT(false, "fixture directory missing");
        return false;
    }
    return true;
}

// One encode manifest row: source, quality, dpi ("-" or "X,Y"), expected.
struct EncodeCase {
    // Filled by LoadEncodeCase. The dpi values count just when hasDpi is set; otherwise callers
    // pass null to Encode and the resolution is left unset.
    Image source;
    int32_t quality = 75;
    bool hasDpi = false;
    int32_t dpi[2] = {};
    Bytes expected;
};

// False when the row is too short or one of its two files cannot be read; the fields may then be
// partly filled. A dpi column of "300,150" gives 300 and 150.
bool LoadEncodeCase(const std::vector<std::string>& row, EncodeCase* c) {
    if (row.size() < 4 || !LoadPnm(EncodeDir() + row[0], &c->source)) return false;
    c->quality = static_cast<int32_t>(std::stol(row[1]));
    c->hasDpi = row[2] != "-";
    if (c->hasDpi) {
        const size_t comma = row[2].find(',');
        c->dpi[0] = static_cast<int32_t>(std::stol(row[2].substr(0, comma)));
        c->dpi[1] = static_cast<int32_t>(std::stol(row[2].substr(comma + 1)));
    }
    return ReadWholeFile(EncodeDir() + row[3], &c->expected);
}

// A path of exactly length characters below dir: directories of up to 60 characters, then
// a file name ending in ".jpg".
std::string PathOfLength(const std::string& dir, size_t length) {
    // Each round adds 61 characters while more than 70 are missing, so the file name gets between
    // 10 and 70. From a 40-character dir to length 200, 160 missing become 99 and then 38: two
    // directories and a name of 34 letters plus ".jpg".
    std::string path = dir;
    while (length - path.size() > 70) path += std::string(60, 'd') + "\\";
    const size_t rest = length - path.size();
    // The subtraction is unsigned, so dir must be at least 10 characters shorter than length;
    // LongPaths checks this before it calls.
    path += std::string(rest - 4, 'f') + ".jpg";
    return path;
}

// Cuts at the last backslash and leaves it out. A path without one comes back whole.
std::string DirectoryOf(const std::string& path) {
    return path.substr(0, path.rfind('\\'));
}

// A repeatable pattern, starting 7, 138, 13 as the values wrap at 256. It stands for old file
// content, so leftovers from it show up in a comparison.
Bytes Junk(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
}

// Writes the first RGB encode fixture to path (over a longer file, which must be
// truncated), compares the bytes, and reads the file back by name.
void WriteAndReadBack(const std::string& path, const std::string& label) {
    auto rows = EncodeRows();
    EncodeCase c;
    if (rows.empty() || !LoadEncodeCase(rows[1], &c)) {
        HOST_EXPECT(false, "cannot load the encode fixture");
        return;
    }
    // The DLL is not expected to create directories, so they must exist before the old file is
    // planted and the image encoded.
    HOST_EXPECT(MakeDirectories(DirectoryOf(path)), label + ": cannot create its directory");
    HOST_EXPECT(WriteWholeFile(path, Junk(c.expected.size() + 4096)),
                label + ": cannot plant the old file");
    HOST_EXPECT_EQ(
        Encode(path.c_str(), IffModeWrite, c.source, c.quality, c.hasDpi ? c.dpi : nullptr), IffOk,
        label + " encode");
    Bytes written;
    HOST_EXPECT(ReadWholeFile(path, &written), label + ": written file unreadable");
    ExpectSameBytes(written, c.expected, label + " written bytes");

    // JPEG is lossy, so the lines read back cannot be compared with the source pixels. The
    // expected bytes are decoded from memory instead, and reading by name has to give the same
    // lines.
    MemoryFile memory;
    InitMemoryFile(&memory, c.expected);
    const Decoded reference = Decode(&memory, IffModeRead | IffModeCallbacks);
    const Decoded byName = Decode(path.c_str(), IffModeRead);
    // Expects handle 0, which is given when no other handle is open. A case that left one open
    // would make this fail here, far from its cause.
    HOST_EXPECT_EQ(byName.open, 0, label + " open for reading");
    HOST_EXPECT_EQ(byName.close, IffOk, label + " close after reading");
    HOST_EXPECT_EQ(byName.info[IffInfoWidth], c.source.width, label + " width");
    HOST_EXPECT_EQ(byName.info[IffInfoHeight], c.source.height, label + " height");
    ExpectSameBytes(byName.lines, reference.lines, label + " lines read back");
}

// ---- Cases -----------------------------------------------------------------------------

void ExportsArePlainNames() {
    HOST_EXPECT(GetProcAddress(api.module, "_IFFOpen") == nullptr, "decorated _IFFOpen exported");
    // A 32-bit stdcall export would carry its argument size: three arguments of 4 bytes make @12.
    // Hosts look the functions up by plain name and would not find such a form.
    HOST_EXPECT(GetProcAddress(api.module, "IFFOpen@12") == nullptr, "stdcall IFFOpen@12 exported");
    HOST_EXPECT(GetProcAddress(api.module, "DllMain") == nullptr, "DllMain exported");
}

void DecodeFixturesByName() {
    if (!NeedFixtures()) return;
    auto rows = DecodeRows();
    HOST_EXPECT(!rows.empty(), "decode manifest missing or empty");
    for (const auto& row : rows) {
        const std::string path = DecodeDir() + row[0];
        // Rows for files that must be refused go through the same call, with the expected negative
        // result in the manifest.
        ExpectManifestRow(Decode(path.c_str(), IffModeRead), row, row[0]);
    }
}

void DecodeFixturesThroughCallbacks() {
    if (!NeedFixtures()) return;
    for (const auto& row : DecodeRows()) {
        MemoryFile f;
        Bytes bytes;
        HOST_EXPECT(ReadWholeFile(DecodeDir() + row[0], &bytes), row[0] + " unreadable");
        // Each row gets a fresh MemoryFile, so the flags and counters checked below belong to this
        // decode alone.
        InitMemoryFile(&f, bytes);
        ExpectManifestRow(Decode(&f, IffModeRead | IffModeCallbacks), row, row[0]);
        HOST_EXPECT_EQ(f.openFlags, 0x8000, row[0] + " read flags");
        HOST_EXPECT_EQ(f.openPermission, 438, row[0] + " permission");
        // Compared with the number of opens and not with 1, so the check also holds for an image
        // refused after its source was opened.
        HOST_EXPECT_EQ(f.closes, f.opens, row[0] + " closes");
    }
}

void EncodeFixturesByName() {
    if (!NeedFixtures()) return;
    auto rows = EncodeRows();
    HOST_EXPECT(!rows.empty(), "encode manifest missing or empty");
    int index = 0;
    for (const auto& row : rows) {
        EncodeCase c;
        HOST_EXPECT(LoadEncodeCase(row, &c), "cannot load encode fixture " + row[3]);
        // An older, longer file of the same name must be replaced, not overwritten in part.
        const std::string path = ScratchDir() + "enc" + std::to_string(index++) + ".jpg";
        // Longer than the expected output whatever its size, so a missing truncation leaves junk
        // after the image and the comparison fails.
        HOST_EXPECT(WriteWholeFile(path, Junk(c.expected.size() * 2 + 100)), path);
        HOST_EXPECT_EQ(
            Encode(path.c_str(), IffModeWrite, c.source, c.quality, c.hasDpi ? c.dpi : nullptr),
            IffOk, row[3] + " encode");
        Bytes written;
        HOST_EXPECT(ReadWholeFile(path, &written), row[3] + " written file unreadable");
        ExpectSameBytes(written, c.expected, row[3]);
    }
}

void EncodeFixturesThroughCallbacks() {
    if (!NeedFixtures()) return;
    for (const auto& row : EncodeRows()) {
        EncodeCase c;
        HOST_EXPECT(LoadEncodeCase(row, &c), "cannot load encode fixture " + row[3]);
        MemoryFile f;
        // Starts without data; what f.data holds afterwards is what the DLL wrote.
        InitMemoryFile(&f);
        HOST_EXPECT_EQ(Encode(&f, IffModeWrite | IffModeCallbacks, c.source, c.quality,
                              c.hasDpi ? c.dpi : nullptr),
                       IffOk, row[3] + " encode");
        HOST_EXPECT_EQ(f.openFlags, 0x8302, row[3] + " write flags");
        HOST_EXPECT_EQ(f.openPermission, 438, row[3] + " permission");
        ExpectSameBytes(f.data, c.expected, row[3]);
    }
}

// Backward and forward seeks by file name: the DLL re-reads the file through _llseek.
void SeekByName() {
    if (!NeedFixtures()) return;
    for (const char* name :
         {"stb-q75-grad-100x75.jpg", "multiscan_y_cb_cr.jpg", "iso-420-rst2-smooth-255x257.jpg"}) {
        const std::string file = name;
        const std::string base = file.substr(0, file.size() - 4);
        Image expected;
        if (!LoadPnm(DecodeDir() + base + ".expected.pnm", &expected)) {
            HOST_EXPECT(false, file + ": expected image missing");
            continue;
        }
        int32_t info[IffInfoWords] = {};
        const int32_t h = api.open((DecodeDir() + file).c_str(), IffModeRead, info);
        HOST_EXPECT_EQ(h, 0, file + " open");
        if (h < 0) continue;
        const size_t stride = static_cast<size_t>(expected.width) * expected.channels;
        Bytes line(stride);
        const auto expectLine = [&](int32_t y, const std::string& what) {
            HOST_EXPECT_EQ(api.getLine(h, 1, line.data()), IffOk, file + " " + what);
            Bytes want(expected.pixels.begin() + static_cast<ptrdiff_t>(stride * y),
                       expected.pixels.begin() + static_cast<ptrdiff_t>(stride * (y + 1)));
            ExpectSameBytes(line, want, file + " " + what + " line " + std::to_string(y));
        };
        Bytes skip(stride * 20);
        HOST_EXPECT_EQ(api.getLine(h, 20, skip.data()), IffOk, file + " first 20 lines");
        HOST_EXPECT_EQ(api.seek(h, 10), IffOk, file + " seek back to 10");
        expectLine(10, "after seek back");
        // Five lines before the end, row 70 of a 75-line image. The lines between are skipped
        // without being fetched, and the decoder must still arrive at the right content.
        const int32_t distant = expected.height - 5;
        HOST_EXPECT_EQ(api.seek(h, distant), IffOk, file + " seek forward");
        expectLine(distant, "after seek forward");
        HOST_EXPECT_EQ(api.seek(h, 0), IffOk, file + " seek to 0");
        expectLine(0, "after seek to 0");
        HOST_EXPECT_EQ(api.close(h), IffOk, file + " close");
    }
}

void OpenFailuresGiveOpenFailed() {
    const std::string dir = ScratchDir();
    HOST_EXPECT(!dir.empty(), "no scratch directory");
    const std::string directory = dir + "a directory";
    HOST_EXPECT(MakeDirectories(directory), "cannot create a directory");
    struct Case {
        std::string name;
        int32_t mode;
    };
    // Covers a missing file, a missing parent directory, an empty name, a directory in place of a
    // file and a path long enough for the DLL's other way of opening. Reads and writes must give
    // the same error.
    const std::vector<Case> cases = {
        {dir + "missing.jpg", IffModeRead},
        {"missing-in-working-directory.jpg", IffModeRead},
        {dir + "no such directory\\out.jpg", IffModeWrite},
        {"", IffModeRead},
        {"", IffModeWrite},
        {directory, IffModeRead},
        {directory, IffModeWrite},
        {PathOfLength(dir + "long-missing\\", 200), IffModeRead},
        {PathOfLength(dir + "long-missing\\", 200), IffModeWrite},
    };
    for (const Case& c : cases) {
        // A write needs a valid description, so that the name is the one thing left to refuse. It
        // is set up anew for each case, since IFFOpen may write to it.
        int32_t info[IffInfoWords] = {0, 16, 16, IffColorGray, 8, 1, 0};
        const int32_t h = api.open(c.name.c_str(), c.mode, info);
        HOST_EXPECT_EQ(h, -IffErrOpenFailed,
                       "open '" + c.name + "' mode " + std::to_string(c.mode));
        // An open that wrongly succeeds is closed again, or it would occupy a handle and disturb
        // the cases after it.
        if (h >= 0) (void)api.close(h);
    }
    // A bare name is looked up in the working directory only, never along the system's
    // search path: win.ini exists in the Windows directory, not here.
    char windows[MAX_PATH + 1];
    const UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    // On a buffer that is too small the call returns the size it needs, so n must be below the
    // buffer size. The check means something just when win.ini exists there and not here;
    // otherwise it is left out.
    if (n > 0 && n < sizeof windows && FileExists(std::string(windows) + "\\win.ini") &&
        !FileExists("win.ini")) {
        int32_t info[IffInfoWords] = {};
        const int32_t h = api.open("win.ini", IffModeRead, info);
        HOST_EXPECT_EQ(h, -IffErrOpenFailed, "bare win.ini opened from the search path");
        if (h >= 0) (void)api.close(h);
    }
}

void PathWithSpaces() {
    if (!NeedFixtures()) return;
    WriteAndReadBack(ScratchDir() + "dir with spaces\\an image file.jpg", "spaces");
}

// 127 characters is the longest full path OpenFile takes; from 128 on the DLL opens the
// file with CreateFileA, and from MAX_PATH on in the "\\?\" form.
void LongPaths() {
    if (!NeedFixtures()) return;
    for (size_t length : {127u, 128u, 200u, 300u}) {
        // Each length has its own directory, so no file left by one length can stand in for
        // another.
        const std::string dir = ScratchDir() + "long" + std::to_string(length) + "\\";
        // PathOfLength needs 10 characters for the file name. A deep scratch directory may leave
        // less for the short lengths, which are then skipped while the longer ones still run.
        if (dir.size() + 10 > length) {
            Skip("scratch directory too long for a path of " + std::to_string(length));
            continue;
        }
        WriteAndReadBack(PathOfLength(dir, length), "path of " + std::to_string(length));
    }
}

void HandleTableLimit() {
    if (!NeedFixtures()) return;
    const std::string path = DecodeDir() + "stb-q75-grad-100x75.jpg";
    int32_t info[IffInfoWords] = {};
    int32_t handles[4];
    // Handles are expected in ascending order from 0, which holds as long as the cases before this
    // one closed theirs.
    for (int32_t i = 0; i < 4; ++i) {
        handles[i] = api.open(path.c_str(), IffModeRead, info);
        HOST_EXPECT_EQ(handles[i], i, "open " + std::to_string(i));
    }
    HOST_EXPECT_EQ(api.open(path.c_str(), IffModeRead, info), -IffErrNoHandle, "fifth open");
    HOST_EXPECT_EQ(api.close(2), IffOk, "close handle 2");
    // A second close must be refused and must not free the slot of some other image.
    HOST_EXPECT_EQ(api.close(2), IffErrInvalid, "close handle 2 again");
    // Slot 2 is now the one free slot, so the result shows that closing really released it.
    HOST_EXPECT_EQ(api.open(path.c_str(), IffModeRead, info), 2, "reopen takes the freed slot");
    // The four handles read alternately, each its own image state.
    Bytes a(300), b(300);
    HOST_EXPECT_EQ(api.getLine(3, 1, a.data()), IffOk, "line 0 of handle 3");
    HOST_EXPECT_EQ(api.getLine(0, 1, b.data()), IffOk, "line 0 of handle 0");
    ExpectSameBytes(a, b, "first lines of two handles");
    for (int32_t i = 0; i < 4; ++i)
        HOST_EXPECT_EQ(api.close(i), IffOk, "close " + std::to_string(i));
    // Numbers below and above the table, then one within it that has just been closed.
    for (int32_t bad : {-1, 4, 0}) {
        HOST_EXPECT_EQ(api.close(bad), IffErrInvalid, "close invalid " + std::to_string(bad));
    }
}

void CloseResults() {
    // A write handle closed before any line leaves only the end-of-image marker.
    const std::string empty = ScratchDir() + "no-lines.jpg";
    int32_t info[IffInfoWords] = {0, 8, 8, IffColorRgb, 8, 1, 0};
    const int32_t h = api.open(empty.c_str(), IffModeWrite, info);
    HOST_EXPECT_EQ(h, 0, "open for writing");
    // IFFClose has to accept an image none of whose lines were supplied.
    if (h >= 0) HOST_EXPECT_EQ(api.close(h), IffOk, "close without lines");
    Bytes bytes;
    HOST_EXPECT(ReadWholeFile(empty, &bytes), "file without lines unreadable");
    ExpectSameBytes(bytes, Bytes{0xFF, 0xD9}, "file without lines");

    // The close callback's failure wins over the last result.
    MemoryFile failing;
    InitMemoryFile(&failing);
    // Set before the open, so the first close the DLL makes on this file fails.
    failing.failClose = true;
    const int32_t w = api.open(&failing, IffModeWrite | IffModeCallbacks, info);
    HOST_EXPECT_EQ(w, 0, "open through failing callbacks");
    if (w >= 0) HOST_EXPECT_EQ(api.close(w), IffErrCloseFailed, "failing close callback");

    // A short final write is reported by IFFClose.
    MemoryFile shortWrite;
    InitMemoryFile(&shortWrite);
    // Since no line was written, the bytes written by the close are what meets the short count,
    // and IFFClose is the one call that can still report it.
    shortWrite.shortWriteBy = 1;
    const int32_t s = api.open(&shortWrite, IffModeWrite | IffModeCallbacks, info);
    HOST_EXPECT_EQ(s, 0, "open through short-writing callbacks");
    if (s >= 0) HOST_EXPECT_EQ(api.close(s), IffErrWriteFailed, "short final write");
}

// A grey test image of the given size as JPEG bytes, made through the DLL's callbacks.
Bytes SmallJpeg(int32_t width, int32_t height) {
    Image image{width, height, 1, Bytes(static_cast<size_t>(width) * height)};
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7);
    MemoryFile f;
    InitMemoryFile(&f);
    HOST_EXPECT_EQ(Encode(&f, IffModeWrite | IffModeCallbacks, image, 75, nullptr), IffOk,
                   "encode a small image");
    return f.data;
}

// Uses the wide API because the directories it writes to have names the ANSI code page cannot
// express. An existing file is replaced, and a partial write counts as failure.
bool WriteWide(const std::wstring& path, const Bytes& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                    done == bytes.size();
    // Closed before returning, as the file was opened without sharing and the DLL could not open
    // it otherwise.
    CloseHandle(h);
    return ok;
}

// True for a directory as well as for a file.
bool ExistsWide(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The DLL's version resource: the numeric version and the strings Explorer shows.
void VersionResource() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(api.module, path, MAX_PATH + 1);
    // When the path does not fit, the call returns the full buffer size, MAX_PATH + 1, so the
    // upper bound rejects a truncated path.
    HOST_EXPECT(n > 0 && n <= MAX_PATH, "module path");
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    HOST_EXPECT(size > 0, "no version resource");
    if (size == 0) return;
    Bytes info(size);
    HOST_EXPECT(GetFileVersionInfoW(path, 0, size, info.data()) != 0,
                "version resource unreadable");
    void* value = nullptr;
    UINT length = 0;
    // The query returns a pointer into info, not a copy, so info must stay alive and unchanged
    // while value is used.
    HOST_EXPECT(VerQueryValueW(info.data(), L"\\", &value, &length) != 0 &&
                    length >= sizeof(VS_FIXEDFILEINFO),
                "no fixed file info");
    if (value == nullptr) return;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    HOST_EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE, "fixed file info signature");
    // The upper half holds the major number and the lower half the minor one: version 1.2.3 gives
    // 65538 here, and 3 << 16, or 196608, in the second word.
    HOST_EXPECT_EQ(fixed->dwFileVersionMS,
                   (LINEJPEG_TEST_VERSION_MAJOR << 16) | LINEJPEG_TEST_VERSION_MINOR,
                   "file version");
    HOST_EXPECT_EQ(fixed->dwFileVersionLS, LINEJPEG_TEST_VERSION_PATCH << 16, "file version");
    HOST_EXPECT_EQ(fixed->dwFileType, VFT_DLL, "file type");
    const std::wstring version = Wide(LINEJPEG_TEST_VERSION);
    struct Case {
        const wchar_t* name;
        std::wstring expected;
    };
    for (const Case& c :
         {Case{L"ProductName", L"linejpeg"}, Case{L"OriginalFilename", L"linejpeg.dll"},
          Case{L"FileVersion", version}, Case{L"ProductVersion", version}}) {
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + c.name;
        // Cleared for each string, so a failed lookup cannot leave the pointer of the one before.
        value = nullptr;
        length = 0;
        const bool found = VerQueryValueW(info.data(), key.c_str(), &value, &length) != 0;
        const std::wstring got =
            found && value != nullptr ? static_cast<const wchar_t*>(value) : L"";
        std::string name;
        // Narrowed one character at a time, which is enough for the plain ASCII names in this
        // table.
        for (const wchar_t* p = c.name; *p != L'\0'; ++p) name += static_cast<char>(*p);
        HOST_EXPECT(got == c.expected, "version string " + name + " missing or different");
    }
}

// Densities in dots per centimetre become dots per inch as x × 2.54 in double precision,
// truncated: the values of an x86-64 build, which the 32-bit build matches by computing in
// SSE2 registers rather than x87's extended precision.
void DotsPerCentimetreBecomeDotsPerInch() {
    // One encoded image serves all cases; just its density fields are patched, so no encoding is
    // needed for each value.
    Bytes jpeg = SmallJpeg(16, 8);
    size_t jfif = 0;
    while (jfif + 12 < jpeg.size() && std::memcmp(jpeg.data() + jfif, "JFIF", 5) != 0) ++jfif;
    // Offset 11 from the identifier is the last byte patched, so the segment must reach that far.
    HOST_EXPECT(jfif + 12 < jpeg.size(), "no JFIF segment");
    if (jfif + 12 >= jpeg.size()) return;
    struct Case {
        int32_t x, y, dpiX, dpiY;
    };
    // 118 × 2.54 is 299.72 and gives 299, where rounding would give 300; 3937 gives 9999 from
    // 9999.98. 65535 is the largest value the 16-bit field holds, and its result, 166458, no
    // longer fits in 16 bits.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{50, 100, 127, 254}, Case{118, 1, 299, 2},
                          Case{28, 3937, 71, 9999}, Case{65535, 0, 166458, 0}}) {
        jpeg[jfif + 7] = 2;  // units: dots per centimetre
        // JFIF stores the densities with the high byte first: 3937 is written as 0x0F, 0x61.
        jpeg[jfif + 8] = static_cast<uint8_t>(c.x >> 8);
        jpeg[jfif + 9] = static_cast<uint8_t>(c.x);
        jpeg[jfif + 10] = static_cast<uint8_t>(c.y >> 8);
        jpeg[jfif + 11] = static_cast<uint8_t>(c.y);
        MemoryFile f;
        InitMemoryFile(&f, jpeg);
        const Decoded d = Decode(&f, IffModeRead | IffModeCallbacks);
        const std::string label = std::to_string(c.x) + "x" + std::to_string(c.y) + " per cm";
        HOST_EXPECT_EQ(d.open, 0, label + " open");
        HOST_EXPECT_EQ(d.resolution[0], c.dpiX, label + " horizontal dpi");
        HOST_EXPECT_EQ(d.resolution[1], c.dpiY, label + " vertical dpi");
    }
}

// A current directory whose name lies outside the ANSI code page, beside the directory
// its best-fit form names (ā beside a): relative names are opened in the current
// directory itself, never in its look-alike.
void NamesOutsideTheAnsiCodePage() {
    const std::wstring root = Wide(ScratchDir() + "names\\");
    HOST_EXPECT(MakeDirectories(ScratchDir() + "names"), "cannot create the names directory");
    // The two images differ in width, 24 against 40, so the width read later tells which directory
    // the file came from.
    const Bytes inLookAlike = SmallJpeg(24, 8);
    const Bytes inCurrent = SmallJpeg(40, 16);
    // The current directory belongs to the whole process, so it is remembered here and restored
    // after the loop.
    wchar_t saved[MAX_PATH + 1];
    HOST_EXPECT(GetCurrentDirectoryW(MAX_PATH + 1, saved) > 0, "current directory");
    struct Case {
        const wchar_t* name;
        const wchar_t* lookAlike;  // its best-fit form
    };
    for (const Case& c : {Case{L"\u0101", L"a"}, Case{L"\u0142", L"l"}, Case{L"\u0151", L"o"},
                          Case{L"d\u0101ta \u0142\u0151", L"data lo"}}) {
        const std::wstring current = root + c.name + L"\\";
        const std::wstring lookAlike = root + c.lookAlike + L"\\";
        // Shows the first character as a number, since the name itself may not print: ā gives
        // "directory 257". The last case starts with a plain d and gives "directory 100".
        const std::string label = "directory " + std::to_string(c.name[0]);
        // Creating fails if the directory exists, which also shows that the two names are
        // different directories to the file system.
        HOST_EXPECT(CreateDirectoryW(current.c_str(), nullptr) != 0, label + " create");
        HOST_EXPECT(CreateDirectoryW(lookAlike.c_str(), nullptr) != 0,
                    label + " create look-alike");
        HOST_EXPECT(SetCurrentDirectoryW(current.c_str()) != 0, label + " enter");

        // A read of a name that exists only in the look-alike fails.
        HOST_EXPECT(WriteWide(lookAlike + L"in.jpg", inLookAlike), label + " plant");
        int32_t info[IffInfoWords] = {};
        // Has to come before in.jpg is planted in the current directory; afterwards the open would
        // succeed and prove nothing about the look-alike.
        int32_t h = api.open("in.jpg", IffModeRead, info);
        HOST_EXPECT_EQ(h, -IffErrOpenFailed, label + ": read opened the look-alike's file");
        if (h >= 0) (void)api.close(h);
        // Once it exists here, this one is read.
        HOST_EXPECT(WriteWide(current + L"in.jpg", inCurrent), label + " plant here");
        const Decoded d = Decode("in.jpg", IffModeRead);
        HOST_EXPECT_EQ(d.open, 0, label + " read");
        HOST_EXPECT_EQ(d.info[IffInfoWidth], 40, label + " width read");

        // A write lands here, not in the look-alike.
        Image image{8, 8, 1, Bytes(64, 128)};
        HOST_EXPECT_EQ(Encode("out.jpg", IffModeWrite, image, 75, nullptr), IffOk,
                       label + " write");
        HOST_EXPECT(ExistsWide(current + L"out.jpg"), label + ": written file missing");
        // out.jpg is a new name in both directories, so its presence in one of them shows where
        // the write went.
        HOST_EXPECT(!ExistsWide(lookAlike + L"out.jpg"), label + ": written into the look-alike");
    }
    // Windows does not remove a directory that is some process's current one, so leaving it comes
    // before RemoveScratch in main. It also keeps relative names in any later case meaningful.
    SetCurrentDirectoryW(saved);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) gFixtures = argv[1];
    // Accepts the directory with or without trailing slashes of either kind: "C:\fix\" becomes
    // "C:\fix".
    while (!gFixtures.empty() && (gFixtures.back() == '\\' || gFixtures.back() == '/')) {
        gFixtures.pop_back();
    }
    // The decode manifest stands for the whole directory. Emptying the string makes fixture cases
    // fail with one clear message instead of one for each file.
    if (!gFixtures.empty() && !FileExists(gFixtures + "\\decode\\manifest.tsv")) {
        std::printf("fixture directory %s not found: fixture cases fail\n", gFixtures.c_str());
        gFixtures.clear();
    }
    // Must run first, since the other cases call through the pointers it fills.
    RunCase("LoadsDllAndResolvesTheSixEntryPoints",
            [] { HOST_EXPECT(LoadApi(), "LoadLibraryA/GetProcAddress failed"); });
    // Without the full set of entry points a later case would call through null, so the run ends
    // here.
    if (api.control == nullptr) return Finish();
    RunCase("ExportsArePlainNames", ExportsArePlainNames);
    RunCase("DecodesEveryFixtureByName", DecodeFixturesByName);
    RunCase("DecodesEveryFixtureThroughOwnCallbacks", DecodeFixturesThroughCallbacks);
    RunCase("EncodesEveryFixtureByNameOverAnOlderFile", EncodeFixturesByName);
    RunCase("EncodesEveryFixtureThroughOwnCallbacks", EncodeFixturesThroughCallbacks);
    RunCase("SeeksByName", SeekByName);
    RunCase("OpenFailuresGiveOpenFailed", OpenFailuresGiveOpenFailed);
    RunCase("PathWithSpaces", PathWithSpaces);
    RunCase("LongPaths", LongPaths);
    RunCase("HandleTableLimit", HandleTableLimit);
    RunCase("CloseResults", CloseResults);
    RunCase("CarriesAVersionResource", VersionResource);
    RunCase("DotsPerCentimetreBecomeDotsPerInch", DotsPerCentimetreBecomeDotsPerInch);
    RunCase("NamesOutsideTheAnsiCodePageOpenExactly", NamesOutsideTheAnsiCodePage);
    // Runs once the cases have closed their files and the current directory is restored, because
    // open files and a directory in use resist deletion.
    RemoveScratch();
    // The pointers in api are invalid from here on.
    FreeLibrary(api.module);
    return Finish();
}
