// The driver: the per-handle DriverContext and its StreamBuffer, the byte path between the
// codec and the handle's I/O callbacks.
//
// Call sequence: IFFOpen obtains a zeroed DriverContext, opens the file through the
// callbacks and calls CreateStreamBuffer; the codec then reads (ReadByte, ReadWord,
// SkipBytes, UnreadByte) or writes (WriteByte, WriteWord, WriteMarker) through the buffer;
// IFFClose flushes a write handle's buffer (FlushStreamBuffer), then FreeStreamBuffer and
// the close callback.
#pragma once

#include <cstdint>

#include "codec/decode/decode.h"
#include "codec/encode/encode.h"
#include "codec/memory/memory.h"
#include "linejpeg/linejpeg.h"

namespace linejpeg {

inline constexpr int32_t kStreamCapacity = 262140;  // 0x3FFFC bytes per handle
inline constexpr int32_t kPutBackRoom = 5;          // bytes in front of bufferStart

struct StreamBuffer {
    uint8_t* bufferStart;  // first data byte; the heap block begins kPutBackRoom bytes earlier
    uint8_t* position;     // next byte to read, or next free byte when writing
    int32_t count;         // unread bytes from position on, or bytes held when writing
    int32_t capacity;
    int32_t atEnd;  // the read callback has reported the end (or an error): no more reads
};

struct DriverContext {
    int32_t fileHandle;  // from the open callback; -1 while no file is open
    int32_t openMode;    // 0 or 3 read, 1 write
    int32_t colorType;   // 1 grey, 3 RGB
    int32_t bitsPerSample;
    int32_t width;
    int32_t height;
    int32_t lineBytes;  // distance between lines in the caller's buffer
    int32_t reportedLineBytes;
    int32_t currentLine;  // lines read, skipped or written so far
    StreamBuffer stream;
    IoCallbacks callbacks;
    int32_t lastResult;
    DecompressState decompress;
    DecoderMethods decoderMethods;
    MemoryMethods memoryMethods;
    CompressState compress;
    EncoderMethods encoderMethods;
    int32_t headersPending;      // a write handle has not yet written its headers
    uint8_t* callerLine;         // the caller's line of the current request (null: skip)
    int32_t readFailure;         // a read handle whose restart failed: every request returns it
    FrameSignature openedFrame;  // a read handle's frame as IFFOpen reported it
    DecoderWork decoder;
    EncoderWork encoder;
    int16_t dctWorkspace[64];
};

// Handle contexts as IFFOpen builds them (the tests' harnesses are built by the same
// functions). Each starts from a zeroed DriverContext whose callbacks are set.
//
// The decoder's records reset and wired to the handle's memory manager; no file involved.
void InitDecoderRecords(DriverContext& ctx);
// A read handle before its headers are read: the file opened through the callbacks, the
// stream buffer obtained, the decoder's records ready. IffOk, IffErrOpenFailed or
// IffErrNoMemory.
[[nodiscard]] int OpenReadContext(DriverContext& ctx, const void* source);
// A write handle as IFFOpen leaves it (openMode, width, height and colorType taken from
// ImageInfo): the file opened, the encoder's defaults at quality 75, the stream buffer
// obtained, the headers pending. IffOk or the first failure.
[[nodiscard]] int OpenWriteContext(DriverContext& ctx, const void* source);
// Releases everything a context holds: working memory, buffer, file. Returns the close
// callback's result (0 when no file was open).
int32_t ReleaseContext(DriverContext& ctx);

// Obtains capacity + kPutBackRoom bytes from the process heap. IffOk or IffErrNoMemory.
[[nodiscard]] int CreateStreamBuffer(DriverContext& ctx, int32_t capacity);
// Returns the block to the process heap; nothing happens when no buffer exists.
void FreeStreamBuffer(DriverContext& ctx);

// Refills from the read callback and returns the next byte. At the end of the file (or on
// a read error) the buffer supplies 0xFF 0xD9, and records IffErrDataEnded when a scan has
// started and fewer than mcuRows - 1 MCU rows are complete.
[[nodiscard]] int RefillStreamBuffer(DriverContext& ctx);

[[nodiscard]] inline int ReadByte(DriverContext& ctx) {
    StreamBuffer& s = ctx.stream;
    if (s.count > 0) {
        --s.count;
        return *s.position++;
    }
    return RefillStreamBuffer(ctx);
}

[[nodiscard]] inline int ReadWord(DriverContext& ctx) {
    int high = ReadByte(ctx);
    return (high << 8) | ReadByte(ctx);
}

inline void SkipBytes(DriverContext& ctx, int32_t n) {
    for (; n > 0; --n) (void)ReadByte(ctx);
}

// The byte becomes the next byte to read. At most two bytes are put back between reads.
inline void UnreadByte(DriverContext& ctx, int b) {
    StreamBuffer& s = ctx.stream;
    --s.position;
    *s.position = static_cast<uint8_t>(b);
    ++s.count;
}

// Writes the held bytes through the write callback and empties the buffer; a short write
// records IffErrWriteFailed. Returns lastResult.
int FlushStreamBuffer(DriverContext& ctx);

inline void WriteByte(DriverContext& ctx, int b) {
    StreamBuffer& s = ctx.stream;
    if (s.count + 1 > s.capacity) (void)FlushStreamBuffer(ctx);
    *s.position++ = static_cast<uint8_t>(b);
    ++s.count;
}

inline void WriteWord(DriverContext& ctx, int v) {
    WriteByte(ctx, (v >> 8) & 0xFF);
    WriteByte(ctx, v & 0xFF);
}

inline void WriteMarker(DriverContext& ctx, int code) {
    WriteByte(ctx, 0xFF);
    WriteByte(ctx, code);
}

// The default callbacks over the platform's file layer.
extern const IoCallbacks kDefaultCallbacks;

}  // namespace linejpeg
