// Inverse DCT and sample output: coefficient blocks of one MCU row to component samples.
//
// The transform is two passes of one 1-D kernel (rows, then columns) in 32-bit integers
// with 13-bit constants. Which inputs of a row or column are zero selects the constants:
// the even part uses its own x6 constants when x2 is zero, and an odd part with one or two
// inputs in play uses constants of its own for each pair; these differ by one unit here
// and there from the dense set, and the output depends on the difference, so each pattern
// keeps its constants.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "codec/fixed_point.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

// Odd-part constants of every zero pattern of x1, x3, x5, x7 (bit 0 x1 ... bit 3 x7) with
// at most two inputs in play: the inputs' positions (0 x1 ... 3 x7) and their constants
// for o0..o3.
struct OddSparseSet {
    int8_t count;
    int8_t first;
    int8_t second;
    int32_t a[4];  // constants of the first input
    int32_t b[4];  // constants of the second input
};

constexpr OddSparseSet kOddSparse[16] = {
    /* none     */ {0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    /* x1       */ {1, 0, 0, {kFix1387, kFix1175, kFix0786, kFix0276}, {0, 0, 0, 0}},
    /* x3       */ {1, 1, 0, {kFix1175, -kFix0276, -kFix1387, -kFix0786}, {0, 0, 0, 0}},
    /* x1 x3    */
    {2,
     0,
     1,
     {kFix1387, kFix1175, kFix0786, kFix0276 + 1},
     {kFix1175, -kFix0276, -kFix1387, -kFix0786}},
    /* x5       */ {1, 2, 0, {kFix0786, -kFix1387, kFix0276, kFix1175}, {0, 0, 0, 0}},
    /* x1 x5    */
    {2,
     0,
     2,
     {kFix1387 - 1, kFix1175, kFix0786, kFix0276},
     {kFix0786, -(kFix1387 - 1), kFix0276, kFix1175}},
    /* x3 x5    */
    {2,
     1,
     2,
     {kFix1175, -(kFix0276 + 1), -kFix1387, -kFix0786},
     {kFix0786 + 1, -kFix1387, kFix0276, kFix1175}},
    /* 3 inputs */ {3, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    /* x7       */ {1, 3, 0, {kFix0276, -kFix0786, kFix1175, -kFix1387}, {0, 0, 0, 0}},
    /* x1 x7    */
    {2,
     0,
     3,
     {kFix1387 - 1, kFix1175, kFix0786 + 1, kFix0276},
     {kFix0276, -kFix0786, kFix1175, -kFix1387}},
    /* x3 x7    */
    {2,
     1,
     3,
     {kFix1175, -kFix0276, -(kFix1387 - 1), -kFix0786},
     {kFix0276, -kFix0786, kFix1175, -(kFix1387 - 1)}},
    /* 3 inputs */ {3, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    /* x5 x7    */
    {2,
     2,
     3,
     {kFix0786 + 1, -(kFix1387 - 1), kFix0276 + 1, kFix1175},
     {kFix0276, -kFix0786, kFix1175, -(kFix1387 - 1)}},
    /* 3 inputs */ {3, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    /* 3 inputs */ {3, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    /* 4 inputs */ {4, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
};

// One 1-D transform of the eight values at p[0], p[stride], ..., p[7 * stride], in place.
// The final sums are bounded by 61,214 x 32,768 + round < 2^31 for any 16-bit inputs; only
// the intermediate terms of the dense odd factorisation can leave that range, so they are
// formed in unsigned (modular) arithmetic, whose result is exact once it is back in range.
template <int32_t kRound, int32_t kShift>
inline void Transform8(int16_t* p, int stride) {
    const int32_t x0 = p[0];
    const int32_t x1 = p[stride];
    const int32_t x2 = p[2 * stride];
    const int32_t x3 = p[3 * stride];
    const int32_t x4 = p[4 * stride];
    const int32_t x5 = p[5 * stride];
    const int32_t x6 = p[6 * stride];
    const int32_t x7 = p[7 * stride];

    // Even part. With x2 in play the tabled constants are exactly those of the
    // factorisation; without it x6 has constants of its own.
    const int32_t t0 = (x0 + x4) * kFixOne;
    const int32_t t1 = (x0 - x4) * kFixOne;
    int32_t t2;
    int32_t t3;
    if (x2 != 0) {
        const int32_t z1 = (x2 + x6) * kFix0541;
        t2 = z1 - kFix1847 * x6;
        t3 = z1 + kFix0765 * x2;
    } else {
        t2 = -kFix1306 * x6;
        t3 = kFix0541 * x6;
    }
    const int32_t e0 = t0 + t3;
    const int32_t e3 = t0 - t3;
    const int32_t e1 = t1 + t2;
    const int32_t e2 = t1 - t2;

    // Odd part.
    int32_t o[4];
    const int mask = (x1 != 0) | ((x3 != 0) << 1) | ((x5 != 0) << 2) | ((x7 != 0) << 3);
    const OddSparseSet& set = kOddSparse[mask];
    if (set.count <= 2) {
        const int32_t odd[4] = {x1, x3, x5, x7};
        if (set.count == 0) {
            o[0] = o[1] = o[2] = o[3] = 0;
        } else if (set.count == 1) {
            const int32_t xa = odd[set.first];
            for (int k = 0; k < 4; ++k) o[k] = set.a[k] * xa;
        } else {
            const int32_t xa = odd[set.first];
            const int32_t xb = odd[set.second];
            for (int k = 0; k < 4; ++k) o[k] = set.a[k] * xa + set.b[k] * xb;
        }
    } else {
        const uint32_t u1 = static_cast<uint32_t>(x1);
        const uint32_t u3 = static_cast<uint32_t>(x3);
        const uint32_t u5 = static_cast<uint32_t>(x5);
        const uint32_t u7 = static_cast<uint32_t>(x7);
        uint32_t z1 = u7 + u1;
        uint32_t z2 = u5 + u3;
        uint32_t z3 = u7 + u3;
        uint32_t z4 = u5 + u1;
        constexpr auto U = [](int32_t c) { return static_cast<uint32_t>(c); };
        const uint32_t z5 = (z3 + z4) * U(kFix1175);
        z1 *= U(-kFix0899);
        z2 *= U(-kFix2562);
        z3 = z3 * U(-kFix1961) + z5;
        z4 = z4 * U(-kFix0390) + z5;
        o[3] = static_cast<int32_t>(U(kFix0298) * u7 + z1 + z3);
        o[2] = static_cast<int32_t>(U(kFix2053) * u5 + z2 + z4);
        o[1] = static_cast<int32_t>(U(kFix3072) * u3 + z2 + z3);
        o[0] = static_cast<int32_t>(U(kFix1501) * u1 + z1 + z4);
    }

    // Results keep their low 16 bits.
    p[0] = static_cast<int16_t>((e0 + o[0] + kRound) >> kShift);
    p[7 * stride] = static_cast<int16_t>((e0 - o[0] + kRound) >> kShift);
    p[stride] = static_cast<int16_t>((e1 + o[1] + kRound) >> kShift);
    p[6 * stride] = static_cast<int16_t>((e1 - o[1] + kRound) >> kShift);
    p[2 * stride] = static_cast<int16_t>((e2 + o[2] + kRound) >> kShift);
    p[5 * stride] = static_cast<int16_t>((e2 - o[2] + kRound) >> kShift);
    p[3 * stride] = static_cast<int16_t>((e3 + o[3] + kRound) >> kShift);
    p[4 * stride] = static_cast<int16_t>((e3 - o[3] + kRound) >> kShift);
}

// The clamp of one transform value: the table covers -384..383 (valid data); corrupt
// coefficients can give any 16-bit value, which saturates like the table's ends.
inline uint8_t OutputSample(const uint8_t* rangeLimit, int32_t w) {
    int32_t index = w + 128;
    if (index < -256) index = -256;
    if (index > 511) index = 511;
    return rangeLimit[index];
}

}  // namespace

int BuildRangeLimitTable(DecompressState& state) {
    auto* table = static_cast<uint8_t*>(state.memory->AllocSmall(state.memory, 768));
    if (table == nullptr) return IffErrNoMemory;
    std::memset(table, 0, 256);
    for (int i = 0; i < 256; ++i) table[256 + i] = static_cast<uint8_t>(i);
    std::memset(table + 512, 255, 256);
    state.rangeLimit = table + 256;
    return IffOk;
}

void InverseDctRows(int16_t* workspace) {
    for (int row = 0; row < 8; ++row) {
        int16_t* p = workspace + 8 * row;
        if ((p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7]) == 0) {
            // What the kernel gives for a row without AC terms: 8192 x0 + 1024 >> 11.
            const auto dc = static_cast<int16_t>(p[0] * 4);
            for (int n = 0; n < 8; ++n) p[n] = dc;
            continue;
        }
        Transform8<kRowRound, kRowShift>(p, 1);
    }
}

void InverseDctColumns(int16_t* workspace) {
    for (int column = 0; column < 8; ++column) {
        Transform8<kColumnRound, kColumnShift>(workspace + column, 8);
    }
}

void InverseDct(int16_t* workspace) {
    InverseDctRows(workspace);
    InverseDctColumns(workspace);
}

void InverseDctBlockRow(const CoefBlock* blocks, int32_t count, int16_t* ws,
                        const uint8_t* rangeLimit, SampleRow* rows) {
    for (int32_t b = 0; b < count; ++b) {
        const int16_t* coef = blocks[b].coef;
        int16_t ac = 0;
        for (int k = 1; k < 64; ++k) ac |= coef[k];
        if (ac == 0) {
            // A block of DC alone: the row pass leaves 4 x DC (16 bits) in row 0 and zeros
            // below, so every column gives the same value.
            const int32_t v = static_cast<int16_t>(coef[0] * 4);
            const uint8_t sample =
                OutputSample(rangeLimit, (v * kFixOne + kColumnRound) >> kColumnShift);
            for (int m = 0; m < 8; ++m) std::memset(rows[m] + 8 * b, sample, 8);
            continue;
        }
        std::memcpy(ws, coef, sizeof(int16_t) * 64);
        InverseDct(ws);
        for (int m = 0; m < 8; ++m) {
            uint8_t* out = rows[m] + 8 * b;
            const int16_t* w = ws + 8 * m;
            for (int n = 0; n < 8; ++n) out[n] = OutputSample(rangeLimit, w[n]);
        }
    }
}

void InverseDctBlockRowClear(CoefBlock* blocks, int32_t count, int16_t* ws,
                             const uint8_t* rangeLimit, SampleRow* rows) {
    InverseDctBlockRow(blocks, count, ws, rangeLimit, rows);
    std::memset(blocks, 0, static_cast<size_t>(count) * sizeof(CoefBlock));
}

void SelectInverseDct(DecompressState& state) {
    state.methods->InverseDctBlockRow = SelectDecoderKernels().inverseDctBlockRow;
    state.methods->InverseDctBlockRowClear = nullptr;
}

void TransformMcuRow(DriverContext& ctx, DecompressState& state, BlockArray* coefRows,
                     SampleArray* views, int32_t r0) {
    const InverseDctStep kernel = state.methods->InverseDctBlockRow;
    const InverseDctClearStep clearing = state.methods->InverseDctBlockRowClear;
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo* comp = state.scanComponents[i];
        const int32_t blocksPerRow = comp->paddedWidth / 8;
        for (int32_t j = 0; j < comp->mcuBlocksHigh; ++j) {
            SampleRow* rows = views[i] + r0 + 8 * j;
            if (clearing != nullptr) {
                clearing(coefRows[i][j], blocksPerRow, ctx.dctWorkspace, state.rangeLimit, rows);
            } else {
                kernel(coefRows[i][j], blocksPerRow, ctx.dctWorkspace, state.rangeLimit, rows);
            }
        }
    }
    ctx.decoder.coefRowsZero = clearing != nullptr;
}

}  // namespace linejpeg
