// Test helpers for the decoder's kernels: a handle context with a live memory manager and
// a decoder state wired to it as IFFOpen wires them, released when the helper goes out of
// scope.
#pragma once

#include <cstring>
#include <memory>

#include "codec/decode/decode_internal.h"
#include "driver/driver.h"

namespace linejpeg::test {

struct KernelContext {
    std::unique_ptr<DriverContext> ctx;

    KernelContext() : ctx(std::make_unique<DriverContext>()) {
        std::memset(static_cast<void*>(ctx.get()), 0, sizeof(DriverContext));
        ctx->fileHandle = -1;  // no file
        InitDecoderRecords(*ctx);
    }
    ~KernelContext() { (void)ReleaseContext(*ctx); }
    KernelContext(const KernelContext&) = delete;
    KernelContext& operator=(const KernelContext&) = delete;

    DecompressState& state() { return ctx->decompress; }
    MemoryMethods* memory() { return &ctx->memoryMethods; }
};

}  // namespace linejpeg::test
