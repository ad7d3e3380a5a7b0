/*
 * A host that gives linejpeg its own context through the I/O callbacks: the JPEG is read
 * into memory first and decoded from there to a binary PGM/PPM.
 *
 *   memory_source IN.jpg OUT.pnm
 *
 * The IoCallbacks table is the first member of the host's struct MemorySource, so the
 * source pointer that IFFOpen hands to the open callback is the struct itself. The open
 * callback keeps it in a small table; the file number it returns is the index there, and
 * the other callbacks, which see only that number, find their struct through it.
 */
#include <linejpeg/linejpeg.h>
#include <stdio.h>
#include <stdlib.h>

struct MemorySource {
    IoCallbacks callbacks; /* first member: IFFOpen's source points here */
    const unsigned char* data;
    size_t size;
    size_t position;
};

/* At most four handles are open at once, so four files. */
static struct MemorySource* openSources[4];

static struct MemorySource* SourceOf(int32_t file) {
    return file >= 0 && file < 4 ? openSources[file] : NULL;
}

static int32_t LINEJPEG_CALL MemOpen(const void* source, int32_t flags, int32_t permission) {
    (void)permission;
    if (flags != 0x8000) return -1; /* reading only */
    for (int32_t file = 0; file < 4; ++file) {
        if (openSources[file] == NULL) {
            openSources[file] = (struct MemorySource*)source;
            openSources[file]->position = 0;
            return file;
        }
    }
    return -1;
}

static int32_t LINEJPEG_CALL MemClose(int32_t file) {
    if (SourceOf(file) == NULL) return -1;
    openSources[file] = NULL;
    return 0;
}

static int32_t LINEJPEG_CALL MemRead(int32_t file, void* buffer, int32_t count) {
    struct MemorySource* s = SourceOf(file);
    if (s == NULL || count <= 0) return -1;
    size_t n = s->size - s->position;
    if (n > (size_t)count) n = (size_t)count;
    for (size_t i = 0; i < n; ++i) ((unsigned char*)buffer)[i] = s->data[s->position + i];
    s->position += n;
    return (int32_t)n; /* 0 at the end */
}

/* Every callback but seek must be given, also write for a source that is only read. */
static int32_t LINEJPEG_CALL MemWrite(int32_t file, const void* buffer, int32_t count) {
    (void)file;
    (void)buffer;
    (void)count;
    return -1;
}

/* Origin 0, 1, 2: from the start, the current position, the end. */
static int32_t LINEJPEG_CALL MemSeek(int32_t file, int32_t offset, int32_t origin) {
    struct MemorySource* s = SourceOf(file);
    if (s == NULL || origin < 0 || origin > 2) return -1;
    long long base = origin == 0 ? 0 : origin == 1 ? (long long)s->position : (long long)s->size;
    long long target = base + offset;
    if (target < 0 || target > (long long)s->size || target > INT32_MAX) return -1;
    s->position = (size_t)target;
    return (int32_t)target;
}

/* The whole file in a malloc'ed buffer, or NULL. */
static unsigned char* ReadWholeFile(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    size_t used = 0, capacity = 0;
    while (f != NULL) {
        if (used == capacity) {
            capacity = capacity != 0 ? capacity * 2 : 65536;
            unsigned char* grown = realloc(data, capacity);
            if (grown == NULL) break;
            data = grown;
        }
        size_t n = fread(data + used, 1, capacity - used, f);
        used += n;
        if (n == 0) {
            int failed = ferror(f);
            fclose(f);
            *size = used;
            if (!failed) return data;
            f = NULL;
        }
    }
    if (f != NULL) fclose(f);
    free(data);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s IN.jpg OUT.pnm\n", argv[0]);
        return 2;
    }
    struct MemorySource source = {{MemOpen, MemClose, MemRead, MemWrite, MemSeek}, NULL, 0, 0};
    unsigned char* data = ReadWholeFile(argv[1], &source.size);
    if (data == NULL) {
        fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 1;
    }
    source.data = data;

    int32_t info[IffInfoWords] = {0};
    int32_t handle = IFFOpen(&source, IffModeRead | IffModeCallbacks, info);
    if (handle < 0) {
        const char* meaning = NULL;
        const char* name = IffResultName(handle, &meaning);
        fprintf(stderr, "%s: %s (%d): %s\n", argv[1], name, (int)-handle, meaning);
        free(data);
        return 1;
    }
    int channels = info[IffInfoColorType] == IffColorRgb ? 3 : 1;
    size_t lineBytes = (size_t)info[IffInfoWidth] * (size_t)channels;
    unsigned char* line = malloc(lineBytes);
    FILE* out = fopen(argv[2], "wb");
    int ok = line != NULL && out != NULL;
    if (ok) {
        fprintf(out, "P%c\n%d %d\n255\n", channels == 3 ? '6' : '5', (int)info[IffInfoWidth],
                (int)info[IffInfoHeight]);
    }
    for (int32_t y = 0; ok && y < info[IffInfoHeight]; ++y) {
        ok = IFFGetLine(handle, 1, line) == IffOk && fwrite(line, 1, lineBytes, out) == lineBytes;
    }
    int32_t closed = IFFClose(handle);
    if (out != NULL && fclose(out) != 0) ok = 0;
    free(line);
    free(data);
    if (closed != IffOk) {
        fprintf(stderr, "%s: %s\n", argv[1], IffResultName(closed, NULL));
        ok = 0;
    }
    return ok ? 0 : 1;
}
