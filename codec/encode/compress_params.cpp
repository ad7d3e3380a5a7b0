// Compression parameters: defaults, the quality rule, the Annex K tables, the colour check.
#include <cstring>

#include "codec/encode/encode_internal.h"
#include "driver/driver.h"

namespace linejpeg {

// Entries are in zigzag order, not row by row. ScaleQuantTable copies them index for index, so the
// values of a QuantTable are in zigzag order too, and a replacement table must be listed the same
// way.
const uint16_t kLuminanceQuantBase[64] = {
    16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
    26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
    56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
};

const uint16_t kChrominanceQuantBase[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

namespace {

// T.81 K.3 to K.6. bits[0] is unused.
constexpr uint8_t kDcLuminanceBits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChrominanceBits[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// The counts for lengths 1 to 16 must add up to the number of values, here 37 codes of up to 15
// bits plus 0x7D = 125 of 16 bits, which is 162. SetHuffmanTable takes its copy length from this
// sum, so an edit to one array needs a matching edit to the other.
constexpr uint8_t kAcLuminanceBits[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr uint8_t kAcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
    0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
    0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
};

constexpr uint8_t kAcChrominanceBits[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
    0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
    0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
};

// The table field serves as the quantization, DC and AC selector alike: 0 picks the luminance set
// and 1 the chrominance set. With 2 x 2 against 1 x 1 sampling, both chroma components have half
// the luma resolution in each direction.
struct DefaultComponent {
    int16_t id, h, v, table;
};
constexpr DefaultComponent kDefaultComponents[3] = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};

}  // namespace

// Resets the state to three-component YCbCr with 4:2:0 sampling. The table slots are cleared first
// because ScaleQuantTable and SetHuffmanTable write through a slot that is not null; a stale
// pointer would be taken for a live table. Nothing is freed here. On a failure the state is left
// partly filled, so the result must be checked before use.
int SetCompressDefaults(CompressState& state, int quality) {
    state.components = nullptr;
    for (int i = 0; i < 4; ++i) {
        state.quantTables[i] = nullptr;
        state.dcTables[i] = nullptr;
        state.acTables[i] = nullptr;
    }
    state.precision = 8;
    state.densityUnit = 0;
    state.xDensity = 1;
    state.yDensity = 1;
    state.jpegColorSpace = ColorYCbCr;
    state.numComponents = 3;

    // Room for four components, but the loop below fills just the first three; code that raises
    // numComponents to 4 has to set up the last one itself.
    state.components = static_cast<ComponentInfo*>(
        state.memory->AllocSmall(state.memory, 4 * static_cast<int64_t>(sizeof(ComponentInfo))));
    if (state.components == nullptr) return IffErrNoMemory;
    for (int16_t i = 0; i < 3; ++i) {
        ComponentInfo& c = state.components[i];
        c = ComponentInfo{};
        c.componentId = kDefaultComponents[i].id;
        c.componentIndex = i;
        c.hSampling = kDefaultComponents[i].h;
        c.vSampling = kDefaultComponents[i].v;
        c.quantSelector = kDefaultComponents[i].table;
        c.dcSelector = kDefaultComponents[i].table;
        c.acSelector = kDefaultComponents[i].table;
    }
    int r = SetQuality(state, quality);
    if (r != IffOk) return r;
    return SetStandardHuffmanTables(state);
}

// Percentage applied to the base tables. The two branches meet at quality 50, where both formulas
// give 100 and the base tables are used unchanged; 25 gives 200, 75 gives 50 and 100 gives 0.
// Raising zero and negative input to 1 also keeps the division defined.
int32_t QualityScale(int quality) {
    if (quality <= 0) quality = 1;
    if (quality > 100) quality = 100;
    return quality < 50 ? 5000 / quality : 200 - 2 * quality;
}

// Can be called again to change the quality: existing tables are overwritten in place and no new
// memory is taken.
int SetQuality(CompressState& state, int quality) {
    const int32_t scale = QualityScale(quality);
    if (!ScaleQuantTable(state, 0, kLuminanceQuantBase, scale)) return IffErrNoMemory;
    if (!ScaleQuantTable(state, 1, kChrominanceQuantBase, scale)) return IffErrNoMemory;
    return IffOk;
}

// Returns 1 on success and 0 for a bad table number or a failed allocation, unlike the Iff codes
// of its caller. Each entry is rounded to nearest: base 11 at scale 50 gives (550 + 50) / 100 = 6.
int ScaleQuantTable(CompressState& state, int tableNo, const uint16_t* base, int32_t scale) {
    if (tableNo < 0 || tableNo > 3) return 0;
    QuantTable*& table = state.quantTables[tableNo];
    if (table == nullptr) {
        table = static_cast<QuantTable*>(
            state.memory->AllocSmall(state.memory, static_cast<int64_t>(sizeof(QuantTable))));
        if (table == nullptr) return 0;
    }
    for (int i = 0; i < 64; ++i) {
        // The largest product is 121 x 5000: well inside 32 bits.
        int32_t v = (static_cast<int32_t>(base[i]) * scale + 50) / 100;
        // Scale 0 (quality 100) brings every entry to 0, and a quantizer step of 0 cannot be
        // divided by, so 1 is the floor.
        if (v <= 0) v = 1;
        // The cap is not 255: at quality 1 the base value 16 becomes 800, so entries can need more
        // than eight bits.
        if (v > 32767) v = 32767;
        table->values[i] = static_cast<uint16_t>(v);
    }
    return 1;
}

// Fills the table in *slot, allocating it only if the slot is empty. The bits array must be at
// least as long as t.bits. Returns 1, or 0 when memory runs out.
int SetHuffmanTable(CompressState& state, HuffmanTable** slot, const uint8_t* bits,
                    const uint8_t* huffval) {
    if (*slot == nullptr) {
        *slot = static_cast<HuffmanTable*>(
            state.memory->AllocSmall(state.memory, static_cast<int64_t>(sizeof(HuffmanTable))));
        if (*slot == nullptr) return 0;
    }
    HuffmanTable& t = **slot;
    memcpy(t.bits, bits, sizeof t.bits);
    int32_t n = 0;
    for (int l = 1; l <= 16; ++l) n += bits[l];
    // Bounds the copy when the counts add up to more than 256, the number of distinct byte values.
    // Entries of huffval past n keep whatever they held before.
    if (n > 256) n = 256;
    memcpy(t.huffval, huffval, static_cast<size_t>(n));
    // Cleared on each call, since a reused table now has new contents.
    t.sentTable = 0;
    return 1;
}

// Slot 0 gets the luminance tables and slot 1 the chrominance ones, matching the selectors in
// kDefaultComponents.
int SetStandardHuffmanTables(CompressState& state) {
    if (!SetHuffmanTable(state, &state.dcTables[0], kDcLuminanceBits, kDcValues) ||
        !SetHuffmanTable(state, &state.acTables[0], kAcLuminanceBits, kAcLuminanceValues) ||
        !SetHuffmanTable(state, &state.dcTables[1], kDcChrominanceBits, kDcValues) ||
        !SetHuffmanTable(state, &state.acTables[1], kAcChrominanceBits, kAcChrominanceValues)) {
        return IffErrNoMemory;
    }
    return IffOk;
}

// Call after SetCompressDefaults, which would set the frame back to YCbCr. The one remaining
// component keeps its id and table 0, but its 2 x 2 sampling drops to 1 x 1, as there is no chroma
// left to be sampled relative to.
void SetGrayFrame(CompressState& state) {
    state.jpegColorSpace = ColorGray;
    state.numComponents = 1;
    if (state.components != nullptr) {
        state.components[0].hSampling = 1;
        state.components[0].vSampling = 1;
    }
}

// Accepts just two pairings, grey to grey and RGB to YCbCr. Grey input therefore needs
// SetGrayFrame first, and RGB input with a grey frame is refused. On IffErrInvalid, ReadInputRow
// keeps its earlier value.
int SelectColorConverter(CompressState& state) {
    if (state.inputColorSpace == ColorGray && state.inputComponents == 1 &&
        state.jpegColorSpace == ColorGray && state.numComponents == 1) {
        state.methods->ReadInputRow = CopyGrayRow;
        return IffOk;
    }
    if (state.inputColorSpace == ColorRgb && state.inputComponents == 3 &&
        state.jpegColorSpace == ColorYCbCr && state.numComponents == 3) {
        state.methods->ReadInputRow = SelectEncoderKernels().convertRgbRow;
        return IffOk;
    }
    return IffErrInvalid;
}

}  // namespace linejpeg
