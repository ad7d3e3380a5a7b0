// The fused block path shared by the encoder's generic and AVX2 builds of it: the SSE2
// forward DCT, the 16-bit quantiser, the zig-zag mask of non-zero coefficients, and the
// Huffman coder's 64-bit accumulator with its natural-order block coder.
//
// Every function is inline and, with GCC or clang, always inlined, so that a caller compiled
// for a wider instruction set (fused_block_avx2.cpp) gets the whole path in its own encoding
// (VEX forms, BMI2 shifts, LZCNT); the arithmetic, and so every output bit, is the same.
//
// Accumulator: the newest bits are the low `count` bits of `bits` (higher bits are stale).
// Before each append count is below 32 and an append adds at most 32 bits (a code of up to
// 16 bits with its value bits), so 63 bits always suffice. A word goes straight into the
// stream buffer when it holds no 0xFF byte and the buffer has room for all four bytes;
// otherwise it goes byte by byte through WriteByte, with the stuffed zero and the buffer
// flush exactly where the plain coder has them. At the end of a call the whole bytes go out
// and the remaining 0..7 bits return to bitBuffer in its own layout (from bit 23 down).
// EncodeMcuRowsFusedInline codes into a stage instead (StagedBits), without a branch per
// code, and stuffs the staged bytes into the stream buffer once per run of MCUs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/encode/encode_internal.h"
#include "codec/fixed_point.h"
#include "codec/simd_sse2.h"
#include "driver/driver.h"

#if LINEJPEG_HAVE_SSE2
#include <emmintrin.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define LINEJPEG_FUSED_INLINE inline __attribute__((always_inline))
#else
#define LINEJPEG_FUSED_INLINE inline
#endif

namespace linejpeg::fused {

#if LINEJPEG_HAVE_SSE2

LINEJPEG_FUSED_INLINE __m128i Pair(int16_t a, int16_t b) {
    return _mm_set_epi16(b, a, b, a, b, a, b, a);
}

// a x (ka, kb) pairs of the interleaved 16-bit lanes of x and y: eight 32-bit sums in two
// halves.
struct Wide {
    __m128i lo;
    __m128i hi;
};

LINEJPEG_FUSED_INLINE Wide MulPair(__m128i x, __m128i y, __m128i k) {
    return {_mm_madd_epi16(_mm_unpacklo_epi16(x, y), k),
            _mm_madd_epi16(_mm_unpackhi_epi16(x, y), k)};
}

LINEJPEG_FUSED_INLINE Wide Add(Wide a, Wide b) {
    return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)};
}

template <int kShift>
LINEJPEG_FUSED_INLINE __m128i Descale(Wide a) {
    const __m128i round = _mm_set1_epi32(1 << (kShift - 1));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(a.lo, round), kShift),
                           _mm_srai_epi32(_mm_add_epi32(a.hi, round), kShift));
}

// One pass over eight lines at once: p[j] lane r is value j of line r; the outputs replace
// p[0..7] in the same layout.
template <bool kRowPass>
LINEJPEG_FUSED_INLINE void TransformLines(__m128i* p) {
    const __m128i s0 = _mm_add_epi16(p[0], p[7]), d0 = _mm_sub_epi16(p[0], p[7]);
    const __m128i s1 = _mm_add_epi16(p[1], p[6]), d1 = _mm_sub_epi16(p[1], p[6]);
    const __m128i s2 = _mm_add_epi16(p[2], p[5]), d2 = _mm_sub_epi16(p[2], p[5]);
    const __m128i s3 = _mm_add_epi16(p[3], p[4]), d3 = _mm_sub_epi16(p[3], p[4]);
    const __m128i e0 = _mm_add_epi16(s0, s3), e3 = _mm_sub_epi16(s0, s3);
    const __m128i e1 = _mm_add_epi16(s1, s2), e2 = _mm_sub_epi16(s1, s2);

    if constexpr (kRowPass) {
        p[0] = _mm_slli_epi16(_mm_add_epi16(e0, e1), 2);
        p[4] = _mm_slli_epi16(_mm_sub_epi16(e0, e1), 2);
    } else {
        p[0] = Descale<5>(MulPair(e0, e1, Pair(1, 1)));
        p[4] = Descale<5>(MulPair(e0, e1, Pair(1, -1)));
    }
    constexpr int kShift = kRowPass ? kRowShift : kColumnShift;
    p[2] = Descale<kShift>(MulPair(e2, e3, Pair(kFix0541, kFix1306)));
    p[6] = Descale<kShift>(MulPair(e2, e3, Pair(-(kFix1306 + 1), kFix0541)));

    p[7] = Descale<kShift>(Add(MulPair(d0, d1, Pair(kFix0276, -kFix0786)),
                               MulPair(d2, d3, Pair(kFix1175, -kFix1387))));
    p[5] = Descale<kShift>(Add(MulPair(d0, d1, Pair(kFix0786 + 1, -(kFix1387 - 1))),
                               MulPair(d2, d3, Pair(kFix0276 + 1, kFix1175))));
    p[3] = Descale<kShift>(Add(MulPair(d0, d1, Pair(kFix1175, -(kFix0276 - 1))),
                               MulPair(d2, d3, Pair(-(kFix1387 - 1), -kFix0786))));
    p[1] = Descale<kShift>(Add(MulPair(d0, d1, Pair(kFix1387, kFix1175)),
                               MulPair(d2, d3, Pair(kFix0786 + 1, kFix0276))));
}

// rows[r] holds row r of the level-shifted block; on return row k of the coefficients.
LINEJPEG_FUSED_INLINE void TransformRegisters(__m128i* rows) {
    Transpose8x8(rows);
    TransformLines<true>(rows);
    Transpose8x8(rows);
    TransformLines<false>(rows);
}

#endif

// Bit k of entry [r][b]: the zig-zag position k holds a coefficient of row r whose column c
// has bit c of b set. OR-ing the eight entries of a natural-order mask's bytes gives the mask
// in zig-zag order.
struct ZigZagMaskTable {
    uint64_t rows[8][256];
};

constexpr ZigZagMaskTable MakeZigZagMaskTable() {
    ZigZagMaskTable t{};
    int8_t zigzagOf[64] = {};
    for (int k = 0; k < 64; ++k) zigzagOf[kNaturalOrder[k]] = static_cast<int8_t>(k);
    for (int r = 0; r < 8; ++r) {
        for (int b = 0; b < 256; ++b) {
            uint64_t m = 0;
            for (int c = 0; c < 8; ++c) {
                if ((b >> c) & 1) m |= uint64_t{1} << zigzagOf[8 * r + c];
            }
            t.rows[r][b] = m;
        }
    }
    return t;
}

inline constexpr ZigZagMaskTable kZigZagMask = MakeZigZagMaskTable();

LINEJPEG_FUSED_INLINE uint64_t ZigZagMaskOf(uint64_t natural) {
    uint64_t m = 0;
    for (int r = 0; r < 8; ++r) m |= kZigZagMask.rows[r][(natural >> (8 * r)) & 0xFF];
    return m;
}

LINEJPEG_FUSED_INLINE uint64_t TransformBlockNaturalInline(const SampleRow* rows, int32_t firstRow,
                                                           int32_t firstColumn, int16_t* natural,
                                                           const QuantDivisors& divisors) {
#if LINEJPEG_HAVE_SSE2
    __m128i v[8];
    const __m128i zero = _mm_setzero_si128();
    const __m128i shift = _mm_set1_epi16(128);
    for (int r = 0; r < 8; ++r) {
        const __m128i bytes =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[firstRow + r] + firstColumn));
        v[r] = _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), shift);
    }
    TransformRegisters(v);
    // Quotients eight at a time in 16-bit lanes (QuantizeWithShortDivisor; the transform's
    // outputs stay within kShortQuantRange).
    for (int r = 0; r < 8; ++r) {
        const auto at = [r](const uint16_t* table) {
            return reinterpret_cast<const __m128i*>(table + 8 * r);
        };
        const __m128i sign = _mm_srai_epi16(v[r], 15);
        __m128i n = _mm_sub_epi16(_mm_xor_si128(v[r], sign), sign);
        n = _mm_add_epi16(n, _mm_loadu_si128(at(divisors.shortHalf)));
        n = _mm_mullo_epi16(n, _mm_loadu_si128(at(divisors.preScale)));
        n = _mm_mulhi_epu16(n, _mm_loadu_si128(at(divisors.reciprocal)));
        n = _mm_mulhi_epu16(n, _mm_loadu_si128(at(divisors.postScale)));
        v[r] = _mm_sub_epi16(_mm_xor_si128(n, sign), sign);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(natural + 8 * r), v[r]);
    }
    // Saturating packs keep zero and non-zero apart; a set movemask bit is a zero byte.
    uint64_t zeros = 0;
    for (int r = 0; r < 8; r += 2) {
        const __m128i bytes = _mm_packs_epi16(v[r], v[r + 1]);
        zeros |= static_cast<uint64_t>(
                     static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))))
                 << (8 * r);
    }
    return ZigZagMaskOf(~zeros);
#else
    int16_t work[64];
    for (int r = 0; r < 8; ++r) {
        const uint8_t* in = rows[firstRow + r] + firstColumn;
        for (int c = 0; c < 8; ++c) work[8 * r + c] = static_cast<int16_t>(in[c] - 128);
    }
    ForwardDct(work);
    uint64_t nonzero = 0;
    for (int i = 0; i < 64; ++i) {
        natural[i] = QuantizeWithDivisor(work[i], divisors.multiplier[i], divisors.half[i]);
        nonzero |= static_cast<uint64_t>(natural[i] != 0) << i;
    }
    return ZigZagMaskOf(nonzero);
#endif
}

struct BitAccumulator {
    uint64_t bits;
    int32_t count;
};

LINEJPEG_FUSED_INLINE void PutByteStuffed(DriverContext& ctx, int byte) {
    WriteByte(ctx, byte);
    if (byte == 0xFF) WriteByte(ctx, 0x00);
}

LINEJPEG_FUSED_INLINE void PutWord(DriverContext& ctx, uint32_t word) {
    StreamBuffer& s = ctx.stream;
    // A zero byte of ~word is a 0xFF byte of word.
    const uint32_t inverted = ~word;
    const bool hasFF = ((inverted - 0x01010101u) & word & 0x80808080u) != 0;
    if (!hasFF && s.count + 4 <= s.capacity) {
        s.position[0] = static_cast<uint8_t>(word >> 24);
        s.position[1] = static_cast<uint8_t>(word >> 16);
        s.position[2] = static_cast<uint8_t>(word >> 8);
        s.position[3] = static_cast<uint8_t>(word);
        s.position += 4;
        s.count += 4;
        return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        PutByteStuffed(ctx, static_cast<int>((word >> shift) & 0xFF));
    }
}

// Appends the low `size` bits of value (0..32; value has no bits above them).
LINEJPEG_FUSED_INLINE void Append(DriverContext& ctx, BitAccumulator& a, uint64_t value,
                                  int32_t size) {
    if (a.count >= 32) {
        a.count -= 32;
        PutWord(ctx, static_cast<uint32_t>(a.bits >> a.count));
    }
    a.bits = (a.bits << size) | value;
    a.count += size;
}

// The code of symbol (& 0xFF) followed by valueSize (0..16) low bits of value; a symbol
// without a code contributes nothing, as in EmitBits.
LINEJPEG_FUSED_INLINE void AppendSymbol(DriverContext& ctx, BitAccumulator& a,
                                        const HuffmanEncodeTables& t, int32_t symbol,
                                        uint32_t value, int32_t valueSize) {
    const int32_t s = symbol & 0xFF;
    const int32_t length = t.lengthOf[s];  // 0..16
    const uint64_t code = t.codeOf[s] & ((1u << length) - 1);
    const uint64_t extra = value & ((1u << valueSize) - 1);
    Append(ctx, a, (code << valueSize) | extra, length + valueSize);
}

// The staged writer of EncodeMcuRowsFusedInline: codes go into a buffer of its own, with
// no branch per code, and reach the stream buffer with their stuffed zeros once per run of
// MCUs (PutStaged). After each append, one unaligned 8-byte store puts the pending bits,
// oldest first, at `out`, and `out` moves over the whole bytes among them; the rest of the
// store is rewritten by the next one. The newest `count` bits are the low bits of `bits`
// (higher bits are stale); count is 0..7 between appends and an append adds at most 32
// bits. Example: count 5 (bits 10110) and a 6-bit code 011001 give 10110011001, count 11:
// the store writes 10110011 001....., out moves one byte, count becomes 3.
//
// A 32-bit x86 target has no 64-bit registers: there the bits are a 32-bit word and the
// store 4 bytes, and an append of more than 24 bits goes in two parts, so that count + size
// stays below 32. The stage holds the same bytes either way.
#if defined(__i386__)
using StagedWord = uint32_t;
#else
using StagedWord = uint64_t;
#endif
struct StagedBits {
    StagedWord bits;
    uint32_t count;  // unsigned, so that count >> 3 moves `out` without a sign extension
    uint8_t* out;    // the next byte of the stage, at least 8 bytes before its end
};

// The most bytes one block can stage: a DC code with its value bits, 63 codes with theirs
// and up to three runs of sixteen zeros, and the end of block, 32 bits at most each.
constexpr int32_t kStagedBlockBytes = (64 + 4) * 4;

LINEJPEG_FUSED_INLINE void AppendStaged(StagedBits& b, StagedWord value, uint32_t size) {
    b.bits = (b.bits << size) | value;
    b.count += size;
    // A count of 0 shifts by 0 and stores stale bytes, which the next store rewrites.
#if defined(__i386__)
    const uint32_t word = __builtin_bswap32(b.bits << ((32 - b.count) & 31));
#else
    const uint64_t word = __builtin_bswap64(b.bits << ((64 - b.count) & 63));
#endif
    std::memcpy(b.out, &word, sizeof word);
    b.out += b.count >> 3;
    b.count &= 7;
}

LINEJPEG_FUSED_INLINE void Append(DriverContext&, StagedBits& b, uint64_t value, int32_t size) {
#if defined(__i386__)
    if (size > 24) {
        AppendStaged(b, static_cast<uint32_t>(value >> 16), static_cast<uint32_t>(size - 16));
        AppendStaged(b, static_cast<uint32_t>(value) & 0xFFFF, 16);
        return;
    }
#endif
    AppendStaged(b, static_cast<StagedWord>(value), static_cast<uint32_t>(size));
}

// Bytes `from` [0, n) into the stream buffer, a zero after each 0xFF: eight at a time while
// they hold no 0xFF and the buffer has room for them, else through PutByteStuffed, so that
// the buffer fills and flushes where byte-by-byte writing would.
LINEJPEG_FUSED_INLINE void PutStaged(DriverContext& ctx, const uint8_t* from, int32_t n) {
    StreamBuffer& s = ctx.stream;
    int32_t i = 0;
    while (i < n) {
        if (i + 8 <= n && s.count + 8 <= s.capacity) {
            uint64_t v;
            std::memcpy(&v, from + i, sizeof v);
            // A zero byte of ~v is a 0xFF byte of v.
            if ((((~v) - 0x0101010101010101ull) & v & 0x8080808080808080ull) == 0) {
                std::memcpy(s.position, &v, sizeof v);
                s.position += 8;
                s.count += 8;
                i += 8;
                continue;
            }
        }
        PutByteStuffed(ctx, from[i]);
        ++i;
    }
}

LINEJPEG_FUSED_INLINE BitAccumulator LoadAccumulator(const EncoderWork& w) {
    BitAccumulator a;
    a.count = w.bitCount;
    a.bits = w.bitCount > 0 ? (w.bitBuffer >> (24 - w.bitCount)) : 0;
    return a;
}

LINEJPEG_FUSED_INLINE void StoreAccumulator(DriverContext& ctx, BitAccumulator a) {
    while (a.count >= 8) {
        a.count -= 8;
        PutByteStuffed(ctx, static_cast<int>((a.bits >> a.count) & 0xFF));
    }
    EncoderWork& w = ctx.encoder;
    w.bitCount = a.count;
    const auto rest = static_cast<uint32_t>(a.bits & ((1u << a.count) - 1));
    w.bitBuffer = a.count > 0 ? rest << (24 - a.count) : 0;
}

LINEJPEG_FUSED_INLINE int32_t MagnitudeBits(int32_t v) {
    return static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(v < 0 ? -v : v)));
}

// kLowBits[n]: the low n bits set, looked up rather than computed on the coder's path.
inline constexpr uint32_t kLowBits[17] = {0x0,   0x1,    0x3,    0x7,    0xF,   0x1F,
                                          0x3F,  0x7F,   0xFF,   0x1FF,  0x3FF, 0x7FF,
                                          0xFFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// A code word of BuildHuffmanCodeWords followed by valueSize (0..16) low bits of value:
// the bits AppendSymbol appends for the same symbol.
template <typename Bits>
LINEJPEG_FUSED_INLINE void AppendCodeWord(DriverContext& ctx, Bits& a, uint32_t word,
                                          uint32_t value, int32_t valueSize) {
    const uint64_t extra = value & kLowBits[valueSize];
    Append(ctx, a, (static_cast<uint64_t>(word >> 8) << valueSize) | extra,
           static_cast<int32_t>(word & 0xFF) + valueSize);
}

// The index of the lowest set bit of a non-zero mask. A 32-bit x86 target has no 64-bit
// bit scan, and there std::countr_zero is a call (into a function the target attribute of
// the AVX2 build keeps from being inlined, and on into the compiler's runtime): two 32-bit
// scans through the builtin instead.
LINEJPEG_FUSED_INLINE int32_t LowestSetBit(uint64_t mask) {
#if defined(__i386__)
    const auto low = static_cast<uint32_t>(mask);
    return low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(static_cast<uint32_t>(mask >> 32));
#else
    return std::countr_zero(mask);
#endif
}

// EncodeBlock's bits for a block in natural order with its zig-zag non-zero mask, the DC entry
// replaced by dcDiff, into either accumulator. With jointCodes (EncoderWork::acJointCodes of
// the AC table), an AC coefficient of -64..63 takes its code and value bits in one lookup.
template <typename Bits>
LINEJPEG_FUSED_INLINE void EncodeNaturalBlock(DriverContext& ctx, Bits& a, const int16_t* natural,
                                              uint64_t nonzero, int16_t dcDiff,
                                              const uint32_t* dcWords, const uint32_t* acWords,
                                              const uint32_t* jointCodes = nullptr) {
    int32_t v = dcDiff;
    int32_t s = MagnitudeBits(v);  // at most 16
    AppendCodeWord(ctx, a, dcWords[s], static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
    nonzero &= ~uint64_t{1};
    int32_t last = 0;  // position of the last coefficient coded
    while (nonzero != 0) {
        const int32_t k = LowestSetBit(nonzero);
        nonzero &= nonzero - 1;
        int32_t run = k - last - 1;
        for (; run > 15; run -= 16) AppendCodeWord(ctx, a, acWords[0xF0], 0, 0);
        v = natural[kNaturalOrder[k]];
        last = k;
        const auto small = static_cast<uint32_t>(v + 64);
        if (jointCodes != nullptr && small < 128) {
            const uint32_t joint = jointCodes[128 * run + small];
            Append(ctx, a, joint >> 5, static_cast<int32_t>(joint & 31));
            continue;
        }
        s = MagnitudeBits(v);
        AppendCodeWord(ctx, a, acWords[(16 * run + s) & 0xFF],
                       static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
    }
    if (last < 63) AppendCodeWord(ctx, a, acWords[0x00], 0, 0);
}

// Where one block of an MCU comes from, and what codes it.
struct BlockSource {
    const SampleRow* plane;
    int32_t firstRow;
    int32_t firstColumn;
    const QuantDivisors* divisors;
    int32_t component;  // scan component
};

// TransformBlockNaturalInline on two blocks: the fused path's transform step where no wider
// one is given.
struct TransformBlocksOneByOne {
    LINEJPEG_FUSED_INLINE void operator()(const BlockSource& a, const BlockSource& b,
                                          int16_t* naturalA, int16_t* naturalB, uint64_t* nonzeroA,
                                          uint64_t* nonzeroB) const {
        *nonzeroA =
            TransformBlockNaturalInline(a.plane, a.firstRow, a.firstColumn, naturalA, *a.divisors);
        *nonzeroB =
            TransformBlockNaturalInline(b.plane, b.firstRow, b.firstColumn, naturalB, *b.divisors);
    }
};

// Encodes `count` MCU rows from the planes, two MCUs at a time: their blocks are listed,
// transformed two by two through transformTwo (TransformBlocksOneByOne's contract, the AVX2
// build's two blocks per pass), and then coded in MCU order.
template <typename TransformTwo>
LINEJPEG_FUSED_INLINE void EncodeMcuRowsFusedInline(DriverContext& ctx, CompressState& state,
                                                    SampleArray* planes, int32_t count,
                                                    TransformTwo transformTwo) {
    EncoderWork& w = ctx.encoder;
    constexpr int32_t kMaxBlocks = 2 * 10;  // an MCU has at most ten blocks
    alignas(32) int16_t natural[kMaxBlocks][64];
    uint64_t nonzero[kMaxBlocks];
    BlockSource list[kMaxBlocks];
    constexpr int32_t kStageBytes = 8192;
    // The last store of a block writes 8 bytes at `out`.
    constexpr int32_t kStageRoom = kStageBytes - kMaxBlocks * kStagedBlockBytes - 8;
    alignas(16) uint8_t stage[kStageBytes];
    const BitAccumulator held = LoadAccumulator(w);
    StagedBits a{static_cast<StagedWord>(held.bits), static_cast<uint32_t>(held.count), stage};
    for (int32_t m = 0; m < count; ++m) {
        for (int32_t k = 0; k < state.mcusPerRow; k += 2) {
            if (a.out - stage > kStageRoom) {
                PutStaged(ctx, stage, static_cast<int32_t>(a.out - stage));
                a.out = stage;
            }
            int32_t n = 0;
            const int32_t last = k + 1 < state.mcusPerRow ? k + 1 : k;
            for (int32_t mcu = k; mcu <= last; ++mcu) {
                ForEachMcuBlock(state, mcu, [&](int i, const ComponentInfo& c, int y, int32_t x) {
                    list[n++] = {planes[c.componentIndex], (m * c.mcuBlocksHigh + y) * 8, x * 8,
                                 &w.quantDivisors[c.quantSelector], i};
                });
            }
            int32_t j = 0;
            for (; j + 1 < n; j += 2) {
                transformTwo(list[j], list[j + 1], natural[j], natural[j + 1], &nonzero[j],
                             &nonzero[j + 1]);
            }
            if (j < n) {
                nonzero[j] =
                    TransformBlockNaturalInline(list[j].plane, list[j].firstRow,
                                                list[j].firstColumn, natural[j], *list[j].divisors);
            }
            for (j = 0; j < n; ++j) {
                const int32_t i = list[j].component;
                const int16_t dc = natural[j][0];
                const auto diff = static_cast<int16_t>(dc - state.lastDc[i]);
                state.lastDc[i] = dc;
                EncodeNaturalBlock(ctx, a, natural[j], nonzero[j], diff, w.codeWords[i][0],
                                   w.codeWords[i][1],
                                   w.acJointCodes[state.scanComponents[i]->acSelector]);
            }
        }
    }
    PutStaged(ctx, stage, static_cast<int32_t>(a.out - stage));
    StoreAccumulator(ctx, BitAccumulator{a.bits, static_cast<int32_t>(a.count)});
}

}  // namespace linejpeg::fused
