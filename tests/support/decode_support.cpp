#include "support/decode_support.h"

#include <cstring>

#include "codec/decode/decode.h"

namespace linejpeg::test {

DecoderHarness::DecoderHarness(Bytes bytes)
    : file(std::move(bytes)), ctx(std::make_unique<DriverContext>()) {
    std::memset(static_cast<void*>(ctx.get()), 0, sizeof(DriverContext));
    ctx->callbacks = file.callbacks;
    ctx->fileHandle = -1;
    opened = OpenReadContext(*ctx, &file);
}

DecoderHarness::~DecoderHarness() {
    (void)ReleaseContext(*ctx);
}

int DecoderHarness::Open() {
    return opened != IffOk ? opened : OpenDecoder(*ctx);
}

int DecoderHarness::Line(uint8_t* line) {
    ctx->callerLine = line;
    const int r = DriveDecoder(*ctx, 1);
    if (r != IffOk || ctx->lastResult != IffErrDataEnded) ctx->lastResult = r;
    return r;
}

void FillHuffmanTable(HuffmanTable* table, const uint8_t bits[17], const uint8_t* values,
                      int count) {
    std::memset(table, 0, sizeof *table);
    std::memcpy(table->bits, bits, 17);
    std::memcpy(table->huffval, values, static_cast<size_t>(count));
}

}  // namespace linejpeg::test
