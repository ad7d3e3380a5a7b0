/* SPDX-License-Identifier: MIT */
/*
 * linejpeg — a JPEG raster driver that reads and writes images one scan line at a time.
 *
 * Call sequence:
 *   handle = IFFOpen(source, mode, info);   // >= 0: a handle 0..3; < 0: the negated result code
 *   reading:  IFFGetLine(handle, count, buffer) / IFFSeek(handle, line) / IFFControl(...)
 *   writing:  IFFControl(quality, resolution) before the first line, then IFFPutLine(...)
 *   IFFClose(handle);                        // finishes the file, frees everything
 *
 * At most four handles are open at once. The library writes no messages and keeps no
 * settings outside the handles.
 *
 * Threads: the library is not thread-safe. No two calls may run at the same time, not even
 * on different handles; a host that calls it from several threads serialises every call
 * (one lock around each entry point). Handles may be used alternately, from any thread.
 */
#ifndef LINEJPEG_LINEJPEG_H
#define LINEJPEG_LINEJPEG_H

#include <stdint.h>

/* The version of this header and of the library built from it. */
#define LINEJPEG_VERSION_MAJOR 0
#define LINEJPEG_VERSION_MINOR 1
#define LINEJPEG_VERSION_PATCH 0
#define LINEJPEG_VERSION_STRING "0.1.0"

/* Calling convention of the entry points and of the I/O callbacks: the C default (cdecl)
 * everywhere. On 32-bit Windows the six names are exported undecorated. */
#if defined(_WIN32)
#define LINEJPEG_CALL __cdecl
#else
#define LINEJPEG_CALL
#endif

#if defined(_WIN32)
#if defined(LINEJPEG_BUILDING)
#define LINEJPEG_API __declspec(dllexport)
#elif defined(LINEJPEG_STATIC)
#define LINEJPEG_API
#else
#define LINEJPEG_API __declspec(dllimport)
#endif
#else
#define LINEJPEG_API __attribute__((visibility("default")))
#endif

/* inline in C99 and C++; the compilers' own spelling for C89 hosts. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define LINEJPEG_INLINE inline
#elif defined(_MSC_VER)
#define LINEJPEG_INLINE __inline
#else
#define LINEJPEG_INLINE __inline__
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Every entry point returns one; IFFOpen returns it negated. */
enum {
    IffOk = 0,
    IffErrNoHandle = 1, /* all four handles are in use */
    IffErrInvalid = 2,  /* invalid handle or argument, or a structure the decoder cannot handle */
    IffErrUnsupported = 3,    /* not 8-bit grey or RGB, format code 2..7, open mode 2, unknown
                                 control code, a backward IFFSeek without a working seek callback */
    IffErrNotImplemented = 4, /* arithmetic coding, an unknown density unit */
    IffErrNoMemory = 5,       /* the heap refused memory, or a multi-scan temporary file failed */
    IffErrBadData = 7,        /* malformed or unsupported JPEG stream */
    IffErrOpenFailed = 8,     /* the open callback failed */
    IffErrCloseFailed = 9,    /* the close callback failed */
    IffErrDataEnded = 10,     /* the file ended early, or a restart marker came out of sequence */
    IffErrWriteFailed = 11    /* the write callback wrote fewer bytes than asked */
};

/* Control codes of IFFControl (bit 15 of the code is ignored). */
enum {
    IffCtlGetError = 0,        /* output: int32_t, the handle's last result */
    IffCtlGetLineBytes = 1,    /* output: int16_t, bytes per line (low 16 bits) */
    IffCtlNoOp = 3,            /* accepted, no effect */
    IffCtlResolution = 7,      /* value: IffResHorizontal | IffResVertical; output: int32_t[],
                                  one per bit: the file's dpi, or on a write handle the dpi to
                                  write (before the first line) */
    IffCtlJpegQuality = 0x5701 /* value: quality (low 16 bits, signed, clamped to 1..100); write
                                  handles, before the first line */
};

/* Bits of the value argument of IffCtlResolution. */
enum { IffResHorizontal = 1, IffResVertical = 2 };

/* Open modes. IffModeCallbacks may be added to any of them: source is then an IoCallbacks*. */
enum {
    IffModeRead = 0,
    IffModeWrite = 1,
    IffModeReadNoSeek = 3, /* reads exactly as IffModeRead; IFFSeek is refused */
    IffModeCallbacks = 0x80
};

/* ImageInfo: an array of at least IffInfoWords 32-bit words owned by the host.
 * Reading: IFFOpen fills width, height, colour type, bits per sample (8), format code (1).
 * Writing: the host fills width and height (1..65535), colour type (1 grey, 3 RGB),
 * bits per sample (8) and format code (0, 1 or 8). IFFOpen sets word 6 to 0 in both. */
enum {
    IffInfoWidth = 1,
    IffInfoHeight = 2,
    IffInfoColorType = 3,
    IffInfoBitsPerSample = 4,
    IffInfoFormatCode = 5,
    IffInfoReserved = 6,
    IffInfoWords = 7
};

/* Colour types of ImageInfo word 3. */
enum { IffColorGray = 1, IffColorRgb = 3 };

/* I/O callbacks. The open callback receives IFFOpen's source unchanged, the access flags
 * (0x8000 for reading, 0x8302 for writing: create or truncate) and the permission 438.
 * The file number it returns is what the other callbacks receive.
 *
 * A host passes its own context by making the IoCallbacks table the first member of a
 * struct of its own and giving that struct's address as source; the open callback casts
 * source back and keeps the struct where its file number finds it:
 *
 *   struct MemorySource { IoCallbacks callbacks; const unsigned char* data; ... };
 *   struct MemorySource src = {{MemOpen, MemClose, MemRead, MemWrite, MemSeek}, bytes, ...};
 *   IFFOpen(&src, IffModeRead | IffModeCallbacks, info);   // MemOpen sees &src
 *
 * (examples/memory_source.c is a complete host.)
 *
 * A callback runs in the middle of the entry point that called it and must not call the
 * library (no entry point, on any handle): a read callback that closed its own handle, for
 * one, would free the memory the request it serves is still working in. */
typedef int32_t(LINEJPEG_CALL* IffOpenFn)(const void* source, int32_t flags, int32_t permission);
/* 0 on success. */
typedef int32_t(LINEJPEG_CALL* IffCloseFn)(int32_t file);
/* Bytes read, 1..count; 0 or negative when nothing more can be read. */
typedef int32_t(LINEJPEG_CALL* IffReadFn)(int32_t file, void* buffer, int32_t count);
/* Bytes written; anything other than count is a failure. */
typedef int32_t(LINEJPEG_CALL* IffWriteFn)(int32_t file, const void* buffer, int32_t count);
/* New position, or negative on failure. Used only by a backward IFFSeek (origin 0: start). */
typedef int32_t(LINEJPEG_CALL* IffSeekFn)(int32_t file, int32_t offset, int32_t origin);

typedef struct IoCallbacks {
    IffOpenFn open;
    IffCloseFn close;
    IffReadFn read;
    IffWriteFn write;
    IffSeekFn seek; /* may be null: a backward IFFSeek is then refused */
} IoCallbacks;

/* Opens an image. source: a zero-terminated file name, or an IoCallbacks* when mode has
 * IffModeCallbacks. Returns a handle 0..3, or the negated result code.
 * A file with one scan per component (or group of components) is decoded whole here,
 * before IFFOpen returns: the time grows with the size its frame header declares, and the
 * decoded planes beyond a 1,000,000-byte budget go to a temporary file. */
LINEJPEG_API int32_t LINEJPEG_CALL IFFOpen(const void* source, int32_t mode, int32_t* info);

/* Finishes the file (writing: end-of-image marker), frees every allocation and closes the
 * file. Returns the handle's last result, or IffErrCloseFailed; a write handle whose headers
 * are written but that got fewer lines than its height returns IffErrDataEnded. */
LINEJPEG_API int32_t LINEJPEG_CALL IFFClose(int32_t handle);

/* Decodes count lines into buffer, width (grey) or 3 x width (RGB) bytes apart. (Above
 * 32,767 bytes a line is longer than the 16 bits IffCtlGetLineBytes reports.) */
LINEJPEG_API int32_t LINEJPEG_CALL IFFGetLine(int32_t handle, uint32_t count, void* buffer);

/* Encodes count lines from buffer, width (grey) or 3 x width (RGB) bytes apart. */
LINEJPEG_API int32_t LINEJPEG_CALL IFFPutLine(int32_t handle, uint32_t count, const void* buffer);

/* Positions a mode-0 read handle so that the next IFFGetLine returns line (0 = first). */
LINEJPEG_API int32_t LINEJPEG_CALL IFFSeek(int32_t handle, int32_t line);

/* Queries or sets a handle's state; see the IffCtl codes. reserved is not used. */
LINEJPEG_API int32_t LINEJPEG_CALL IFFControl(int32_t handle, int32_t code, int32_t value,
                                              int32_t reserved, void* output);

/* The name of a result code ("IffErrBadData"); *meaning, when meaning is not null,
 * receives its one-line meaning ("malformed or unsupported JPEG stream"). IFFOpen's
 * negated codes are accepted as they stand. Not an entry point: compiled into the host. */
static LINEJPEG_INLINE const char* IffResultName(int32_t result, const char** meaning) {
    const char* name = "unknown result code";
    const char* text = "not a result code of this library version";
    const int64_t code = result; /* 64 bits: INT32_MIN negates without overflow */
    switch (code < 0 ? -code : code) {
        case IffOk:
            name = "IffOk";
            text = "success";
            break;
        case IffErrNoHandle:
            name = "IffErrNoHandle";
            text = "all four handles are in use";
            break;
        case IffErrInvalid:
            name = "IffErrInvalid";
            text =
                "invalid handle or argument, or a scan or MCU structure the decoder cannot handle";
            break;
        case IffErrUnsupported:
            name = "IffErrUnsupported";
            text =
                "not 8-bit grey or RGB, an unsupported format code or open mode, an unknown "
                "control code, or a backward seek without a working seek callback";
            break;
        case IffErrNotImplemented:
            name = "IffErrNotImplemented";
            text = "arithmetic coding, or an unknown density unit when the resolution is asked for";
            break;
        case IffErrNoMemory:
            name = "IffErrNoMemory";
            text = "the heap refused memory, or the temporary file of a multi-scan image failed";
            break;
        case IffErrBadData:
            name = "IffErrBadData";
            text = "malformed or unsupported JPEG stream";
            break;
        case IffErrOpenFailed:
            name = "IffErrOpenFailed";
            text = "the open callback failed";
            break;
        case IffErrCloseFailed:
            name = "IffErrCloseFailed";
            text = "the close callback failed";
            break;
        case IffErrDataEnded:
            name = "IffErrDataEnded";
            text = "the file ended early, or a restart marker came out of sequence";
            break;
        case IffErrWriteFailed:
            name = "IffErrWriteFailed";
            text = "the write callback wrote fewer bytes than asked";
            break;
        default:
            break;
    }
    if (meaning) *meaning = text;
    return name;
}

#ifdef __cplusplus
}
#endif

#endif /* LINEJPEG_LINEJPEG_H */
