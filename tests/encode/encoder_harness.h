// A write handle's DriverContext on an in-memory file, built as IFFOpen builds it but
// outside the handle table, so that tests can drive the encoder's steps one by one and look
// at its working fields.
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
        (void)ReleaseContext(*ctx_);
        free(ctx_);
    }
    EncoderHarness(const EncoderHarness&) = delete;
    EncoderHarness& operator=(const EncoderHarness&) = delete;

    // The state of a write handle after IFFOpen: defaults at quality 75, the image size and
    // the input colour space set. Returns the first failure.
    int Open(int32_t width, int32_t height, int channels) {
        DriverContext& c = *ctx_;
        c.callbacks = file.callbacks;
        c.openMode = IffModeWrite;
        c.width = width;
        c.height = height;
        c.colorType = channels == 1 ? IffColorGray : IffColorRgb;
        c.lineBytes = width * channels;
        return OpenWriteContext(c, &file);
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
