// A write handle's DriverContext built by hand on an in-memory file, so that tests can drive
// the encoder's steps one by one and look at its working fields.
#pragma once

#include <cstdlib>
#include <cstring>

#include "codec/encode/encode_internal.h"
#include "codec/markers/markers.h"
#include "driver/driver.h"
#include "support/test_io.h"

namespace linejpeg::test {

class EncoderHarness {
  public:
    EncoderHarness() {
        ctx_ = static_cast<DriverContext*>(calloc(1, sizeof(DriverContext)));
        ctx_->fileHandle = -1;
    }
    ~EncoderHarness() {
        if (ctx_->memoryMethods.FreeAll != nullptr)
            ctx_->memoryMethods.FreeAll(&ctx_->memoryMethods);
        FreeStreamBuffer(*ctx_);
        if (ctx_->fileHandle >= 0) (void)ctx_->callbacks.close(ctx_->fileHandle);
        free(ctx_);
    }
    EncoderHarness(const EncoderHarness&) = delete;
    EncoderHarness& operator=(const EncoderHarness&) = delete;

    // The state of a write handle after IFFOpen: defaults at quality 75, the image size and
    // the input colour space set. Returns the first failure.
    int Open(int32_t width, int32_t height, int channels) {
        DriverContext& c = *ctx_;
        c.callbacks = file.callbacks;
        c.fileHandle = c.callbacks.open(&file, 0x8302, 438);
        c.openMode = 1;
        c.compress.methods = &c.encoderMethods;
        c.compress.memory = &c.memoryMethods;
        InitMemoryManager(&c.memoryMethods);
        int r = SetCompressDefaults(c.compress, 75);
        if (r != IffOk) return r;
        c.compress.inputColorSpace = channels == 1 ? ColorGray : ColorRgb;
        c.compress.inputComponents = static_cast<int16_t>(channels);
        r = CreateStreamBuffer(c, kStreamCapacity);
        if (r != IffOk) return r;
        c.compress.imageWidth = width;
        c.compress.imageHeight = height;
        c.compress.precision = 8;
        c.lineBytes = width * channels;
        return IffOk;
    }

    // The first-line steps: grey frame, setup, file header, scan start.
    int Start() {
        DriverContext& c = *ctx_;
        if (c.compress.inputColorSpace == ColorGray) SetGrayFrame(c.compress);
        int r = PrepareEncoder(c);
        if (r != IffOk) return r;
        WriteFileHeader(c, c.compress);
        return DriveEncoder(c, 0);
    }

    int PutLine(const uint8_t* line) {
        ctx_->callerLine = const_cast<uint8_t*>(line);
        return DriveEncoder(*ctx_, 1);
    }

    // Flush, release, end-of-image marker, buffer written out. Returns lastResult.
    int Finish() {
        DriverContext& c = *ctx_;
        (void)DriveEncoder(c, 2);
        (void)DriveEncoder(c, 3);
        WriteEndOfImage(c);
        return FlushStreamBuffer(c);
    }

    DriverContext& ctx() { return *ctx_; }
    CompressState& state() { return ctx_->compress; }
    EncoderWork& work() { return ctx_->encoder; }

    MemoryFile file;

  private:
    DriverContext* ctx_;
};

}  // namespace linejpeg::test
