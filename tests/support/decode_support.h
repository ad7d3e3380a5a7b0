// Test helpers for the decoder flow: a read handle's DriverContext, built as IFFOpen builds
// it but outside the handle table, so that tests see the decoder's state between requests.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/driver.h"
#include "support/jpeg_builder.h"
#include "support/test_io.h"

namespace linejpeg::test {

struct DecoderHarness {
    MemoryFile file;
    std::unique_ptr<DriverContext> ctx;

    // A context over an in-memory file, with its stream buffer and memory manager ready;
    // nothing is read yet. opened holds OpenReadContext's result.
    explicit DecoderHarness(Bytes bytes);
    int opened = IffOk;
    ~DecoderHarness();
    DecoderHarness(const DecoderHarness&) = delete;
    DecoderHarness& operator=(const DecoderHarness&) = delete;

    // The reading steps of IFFOpen (OpenDecoder).
    int Open();
    // One line request into line (null: skipped). Records lastResult as IFFGetLine does.
    int Line(uint8_t* line);

    DecompressState& state() { return ctx->decompress; }
    DecoderWork& work() { return ctx->decoder; }
};

// A builder's table as a decoder record, for tests that drive the entropy decoder alone.
void FillHuffmanTable(HuffmanTable* table, const HuffTable& definition);

}  // namespace linejpeg::test
