// Decoding helpers of the hardening tests: open a byte string through in-memory callbacks,
// read every line, and report each step's result separately.
#pragma once

#include <cstdint>
#include <vector>

#include "linejpeg/linejpeg.h"
#include "support/test_io.h"

namespace linejpeg::hardening {

struct DecodeRun {
    int32_t open = 0;  // IFFOpen's result (a handle, or a negated code)
    int32_t width = 0, height = 0, colorType = 0;
    int32_t lines = IffOk;  // IFFGetLine's result over the whole image
    int32_t last = IffOk;   // IffCtlGetError after the lines
    int32_t close = IffOk;  // IFFClose's result
    std::vector<uint8_t> pixels;
};

struct ReadStyle {
    int32_t maxRead = 0;    // > 0: every read returns at most this many bytes
    int failReadAt = -1;    // the read call with this index returns -1
    uint32_t batch = 0;     // lines per IFFGetLine call (0: all at once)
    int32_t maxLines = -1;  // >= 0: read only this many lines
};

inline DecodeRun DecodeBytes(const test::Bytes& bytes, const ReadStyle& style = {}) {
    DecodeRun run;
    test::MemoryFile file(bytes);
    file.maxRead = style.maxRead;
    file.failReadAt = style.failReadAt;
    int32_t info[IffInfoWords] = {};
    run.open = file.Open(IffModeRead, info);
    if (run.open < 0) return run;
    run.width = info[IffInfoWidth];
    run.height = info[IffInfoHeight];
    run.colorType = info[IffInfoColorType];
    const size_t lineBytes =
        static_cast<size_t>(run.width) * (run.colorType == IffColorRgb ? 3 : 1);
    uint32_t total = static_cast<uint32_t>(run.height);
    if (style.maxLines >= 0 && static_cast<uint32_t>(style.maxLines) < total) {
        total = static_cast<uint32_t>(style.maxLines);
    }
    run.pixels.resize(lineBytes * total);
    const uint32_t batch = style.batch == 0 ? total : style.batch;
    for (uint32_t line = 0; line < total && run.lines == IffOk; line += batch) {
        const uint32_t n = batch < total - line ? batch : total - line;
        run.lines = IFFGetLine(run.open, n, run.pixels.data() + line * lineBytes);
    }
    (void)IFFControl(run.open, IffCtlGetError, 0, 0, &run.last);
    run.close = IFFClose(run.open);
    return run;
}

}  // namespace linejpeg::hardening
