// Test helpers for the decoder's kernels: a handle context with a live memory manager and
// a decoder state wired to it, released when the helper goes out of scope.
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
        InitMemoryManager(&ctx->memoryMethods);
        ctx->decompress.memory = &ctx->memoryMethods;
        ctx->decompress.methods = &ctx->decoderMethods;
    }
    ~KernelContext() { ctx->memoryMethods.FreeAll(&ctx->memoryMethods); }
    KernelContext(const KernelContext&) = delete;
    KernelContext& operator=(const KernelContext&) = delete;

    DecompressState& state() { return ctx->decompress; }
    MemoryMethods* memory() { return &ctx->memoryMethods; }
};

}  // namespace linejpeg::test
