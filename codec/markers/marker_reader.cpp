// Reading the marker segments of a JPEG/JFIF file into the DecompressState.
//
// Every byte comes through the StreamBuffer; the end of the file reads as 0xFF 0xD9, so
// every loop here ends at the end-of-image marker at the latest.
#include <cstring>

#include "codec/markers/markers.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

// Parses the stream in two stages: ReadFileHeader consumes everything up to and including the
// frame header, and ReadScanHeader then consumes everything up to the next scan header. Both go
// through ReadMarkers, which stores tables and settings in the DecompressState as it meets them
// and hands back the first marker that ends the loop. ReadFileHeader has to run first, because it
// sets the defaults that later segments override and builds the component array that scan headers
// search. Tables persist in the state between calls, so a scan can use ones defined before an
// earlier scan.
constexpr int kMarkerTem = 0x01;
constexpr int kMarkerSof0 = 0xC0;
constexpr int kMarkerSof1 = 0xC1;
constexpr int kMarkerDht = 0xC4;
constexpr int kMarkerSof9 = 0xC9;
constexpr int kMarkerDac = 0xCC;
constexpr int kMarkerRst0 = 0xD0;
constexpr int kMarkerRst7 = 0xD7;
constexpr int kMarkerSoi = 0xD8;
constexpr int kMarkerEoi = 0xD9;
constexpr int kMarkerSos = 0xDA;
constexpr int kMarkerDqt = 0xDB;
constexpr int kMarkerDri = 0xDD;
constexpr int kMarkerApp0 = 0xE0;

// A marker code that ends the segment loop: SOFn (C0..CF except DHT C4 and DAC CC), SOI,
// EOI, SOS.
bool EndsSegmentLoop(int m) {
    // The range also takes in frame types that the decoder does not support. They have to end the
    // loop so that the callers reject them; skipped by length, they would pass unnoticed.
    if (m >= 0xC0 && m <= 0xCF) return m != kMarkerDht && m != kMarkerDac;
    return m == kMarkerSoi || m == kMarkerEoi || m == kMarkerSos;
}

// Resynchronises on the next marker from any position, so leftover bytes before it are dropped.
// For 12 FF 00 FF FF DB it skips 12, rejects the stuffed FF 00, passes the fill byte and returns
// 0xDB. The result is never 0 or 0xFF.
int NextMarker(DriverContext& ctx) {
    for (;;) {
        int b = ReadByte(ctx);
        while (b != 0xFF) b = ReadByte(ctx);
        do {
            b = ReadByte(ctx);
        } while (b == 0xFF);   // fill bytes
        if (b != 0) return b;  // 0xFF 0x00 is stuffed data, not a marker
    }
}

[[nodiscard]] int ReadFrameHeader(DriverContext& ctx, DecompressState& state) {
    const int length = ReadWord(ctx);
    state.precision = static_cast<int16_t>(ReadByte(ctx));
    state.imageHeight = ReadWord(ctx);
    state.imageWidth = ReadWord(ctx);
    const int n = ReadByte(ctx);
    state.numComponents = static_cast<int16_t>(n);
    // The length must describe exactly the components announced; anything else means the
    // header is not what it claims to be.
    if (length != 8 + 3 * n) return IffErrBadData;
    if (n == 0) return IffErrBadData;
    // The array comes from the state's allocator and is not released here on a later error. Scan
    // components will point into it, so it must stay in place while scans are read.
    auto* components = static_cast<ComponentInfo*>(
        state.memory->AllocSmall(state.memory, static_cast<int64_t>(n) * sizeof(ComponentInfo)));
    if (components == nullptr) return IffErrNoMemory;
    state.components = components;
    for (int i = 0; i < n; ++i) {
        ComponentInfo& c = components[i];
        c.componentIndex = static_cast<int16_t>(i);
        c.componentId = static_cast<int16_t>(ReadByte(ctx));
        const int sampling = ReadByte(ctx);
        // One byte holds both factors: 0x21 gives 2 across and 1 down. Each nibble can be 0..15
        // here; ComputeSamplingGeometry rejects values outside 1..4.
        c.hSampling = static_cast<int16_t>(sampling >> 4);
        c.vSampling = static_cast<int16_t>(sampling & 15);
        c.quantSelector = static_cast<int16_t>(ReadByte(ctx));
        // A scan names components by identifier; a second component with the same
        // identifier could never be named and would stay undecoded.
        for (int j = 0; j < i; ++j) {
            if (components[j].componentId == c.componentId) return IffErrBadData;
        }
    }
    return IffOk;
}

// One segment may carry several tables, so the loop runs until the announced length is used up. A
// table that already exists is overwritten in its slot rather than allocated again.
[[nodiscard]] int ReadHuffmanTables(DriverContext& ctx, DecompressState& state) {
    int32_t remaining = ReadWord(ctx) - 2;
    while (remaining > 0) {
        const int t = ReadByte(ctx);
        uint8_t bits[17];
        bits[0] = 0;
        int sum = 0;
        for (int l = 1; l <= 16; ++l) {
            bits[l] = static_cast<uint8_t>(ReadByte(ctx));
            sum += bits[l];
        }
        // The selector byte and 16 counts are paid for before the symbols are checked. With length
        // 31, remaining goes from 29 to 12, so at most 12 symbols may follow.
        remaining -= 17;
        // The 256 limit protects huffval below, since sixteen counts of up to 255 could add up to
        // 4,080. The second test also catches a remainder that has gone negative.
        if (sum > 256 || sum > remaining) return IffErrBadData;
        uint8_t huffval[256];
        for (int k = 0; k < sum; ++k) huffval[k] = static_cast<uint8_t>(ReadByte(ctx));
        remaining -= sum;
        // Bit 4 selects AC: 0x01 is DC table 1 and 0x11 is AC table 1. Other high bits stay in the
        // number, so 0x20 becomes 32 and fails the range test.
        const bool ac = (t & 0x10) != 0;
        const int number = ac ? t - 16 : t;
        if (number < 0 || number > 3) return IffErrBadData;
        HuffmanTable** slot = ac ? &state.acTables[number] : &state.dcTables[number];
        if (*slot == nullptr) {
            *slot = static_cast<HuffmanTable*>(
                state.memory->AllocSmall(state.memory, sizeof(HuffmanTable)));
            if (*slot == nullptr) return IffErrNoMemory;
        }
        memcpy((*slot)->bits, bits, sizeof bits);
        // Clears symbols left by a longer table that used this slot before.
        memset((*slot)->huffval, 0, sizeof((*slot)->huffval));
        memcpy((*slot)->huffval, huffval, static_cast<size_t>(sum));
    }
    return IffOk;
}

[[nodiscard]] int ReadQuantTables(DriverContext& ctx, DecompressState& state) {
    int32_t remaining = ReadWord(ctx) - 2;
    while (remaining > 0) {
        const int pq = ReadByte(ctx);
        const int number = pq & 15;
        if (number > 3) return IffErrBadData;
        QuantTable*& table = state.quantTables[number];
        if (table == nullptr) {
            table = static_cast<QuantTable*>(
                state.memory->AllocSmall(state.memory, sizeof(QuantTable)));
            if (table == nullptr) return IffErrNoMemory;
        }
        // Any non-zero high nibble means 16-bit entries: 0x01 is table 1 in 65 bytes, 0x11 is
        // table 1 in 129. Values are kept in the order they arrive, without reordering.
        const bool wide = pq >= 16;
        for (int k = 0; k < 64; ++k) {
            table->values[k] = static_cast<uint16_t>(wide ? ReadWord(ctx) : ReadByte(ctx));
        }
        remaining -= wide ? 129 : 65;
    }
    return IffOk;
}

[[nodiscard]] int ReadArithConditioning(DriverContext& ctx, DecompressState& state) {
    int32_t remaining = ReadWord(ctx) - 2;
    while (remaining > 0) {
        const int x = ReadByte(ctx);
        const int v = ReadByte(ctx);
        if (x > 31) return IffErrBadData;
        // Selectors 0..15 are DC tables, whose byte packs the upper bound above the lower one:
        // 0x10 gives lower 0, upper 1. Selectors 16..31 are AC tables with a single threshold.
        if (x < 16) {
            state.arithDcLower[x] = static_cast<uint8_t>(v & 15);
            state.arithDcUpper[x] = static_cast<uint8_t>(v >> 4);
            if (state.arithDcLower[x] > state.arithDcUpper[x]) return IffErrBadData;
        } else {
            state.arithAcThreshold[x - 16] = static_cast<uint8_t>(v);
        }
        remaining -= 2;
    }
    return IffOk;
}

[[nodiscard]] int ReadRestartInterval(DriverContext& ctx, DecompressState& state) {
    if (ReadWord(ctx) != 4) return IffErrBadData;
    state.restartInterval = static_cast<uint16_t>(ReadWord(ctx));
    return IffOk;
}

[[nodiscard]] int ReadApp0(DriverContext& ctx, DecompressState& state) {
    const int32_t length = ReadWord(ctx);
    // A payload under 14 bytes cannot hold the full JFIF header and is skipped without error.
    if (length - 2 <= 13) {
        SkipBytes(ctx, length - 2);
        return IffOk;
    }
    uint8_t b[14];
    for (uint8_t& byte : b) byte = static_cast<uint8_t>(ReadByte(ctx));
    if (b[0] == 'J' && b[1] == 'F' && b[2] == 'I' && b[3] == 'F' && b[4] == 0) {
        // b[5] is the major version; the minor version in b[6] is ignored.
        if (b[5] != 1) return IffErrBadData;
        state.densityUnit = b[7];
        state.xDensity = static_cast<uint16_t>((b[8] << 8) | b[9]);
        state.yDensity = static_cast<uint16_t>((b[10] << 8) | b[11]);
        // JFIF implies YCbCr, but a colour space already set is kept. ReadFileHeader may still
        // replace this once the component count is known.
        if (state.jpegColorSpace == ColorUnknown) state.jpegColorSpace = ColorYCbCr;
    }
    SkipBytes(ctx, length - 16);  // the rest, thumbnail included
    return IffOk;
}

// Reads segments until a marker that ends the loop; returns its code, or a failure code
// (IffErrBadData, IffErrNoMemory) as a negative value so that it cannot pass for a marker.
[[nodiscard]] int ReadMarkers(DriverContext& ctx, DecompressState& state) {
    for (;;) {
        const int m = NextMarker(ctx);
        if (EndsSegmentLoop(m)) return m;
        int r = IffOk;
        // These markers stand alone with no length field; reading one would swallow bytes of
        // whatever follows.
        if (m == kMarkerTem || (m >= kMarkerRst0 && m <= kMarkerRst7)) {
            continue;
        } else if (m == kMarkerDht) {
            r = ReadHuffmanTables(ctx, state);
        } else if (m == kMarkerDac) {
            r = ReadArithConditioning(ctx, state);
        } else if (m == kMarkerDqt) {
            r = ReadQuantTables(ctx, state);
        } else if (m == kMarkerDri) {
            r = ReadRestartInterval(ctx, state);
        } else if (m == kMarkerApp0) {
            r = ReadApp0(ctx, state);
        } else {
            // COM and every marker without a meaning here: skipped by its length.
            const int32_t length = ReadWord(ctx);
            // The length counts its own two bytes, so a value of 2 means an empty segment.
            if (length >= 3) SkipBytes(ctx, length - 2);
        }
        if (r != IffOk) return -r;
    }
}

[[nodiscard]] int ReadScanComponents(DriverContext& ctx, DecompressState& state) {
    const int length = ReadWord(ctx);
    const int n = ReadByte(ctx);
    // A scan of three components has length 12: the length field, the count, three pairs and the
    // three closing bytes.
    if (n < 1 || n > 4 || length != 2 * n + 6) return IffErrBadData;
    state.compsInScan = static_cast<int16_t>(n);
    for (int i = 0; i < n; ++i) {
        const int id = ReadByte(ctx);
        const int tables = ReadByte(ctx);
        ComponentInfo* found = nullptr;
        for (int c = 0; c < state.numComponents; ++c) {
            if (state.components[c].componentId == id) {
                found = &state.components[c];
                break;
            }
        }
        if (found == nullptr) return IffErrBadData;
        // A component named twice would be decoded twice while another one of the frame
        // stays undecoded.
        for (int j = 0; j < i; ++j) {
            if (state.scanComponents[j] == found) return IffErrBadData;
        }
        state.scanComponents[i] = found;
        // The selectors go into the frame's own component record, so a later scan naming the same
        // component overwrites them. A byte of 0x11 selects DC table 1 and AC table 1.
        found->dcSelector = static_cast<int16_t>(tables >> 4);
        found->acSelector = static_cast<int16_t>(tables & 15);
    }
    SkipBytes(ctx, 3);  // selection start and end, approximation: unused by sequential scans
    return IffOk;
}

}  // namespace

int ReadFileHeader(DriverContext& ctx, DecompressState& state) {
    if (ReadByte(ctx) != 0xFF) return IffErrBadData;
    if (ReadByte(ctx) != kMarkerSoi) return IffErrBadData;
    // The conditioning defaults must be in place before ReadMarkers, since a DAC segment may
    // replace only some of them. The same order lets DRI and APP0 override the values below.
    for (int i = 0; i < 16; ++i) {
        state.arithDcLower[i] = 0;
        state.arithDcUpper[i] = 1;
        state.arithAcThreshold[i] = 5;
    }
    state.restartInterval = 0;
    state.densityUnit = 0;
    state.xDensity = 1;
    state.yDensity = 1;

    const int m = ReadMarkers(ctx, state);
    if (m < 0) return -m;
    int r;
    if (m == kMarkerSof0 || m == kMarkerSof1) {
        state.arithmeticCoding = 0;
        r = ReadFrameHeader(ctx, state);
    } else if (m == kMarkerSof9) {
        state.arithmeticCoding = 1;
        r = ReadFrameHeader(ctx, state);
    } else {
        // Reached for unsupported frame types, and for a scan, an end of image or a second SOI
        // before any frame header.
        return IffErrBadData;
    }
    if (r != IffOk) return r;

    // The component count decides, and overrides what APP0 set, except with three components:
    // there YCbCr stands, and otherwise the identifiers 1, 4, 5 select YIQ.
    switch (state.numComponents) {
        case 1:
            state.jpegColorSpace = ColorGray;
            break;
        case 3:
            if (state.jpegColorSpace != ColorYCbCr) {
                const ComponentInfo* c = state.components;
                const bool yiq =
                    c[0].componentId == 1 && c[1].componentId == 4 && c[2].componentId == 5;
                state.jpegColorSpace = yiq ? ColorYiq : ColorYCbCr;
            }
            break;
        case 4:
            state.jpegColorSpace = ColorCmyk;
            break;
        default:
            state.jpegColorSpace = ColorUnknown;
            break;
    }
    return IffOk;
}

int ReadScanHeader(DriverContext& ctx, DecompressState& state, bool* scanRead) {
    *scanRead = false;
    const int m = ReadMarkers(ctx, state);
    if (m < 0) return -m;
    // The end of the image is a success with scanRead still false, which is how the caller tells
    // "no more scans" from an error.
    if (m == kMarkerEoi) return IffOk;
    // A second frame header or SOI between scans is refused here.
    if (m != kMarkerSos) return IffErrBadData;
    const int r = ReadScanComponents(ctx, state);
    if (r != IffOk) return r;
    *scanRead = true;
    return IffOk;
}

}  // namespace linejpeg
