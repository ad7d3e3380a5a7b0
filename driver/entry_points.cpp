// The six exported entry points and the process-wide table of four handles.
#include <cstring>

#include "codec/markers/markers.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace linejpeg {
namespace {

constexpr int kHandleSlots = 4;
constexpr int32_t kReadFlags = 0x8000;   // untranslated, read only
constexpr int32_t kWriteFlags = 0x8302;  // untranslated, create, truncate, read and write
constexpr int32_t kPermission = 438;     // octal 666
constexpr int32_t kMaxFrameSize = 65535;

DriverContext* gHandles[kHandleSlots] = {};

DriverContext* ContextOf(int32_t handle) {
    if (handle < 0 || handle >= kHandleSlots) return nullptr;
    return gHandles[handle];
}

bool IsReadHandle(const DriverContext& ctx) {
    return ctx.openMode == 0 || ctx.openMode == 3;
}

// Validates and copies the caller's ImageInfo for writing.
int TakeWriteInfo(DriverContext& ctx, const int32_t* info) {
    ctx.width = info[IffInfoWidth];
    ctx.height = info[IffInfoHeight];
    ctx.colorType = info[IffInfoColorType];
    ctx.bitsPerSample = info[IffInfoBitsPerSample];
    if ((ctx.colorType != IffColorGray && ctx.colorType != IffColorRgb) || ctx.bitsPerSample != 8) {
        return IffErrUnsupported;
    }
    uint32_t format = static_cast<uint32_t>(info[IffInfoFormatCode]);
    if (format >= 2 && format <= 7) return IffErrUnsupported;
    if (format != 0 && format != 1 && format != 8) return IffErrInvalid;
    // A frame header carries width and height in 16 bits; anything else would be written
    // as a corrupt header.
    if (ctx.width < 1 || ctx.width > kMaxFrameSize || ctx.height < 1 ||
        ctx.height > kMaxFrameSize) {
        return IffErrInvalid;
    }
    return IffOk;
}

}  // namespace

void InitDecoderRecords(DriverContext& ctx) {
    ctx.decompress = DecompressState{};
    ctx.decoderMethods = DecoderMethods{};
    ctx.decoder = DecoderWork{};
    ctx.decompress.methods = &ctx.decoderMethods;
    ctx.decompress.memory = &ctx.memoryMethods;
    InitMemoryManager(&ctx.memoryMethods);
}

int OpenReadContext(DriverContext& ctx, const void* source) {
    ctx.fileHandle = ctx.callbacks.open(source, kReadFlags, kPermission);
    if (ctx.fileHandle < 0) return IffErrOpenFailed;
    const int r = CreateStreamBuffer(ctx, kStreamCapacity);
    if (r != IffOk) return r;
    InitDecoderRecords(ctx);
    return IffOk;
}

int OpenWriteContext(DriverContext& ctx, const void* source) {
    if (ctx.openMode != 0 && ctx.openMode != 1) return IffErrUnsupported;
    ctx.fileHandle = ctx.callbacks.open(source, kWriteFlags, kPermission);
    if (ctx.fileHandle < 0) return IffErrOpenFailed;
    ctx.compress.methods = &ctx.encoderMethods;
    ctx.compress.memory = &ctx.memoryMethods;
    InitMemoryManager(&ctx.memoryMethods);
    int r = SetCompressDefaults(ctx.compress, 75);
    if (r != IffOk) return r;
    if (ctx.colorType == IffColorGray) {
        ctx.compress.inputColorSpace = ColorGray;
        ctx.compress.inputComponents = 1;
    } else {
        ctx.compress.inputColorSpace = ColorRgb;
        ctx.compress.inputComponents = 3;
    }
    r = CreateStreamBuffer(ctx, kStreamCapacity);
    if (r != IffOk) return r;
    ctx.compress.imageWidth = ctx.width;
    ctx.compress.imageHeight = ctx.height;
    ctx.compress.precision = 8;
    ctx.headersPending = 1;
    return IffOk;
}

int32_t ReleaseContext(DriverContext& ctx) {
    if (ctx.memoryMethods.FreeAll != nullptr) ctx.memoryMethods.FreeAll(&ctx.memoryMethods);
    FreeStreamBuffer(ctx);
    int32_t closed = 0;
    if (ctx.fileHandle >= 0) closed = ctx.callbacks.close(ctx.fileHandle);
    ctx.fileHandle = -1;
    return closed;
}

namespace {

int OpenForReading(DriverContext& ctx, const void* source) {
    int r = OpenReadContext(ctx, source);
    if (r != IffOk) return r;
    r = OpenDecoder(ctx);
    if (r != IffOk) return r;
    ctx.width = ctx.decompress.imageWidth;
    ctx.height = ctx.decompress.imageHeight;
    ctx.bitsPerSample = 8;
    ctx.colorType = ctx.decompress.outColorSpace == ColorGray ? IffColorGray : IffColorRgb;
    ctx.openedFrame = DescribeFrame(ctx.decompress);
    return IffOk;
}

// Records a line request's result: IffOk never hides an early end already recorded.
void RecordLineResult(DriverContext& ctx, int r) {
    if (r == IffOk && ctx.lastResult == IffErrDataEnded) return;
    ctx.lastResult = r;
}

// Records a failure after which the handle delivers nothing more: every later line request
// and seek returns it, and so does IFFClose.
int FailReading(DriverContext& ctx, int r) {
    ctx.readFailure = r;
    ctx.lastResult = r;
    return r;
}

// Restarts reading at line 0: from the decoded planes when the decoder holds them, else by
// reading the file again from its start, which must hold the frame IFFOpen reported. A
// missing or failing seek callback leaves the handle as it was.
int RestartReading(DriverContext& ctx) {
    if (RewindDecoderInPlace(ctx)) {
        ctx.currentLine = 0;
        return IffOk;
    }
    if (ctx.callbacks.seek == nullptr) return IffErrUnsupported;
    if (ctx.callbacks.seek(ctx.fileHandle, 0, 0) < 0) return IffErrUnsupported;
    (void)DriveDecoder(ctx, 2);
    (void)DriveDecoder(ctx, 3);
    ctx.stream.position = ctx.stream.bufferStart;
    ctx.stream.count = 0;
    ctx.stream.atEnd = 0;
    ctx.currentLine = 0;
    InitDecoderRecords(ctx);
    const int r = OpenDecoder(ctx, &ctx.openedFrame);
    // The file no longer reads as it did: the handle can only report the failure.
    if (r != IffOk) return FailReading(ctx, r);
    return IffOk;
}

// Counts one more line requested or skipped; the count stops at INT32_MAX rather than wrap
// (every line past the end repeats one of the last stripe's, so nothing is lost).
void CountLine(DriverContext& ctx) {
    if (ctx.currentLine < INT32_MAX) ++ctx.currentLine;
}

[[nodiscard]] int SkipLine(DriverContext& ctx) {
    ctx.callerLine = nullptr;
    const int r = DriveDecoder(ctx, 1);
    RecordLineResult(ctx, r);
    return r;
}

// Skips forward to `line`, decoding without converting. Past the end of the image the
// requests go round the last stripe, so only the remainder of a whole number of rounds is
// skipped there: the cost is bounded by the image's height and one stripe, whatever line
// is asked for.
int SkipToLine(DriverContext& ctx, int32_t line) {
    while (ctx.currentLine < line && ctx.currentLine < ctx.height) {
        const int r = SkipLine(ctx);
        if (r != IffOk) return r;
        CountLine(ctx);
    }
    if (ctx.currentLine >= line) return IffOk;
    for (int32_t n = (line - ctx.currentLine) % LinesRepeatedPastEnd(ctx); n > 0; --n) {
        const int r = SkipLine(ctx);
        if (r != IffOk) return r;
    }
    ctx.currentLine = line;
    return IffOk;
}

void StoreInt32(void* output, int32_t value) {
    memcpy(output, &value, sizeof value);
}

int ControlResolution(DriverContext& ctx, int32_t value, void* output) {
    const bool horizontal = (value & IffResHorizontal) != 0;
    const bool vertical = (value & IffResVertical) != 0;
    if ((horizontal || vertical) && output == nullptr) return IffErrInvalid;
    auto* out = static_cast<unsigned char*>(output);
    if (ctx.openMode == 1) {
        // The densities go into the JFIF header written with the first line; a change
        // after that would contradict the header already written.
        if (!ctx.headersPending) return IffErrInvalid;
        if (horizontal) {
            int32_t x;
            memcpy(&x, out, sizeof x);
            ctx.compress.xDensity = static_cast<uint16_t>(x);
            out += sizeof x;
        }
        if (vertical) {
            int32_t y;
            memcpy(&y, out, sizeof y);
            ctx.compress.yDensity = static_cast<uint16_t>(y);
        }
        ctx.compress.densityUnit = 1;
        return IffOk;
    }
    const DecompressState& d = ctx.decompress;
    int32_t x = d.xDensity;
    int32_t y = d.yDensity;
    int32_t h;
    int32_t v;
    switch (d.densityUnit) {
        case 0:
            h = 300;
            v = x != 0 ? static_cast<int32_t>(static_cast<int64_t>(y) * 300 / x) : 300;
            break;
        case 1:
            h = x;
            v = y;
            break;
        case 2:
            h = static_cast<int32_t>(x * 2.54);
            v = static_cast<int32_t>(y * 2.54);
            break;
        default:
            return IffErrNotImplemented;
    }
    if (horizontal) {
        StoreInt32(out, h);
        out += sizeof(int32_t);
    }
    if (vertical) StoreInt32(out, v);
    return IffOk;
}

}  // namespace
}  // namespace linejpeg

using namespace linejpeg;

extern "C" {

LINEJPEG_API int32_t LINEJPEG_CALL IFFOpen(const void* source, int32_t mode, int32_t* info) {
    int slot = 0;
    while (slot < kHandleSlots && gHandles[slot] != nullptr) ++slot;
    if (slot == kHandleSlots) return -IffErrNoHandle;

    // Caller misuse is refused before anything is obtained or called.
    if (info == nullptr || source == nullptr) return -IffErrInvalid;
    const IoCallbacks* callbacks = &kDefaultCallbacks;
    if ((mode & IffModeCallbacks) != 0) {
        callbacks = static_cast<const IoCallbacks*>(source);
        if (callbacks->open == nullptr || callbacks->close == nullptr ||
            callbacks->read == nullptr || callbacks->write == nullptr) {
            return -IffErrInvalid;
        }
        mode &= ~IffModeCallbacks;
    }

    auto* ctx = static_cast<DriverContext*>(platform::ProcessHeapAlloc(sizeof(DriverContext)));
    if (ctx == nullptr) return -IffErrNoMemory;
    memset(static_cast<void*>(ctx), 0, sizeof(DriverContext));
    gHandles[slot] = ctx;
    ctx->callbacks = *callbacks;
    info[IffInfoReserved] = 0;
    ctx->currentLine = 0;
    ctx->lastResult = IffOk;
    ctx->openMode = mode & 0x7FFF;
    ctx->fileHandle = -1;

    int r;
    switch (ctx->openMode) {
        case 1:
        case 2:
            r = TakeWriteInfo(*ctx, info);
            if (r == IffOk) r = OpenWriteContext(*ctx, source);
            break;
        case 0:
        case 3:
            r = OpenForReading(*ctx, source);
            if (r == IffOk) {
                info[IffInfoWidth] = ctx->width;
                info[IffInfoHeight] = ctx->height;
                info[IffInfoColorType] = ctx->colorType;
                info[IffInfoBitsPerSample] = 8;
                info[IffInfoFormatCode] = 1;
            }
            break;
        default:
            r = IffErrInvalid;  // bits 8..14 make an unknown mode: nothing is opened
            break;
    }
    if (r != IffOk) {
        (void)ReleaseContext(*ctx);
        platform::ProcessHeapFree(ctx);
        gHandles[slot] = nullptr;
        return -r;
    }
    ctx->lineBytes = ctx->colorType == IffColorRgb ? 3 * ctx->width : ctx->width;
    ctx->reportedLineBytes = ctx->lineBytes;
    return slot;
}

LINEJPEG_API int32_t LINEJPEG_CALL IFFClose(int32_t handle) {
    DriverContext* ctx = ContextOf(handle);
    if (ctx == nullptr) return IffErrInvalid;
    if (ctx->openMode == 1) {
        (void)DriveEncoder(*ctx, 2);
        (void)DriveEncoder(*ctx, 3);
        ctx->memoryMethods.FreeAll(&ctx->memoryMethods);  // also when no line was put
        WriteEndOfImage(*ctx);
        (void)FlushStreamBuffer(*ctx);
    } else {
        (void)DriveDecoder(*ctx, 2);
        (void)DriveDecoder(*ctx, 3);
    }
    int32_t result = ctx->lastResult;
    // A write handle whose headers are in the file but that got fewer lines than its frame
    // header says (none at all after IFFPutLine with a count of 0) leaves a scan shorter
    // than the frame: report it rather than claim success.
    if (result == IffOk && ctx->openMode == 1 && !ctx->headersPending &&
        ctx->currentLine < ctx->height) {
        result = IffErrDataEnded;
    }
    const int32_t closed = ReleaseContext(*ctx);
    platform::ProcessHeapFree(ctx);
    gHandles[handle] = nullptr;
    return closed != 0 ? IffErrCloseFailed : result;
}

LINEJPEG_API int32_t LINEJPEG_CALL IFFGetLine(int32_t handle, uint32_t count, void* buffer) {
    DriverContext* ctx = ContextOf(handle);
    if (ctx == nullptr || !IsReadHandle(*ctx)) return IffErrInvalid;
    if (buffer == nullptr && count > 0) return IffErrInvalid;
    if (ctx->readFailure != IffOk) return ctx->readFailure;
    // The caller's lines are as long as IFFOpen said; a decoder that would write more is
    // never let near them.
    if (DecodedLineBytes(ctx->decompress) > ctx->lineBytes) {
        return FailReading(*ctx, IffErrBadData);
    }
    auto* line = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        ctx->callerLine = line;
        int r = DriveDecoder(*ctx, 1);
        RecordLineResult(*ctx, r);
        if (r != IffOk) return r;
        line += ctx->lineBytes;
        CountLine(*ctx);
    }
    return IffOk;
}

LINEJPEG_API int32_t LINEJPEG_CALL IFFPutLine(int32_t handle, uint32_t count, const void* buffer) {
    DriverContext* ctx = ContextOf(handle);
    if (ctx == nullptr || ctx->openMode != 1) return IffErrInvalid;
    if (buffer == nullptr && count > 0) return IffErrInvalid;
    if (ctx->headersPending) {
        if (ctx->colorType == IffColorGray) SetGrayFrame(ctx->compress);
        ctx->lastResult = PrepareEncoder(*ctx);
        if (ctx->lastResult != IffOk) return ctx->lastResult;
        WriteFileHeader(*ctx, ctx->compress);
        // Once the header is in the file the first-line steps cannot run again (a second
        // header would corrupt the file): a failed start leaves the handle failed.
        ctx->headersPending = 0;
        int r = DriveEncoder(*ctx, 0);
        if (ctx->lastResult != IffErrWriteFailed) ctx->lastResult = r;
        if (ctx->lastResult != IffOk) return ctx->lastResult;
    }
    // The encoder reads the caller's line only.
    auto* line = static_cast<uint8_t*>(const_cast<void*>(buffer));
    for (uint32_t i = 0; i < count && ctx->lastResult == IffOk; ++i) {
        ctx->callerLine = line;
        int r = DriveEncoder(*ctx, 1);
        if (ctx->lastResult != IffErrWriteFailed) ctx->lastResult = r;
        line += ctx->lineBytes;
        CountLine(*ctx);
    }
    return ctx->lastResult;
}

LINEJPEG_API int32_t LINEJPEG_CALL IFFSeek(int32_t handle, int32_t line) {
    DriverContext* ctx = ContextOf(handle);
    if (ctx == nullptr || ctx->openMode != 0 || line < 0) return IffErrInvalid;
    if (ctx->readFailure != IffOk) return ctx->readFailure;
    // An early end of the file stays the handle's result: seeking does not make the
    // image whole.
    if (ctx->lastResult != IffErrDataEnded) ctx->lastResult = IffOk;
    if (line == ctx->currentLine) return IffOk;
    if (line < ctx->currentLine) {
        int r = RestartReading(*ctx);
        if (r != IffOk) return r;
    }
    return SkipToLine(*ctx, line);
}

LINEJPEG_API int32_t LINEJPEG_CALL IFFControl(int32_t handle, int32_t code, int32_t value,
                                              int32_t /*reserved*/, void* output) {
    DriverContext* ctx = ContextOf(handle);
    if (ctx == nullptr) return IffErrInvalid;
    switch (code & ~0x8000) {
        case IffCtlGetError:
            if (output == nullptr) return IffErrInvalid;
            StoreInt32(output, ctx->lastResult);
            return IffOk;
        case IffCtlGetLineBytes: {
            if (output == nullptr) return IffErrInvalid;
            int16_t bytes = static_cast<int16_t>(ctx->reportedLineBytes);
            memcpy(output, &bytes, sizeof bytes);
            return IffOk;
        }
        case IffCtlNoOp:
            return IffOk;
        case IffCtlResolution:
            return ControlResolution(*ctx, value, output);
        case IffCtlJpegQuality:
            // Quality applies to writing, and only while the tables are not yet in the file.
            if (ctx->openMode != 1 || !ctx->headersPending) return IffErrInvalid;
            return SetQuality(ctx->compress, static_cast<int16_t>(value));
        default:
            return IffErrUnsupported;
    }
}

}  // extern "C"
