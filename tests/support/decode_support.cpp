/*
 * Runs the decoder on a DriverContext of its own: the constructor prepares it over an in-memory
 * file, Open must then succeed before Line is called, and the destructor releases it.
 */
#include "support/decode_support.h"

#include <algorithm>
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
    // A data-ended result stays recorded when later lines succeed; a later error replaces it.
    if (r != IffOk || ctx->lastResult != IffErrDataEnded) ctx->lastResult = r;
    return r;
}

void FillHuffmanTable(HuffmanTable* table, const HuffTable& definition) {
    std::memset(table, 0, sizeof *table);
    // Entry l counts the codes of l bits, so the source index is one lower.
    for (size_t l = 1; l <= 16 && l <= definition.bits.size(); ++l) {
        table->bits[l] = definition.bits[l - 1];
    }
    std::memcpy(table->huffval, definition.values.data(),
                std::min(definition.values.size(), sizeof table->huffval));
}

}  // namespace linejpeg::test
