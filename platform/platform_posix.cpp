// POSIX implementation of the platform layer: malloc for both heaps, open/read/write for
// the default callbacks, an unlinked O_TMPFILE (or mkstemp) file for backing stores.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/fault_injection.h"
#include "platform/platform.h"

namespace linejpeg::platform {
namespace {

void* HeapAlloc(HeapKind kind, uint64_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    if (HeapRequestFails(kind)) return nullptr;
    void* block = malloc(static_cast<size_t>(bytes));
    if (block != nullptr) NoteBlockObtained();
    return block;
}

void HeapFree(void* block) {
    if (block == nullptr) return;
    NoteBlockReleased();
    free(block);
}

}  // namespace

void* ProcessHeapAlloc(uint64_t bytes) {
    return HeapAlloc(kProcessHeap, bytes);
}
void ProcessHeapFree(void* block) {
    HeapFree(block);
}
void* RuntimeAlloc(uint64_t bytes) {
    return HeapAlloc(kRuntimeHeap, bytes);
}
void RuntimeFree(void* block) {
    HeapFree(block);
}

int32_t FileOpen(const char* name, int32_t flags) {
    if (name == nullptr) return -1;
    int oflags = (flags & 2) != 0 ? O_RDWR : O_RDONLY;
    if ((flags & 0x100) != 0) oflags |= O_CREAT | O_TRUNC;
    int fd = open(name, oflags | O_CLOEXEC, 0666);
    if (fd < 0 || fd > INT32_MAX) return -1;
    return static_cast<int32_t>(fd);
}

int32_t FileClose(int32_t file) {
    return close(file) == 0 ? 0 : -1;
}

int32_t FileRead(int32_t file, void* buffer, int32_t count) {
    if (count < 0) return -1;
    ssize_t n;
    do {
        n = read(file, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t FileWrite(int32_t file, const void* buffer, int32_t count) {
    if (count < 0) return -1;
    // write() may stop early on a regular file only for a real error or a full disk;
    // loop over partial writes so the byte count reports what actually reached the file.
    const char* p = static_cast<const char*>(buffer);
    int32_t done = 0;
    while (done < count) {
        ssize_t n = write(file, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<int32_t>(n);
    }
    return done == 0 && count > 0 ? -1 : done;
}

int32_t FileSeek(int32_t file, int32_t offset, int32_t origin) {
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    off_t pos = lseek(file, offset, whence);
    if (pos < 0 || pos > INT32_MAX) return -1;
    return static_cast<int32_t>(pos);
}

int64_t TempFileCreate() {
    if (TempFileOperationFails()) return -1;
    const char* dir = getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    // An unnamed file: nothing to remove, nothing another process can open by name.
    fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        char path[4096];
        size_t len = strlen(dir);
        static const char kTemplate[] = "/linejpeg-XXXXXX";
        if (len + sizeof(kTemplate) > sizeof(path)) return -1;
        memcpy(path, dir, len);
        memcpy(path + len, kTemplate, sizeof(kTemplate));
        fd = mkostemp(path, O_CLOEXEC);  // exclusive creation, mode 0600
        if (fd < 0) return -1;
        unlink(path);  // gone from the directory at once; freed when closed
    }
    return fd;
}

bool TempFileWrite(int64_t file, const void* data, uint64_t offset, uint64_t count) {
    if (TempFileOperationFails()) return false;
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = pwrite(static_cast<int>(file), p, static_cast<size_t>(count),
                           static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

bool TempFileRead(int64_t file, void* data, uint64_t offset, uint64_t count) {
    if (TempFileOperationFails()) return false;
    char* p = static_cast<char*>(data);
    while (count > 0) {
        ssize_t n = pread(static_cast<int>(file), p, static_cast<size_t>(count),
                          static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a read past what was written is a store failure
        p += n;
        offset += static_cast<uint64_t>(n);
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

void TempFileClose(int64_t file) {
    if (file >= 0) close(static_cast<int>(file));
}

}  // namespace linejpeg::platform
