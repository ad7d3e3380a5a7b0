// Marker segments of the files we write: SOI, JFIF APP0, DQT, SOF0/SOF1, DHT, SOS, EOI.
//
// For an RGB image at the defaults the header reads
//   FFD8 | FFE0 0010 'JFIF'00 0101 unit xDensity yDensity 00 00
//   | FFDB 0043 00 <64> | FFDB 0043 01 <64> | FFC0 0011 08 height width 03 ...
// and the scan header DHT DC0, AC0, DC1, AC1 (Cr reuses the tables of Cb) then SOS.
#include "codec/markers/markers.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

constexpr int kSoi = 0xD8, kEoi = 0xD9, kApp0 = 0xE0, kDqt = 0xDB, kSof0 = 0xC0, kSof1 = 0xC1,
              kDht = 0xC4, kSos = 0xDA;

void WriteJfifHeader(DriverContext& ctx, const CompressState& state) {
    WriteMarker(ctx, kApp0);
    WriteWord(ctx, 16);
    WriteByte(ctx, 'J');
    WriteByte(ctx, 'F');
    WriteByte(ctx, 'I');
    WriteByte(ctx, 'F');
    WriteByte(ctx, 0);
    WriteByte(ctx, 1);  // version 1.01
    WriteByte(ctx, 1);
    WriteByte(ctx, state.densityUnit);
    WriteWord(ctx, state.xDensity);
    WriteWord(ctx, state.yDensity);
    WriteByte(ctx, 0);  // no thumbnail
    WriteByte(ctx, 0);
}

// A table with an entry of 256 or more needs 16-bit entries, and then the frame is SOF1.
int WriteQuantTable(DriverContext& ctx, const CompressState& state, int n) {
    const QuantTable* table = state.quantTables[n];
    if (table == nullptr) return 0;
    int wide = 0;
    for (uint16_t v : table->values) {
        if (v >= 256) wide = 1;
    }
    WriteMarker(ctx, kDqt);
    WriteWord(ctx, wide ? 2 + 1 + 128 : 2 + 1 + 64);
    WriteByte(ctx, 16 * wide + n);
    for (uint16_t v : table->values) {
        if (wide) {
            WriteWord(ctx, v);
        } else {
            WriteByte(ctx, v);
        }
    }
    return wide;
}

void WriteFrameHeader(DriverContext& ctx, const CompressState& state, int marker) {
    WriteMarker(ctx, marker);
    WriteWord(ctx, 8 + 3 * state.numComponents);
    WriteByte(ctx, state.precision);
    WriteWord(ctx, state.imageHeight);
    WriteWord(ctx, state.imageWidth);
    WriteByte(ctx, state.numComponents);
    for (int i = 0; i < state.numComponents; ++i) {
        const ComponentInfo& c = state.components[i];
        WriteByte(ctx, c.componentId);
        WriteByte(ctx, 16 * c.hSampling + c.vSampling);
        WriteByte(ctx, c.quantSelector);
    }
}

void WriteHuffmanTable(DriverContext& ctx, CompressState& state, int n, bool ac) {
    if (n < 0 || n > 3) return;
    HuffmanTable* table = ac ? state.acTables[n] : state.dcTables[n];
    if (table == nullptr || table->sentTable) return;
    int count = 0;
    for (int l = 1; l <= 16; ++l) count += table->bits[l];
    WriteMarker(ctx, kDht);
    WriteWord(ctx, 19 + count);
    WriteByte(ctx, ac ? 16 + n : n);
    for (int l = 1; l <= 16; ++l) WriteByte(ctx, table->bits[l]);
    for (int i = 0; i < count; ++i) WriteByte(ctx, table->huffval[i]);
    table->sentTable = 1;
}

}  // namespace

void WriteFileHeader(DriverContext& ctx, CompressState& state) {
    WriteMarker(ctx, kSoi);
    WriteJfifHeader(ctx, state);
    bool used[4] = {false, false, false, false};
    for (int i = 0; i < state.numComponents; ++i) {
        const int q = state.components[i].quantSelector;
        if (q >= 0 && q < 4) used[q] = true;
    }
    int wideTables = 0;
    for (int n = 0; n < 4; ++n) {
        if (used[n]) wideTables += WriteQuantTable(ctx, state, n);
    }
    WriteFrameHeader(ctx, state, wideTables > 0 ? kSof1 : kSof0);
}

void WriteScanHeader(DriverContext& ctx, CompressState& state) {
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        WriteHuffmanTable(ctx, state, c.dcSelector, false);
        WriteHuffmanTable(ctx, state, c.acSelector, true);
    }
    WriteMarker(ctx, kSos);
    WriteWord(ctx, 6 + 2 * state.compsInScan);
    WriteByte(ctx, state.compsInScan);
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        WriteByte(ctx, c.componentId);
        WriteByte(ctx, 16 * c.dcSelector + c.acSelector);
    }
    WriteByte(ctx, 0);   // first coefficient
    WriteByte(ctx, 63);  // last coefficient
    WriteByte(ctx, 0);   // successive approximation
}

void WriteEndOfImage(DriverContext& ctx) {
    WriteMarker(ctx, kEoi);
}

}  // namespace linejpeg
