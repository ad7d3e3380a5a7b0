// The per-handle byte buffer. Layout of the heap block, capacity 262,140:
//   [0..4]  put-back room: the end-of-file marker bytes and bytes pushed back in front of
//           the data land here
//   [5..]   bufferStart: up to capacity data bytes
#include "driver/driver.h"
#include "platform/platform.h"

namespace linejpeg {

int CreateStreamBuffer(DriverContext& ctx, int32_t capacity) {
    auto* block = static_cast<uint8_t*>(
        platform::ProcessHeapAlloc(static_cast<uint64_t>(capacity) + kPutBackRoom));
    if (block == nullptr) return IffErrNoMemory;
    ctx.stream.bufferStart = block + kPutBackRoom;
    ctx.stream.position = ctx.stream.bufferStart;
    ctx.stream.capacity = capacity;
    ctx.stream.count = 0;
    return IffOk;
}

void FreeStreamBuffer(DriverContext& ctx) {
    if (ctx.stream.bufferStart == nullptr) return;
    platform::ProcessHeapFree(ctx.stream.bufferStart - kPutBackRoom);
    ctx.stream.bufferStart = nullptr;
    ctx.stream.position = nullptr;
    ctx.stream.count = 0;
}

int RefillStreamBuffer(DriverContext& ctx) {
    StreamBuffer& s = ctx.stream;
    s.position = s.bufferStart;
    // Once the callback has reported the end or an error, the file stays ended: bytes
    // that a failing source might deliver later would follow an end-of-image marker the
    // decoder has already seen.
    int32_t n = 0;
    if (!s.atEnd) n = ctx.callbacks.read(ctx.fileHandle, s.bufferStart, s.capacity);
    if (n > s.capacity) n = s.capacity;  // a callback may not claim more than it was given
    if (n > 0) {
        s.count = n;
    } else {
        // The end of the file reads as an end-of-image marker, placed in the put-back room
        // so that it never overwrites data the decoder may still push back.
        s.atEnd = 1;
        s.bufferStart[-1] = 0xD9;
        s.bufferStart[-2] = 0xFF;
        s.position = s.bufferStart - 2;
        s.count = 2;
        const int32_t mcuRows = ctx.decompress.mcuRows;
        if (ctx.decoder.mcuRowsDecoded < mcuRows - 1) ctx.lastResult = IffErrDataEnded;
    }
    --s.count;
    return *s.position++;
}

int FlushStreamBuffer(DriverContext& ctx) {
    StreamBuffer& s = ctx.stream;
    int32_t length = static_cast<int32_t>(s.position - s.bufferStart);
    if (length > 0) {
        int32_t n = ctx.callbacks.write(ctx.fileHandle, s.bufferStart, length);
        if (n != length) ctx.lastResult = IffErrWriteFailed;
    }
    s.position = s.bufferStart;
    s.count = 0;
    return ctx.lastResult;
}

}  // namespace linejpeg
