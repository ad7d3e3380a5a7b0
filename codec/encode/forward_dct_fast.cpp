// Fast twins of the forward DCT and the quantiser.
//
// Quantiser: for a divisor q (1..32,767) let m = ceil(2^31 / q) and e = m q - 2^31 < q.
// Then n m / 2^31 = n / q + n e / (q 2^31), and the extra term stays below 1 / q while
// n e < 2^31, which holds for every n < 2^16 since e < 2^15. As n / q is k + j / q with
// j <= q - 1, the floor does not change: (n m) >> 31 = n / q. Here n = |a| + (q >> 1) with
// |a| <= 32,768, so n < 2^16 for every 16-bit coefficient (the scalar form).
//
// The SSE2 form stays in 16-bit lanes: (n 2^p) x m >> (16 + s) with m = ceil(2^K / q),
// K = 16 + s - p, taken as mulhi(mulhi(n 2^p, m), 2^(16 - s)) (the floor of a floor
// quotient is the floor of the whole). The same argument with e = m q - 2^K gives n / q for
// every n <= nMax once nMax e < 2^K; BuildQuantDivisors picks p and s for nMax =
// kShortQuantRange + (q >> 1), which exists for every q (tested). The transform's outputs
// stay far inside that range: the DC term is at most 8 x 128 = 1,024 in magnitude and the
// largest weighted sums of the other outputs stay below it.
//
// SSE2 transform: the same integer butterfly as ForwardDct, with each product pair formed
// by _mm_madd_epi16 (16 x 16 -> 32 bits, exact) and every sum in 32 bits, so the results
// are those of the scalar passes. The rotations are expanded into one constant per input,
// e.g. x[2] = (e2 + e3) c0541 + e3 c0765 = e2 4433 + e3 10703, and for the odd part
// x[7] = d0 2260 - d1 6436 + d2 9633 - d3 11363. Only values that stay within 16 bits are
// kept in 16-bit lanes: with level-shifted samples (-128..127) the row pass sums reach 508
// and its outputs at most 4,096 in magnitude; in the column pass the pair sums s reach
// 8,192 and e 16,384, while e0 + e1 (up to 32,768) is formed in 32 bits.
#include "codec/encode/encode_internal.h"
#include "codec/simd_sse2.h"
#include "driver/driver.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace linejpeg {
namespace {

#if defined(__SSE2__)

inline __m128i Pair(int16_t a, int16_t b) {
    return _mm_set_epi16(b, a, b, a, b, a, b, a);
}

// a x (ka, kb) pairs of the interleaved 16-bit lanes of x and y: eight 32-bit sums in two
// halves.
struct Wide {
    __m128i lo;
    __m128i hi;
};

inline Wide MulPair(__m128i x, __m128i y, __m128i k) {
    return {_mm_madd_epi16(_mm_unpacklo_epi16(x, y), k),
            _mm_madd_epi16(_mm_unpackhi_epi16(x, y), k)};
}

inline Wide Add(Wide a, Wide b) {
    return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)};
}

template <int kShift>
inline __m128i Descale(Wide a) {
    const __m128i round = _mm_set1_epi32(1 << (kShift - 1));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(a.lo, round), kShift),
                           _mm_srai_epi32(_mm_add_epi32(a.hi, round), kShift));
}

// One pass over eight lines at once: p[j] lane r is value j of line r; the outputs replace
// p[0..7] in the same layout.
template <bool kRowPass>
inline void TransformLines(__m128i* p) {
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
    constexpr int kShift = kRowPass ? 11 : 18;
    p[2] = Descale<kShift>(MulPair(e2, e3, Pair(4433, 10703)));
    p[6] = Descale<kShift>(MulPair(e2, e3, Pair(-10704, 4433)));

    p[7] = Descale<kShift>(
        Add(MulPair(d0, d1, Pair(2260, -6436)), MulPair(d2, d3, Pair(9633, -11363))));
    p[5] = Descale<kShift>(
        Add(MulPair(d0, d1, Pair(6437, -11362)), MulPair(d2, d3, Pair(2261, 9633))));
    p[3] = Descale<kShift>(
        Add(MulPair(d0, d1, Pair(9633, -2259)), MulPair(d2, d3, Pair(-11362, -6436))));
    p[1] =
        Descale<kShift>(Add(MulPair(d0, d1, Pair(11363, 9633)), MulPair(d2, d3, Pair(6437, 2260))));
}

// rows[r] holds row r of the level-shifted block; on return row k of the coefficients.
inline void TransformRegisters(__m128i* rows) {
    Transpose8x8(rows);
    TransformLines<true>(rows);
    Transpose8x8(rows);
    TransformLines<false>(rows);
}

#endif

}  // namespace

bool BuildQuantDivisors(const QuantTable& table, QuantDivisors& out) {
    for (int i = 0; i < 64; ++i) {
        const uint32_t q = table.values[i];
        if (q < 1 || q > 32767) return false;
        const int32_t natural = kNaturalOrder[i];
        out.multiplier[natural] = static_cast<uint32_t>(((uint64_t{1} << 31) + q - 1) / q);
        out.half[natural] = q >> 1;
        // The 16-bit form: the first pre-shift p and post-shift s for which the scaled n
        // fits 16 bits, the reciprocal m = ceil(2^K / q) (K = 16 + s - p) fits 16 bits and
        // nMax x (m q - 2^K) < 2^K, so that (n m) >> K = n / q for every n <= nMax.
        const uint64_t nMax = kShortQuantRange + (q >> 1);
        bool found = false;
        for (int p = 0; p <= 4 && !found; ++p) {
            if ((nMax << p) > 0xFFFF) break;
            for (int sh = 1; sh <= 15 && !found; ++sh) {
                const int k = 16 + sh - p;
                const uint64_t power = uint64_t{1} << k;
                const uint64_t m = (power + q - 1) / q;
                if (m > 0xFFFF || nMax * (m * q - power) >= power) continue;
                out.shortHalf[natural] = static_cast<uint16_t>(q >> 1);
                out.preScale[natural] = static_cast<uint16_t>(1u << p);
                out.reciprocal[natural] = static_cast<uint16_t>(m);
                out.postScale[natural] = static_cast<uint16_t>(1u << (16 - sh));
                found = true;
            }
        }
        if (!found) return false;
    }
    return true;
}

void ForwardDctFast(int16_t* block) {
#if defined(__SSE2__)
    __m128i rows[8];
    for (int r = 0; r < 8; ++r) {
        rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
    }
    TransformRegisters(rows);
    for (int r = 0; r < 8; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r), rows[r]);
#else
    ForwardDct(block);
#endif
}

namespace {

// Bit k of entry [r][b]: the zig-zag position k holds a coefficient of row r whose column c
// has bit c of b set. OR-ing the eight entries of a natural-order mask's bytes gives the mask
// in zig-zag order.
struct ZigZagMaskTable {
    uint64_t rows[8][256];
};

constexpr ZigZagMaskTable MakeZigZagMaskTable() {
    ZigZagMaskTable t{};
    int8_t zigzagOf[64] = {};
    for (int k = 0; k < 64; ++k) zigzagOf[kZigZagToNatural[k]] = static_cast<int8_t>(k);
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

constexpr ZigZagMaskTable kZigZagMask = MakeZigZagMaskTable();

inline uint64_t ZigZagMaskOf(uint64_t natural) {
    uint64_t m = 0;
    for (int r = 0; r < 8; ++r) m |= kZigZagMask.rows[r][(natural >> (8 * r)) & 0xFF];
    return m;
}

}  // namespace

uint64_t TransformBlockNatural(const SampleRow* rows, int32_t firstRow, int32_t firstColumn,
                               int16_t* natural, const QuantDivisors& divisors) {
#if defined(__SSE2__)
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

void TransformBlockFast(DriverContext& ctx, const SampleRow* rows, int32_t firstRow,
                        int32_t firstColumn, CoefBlock* outBlock, const QuantDivisors& divisors) {
    (void)ctx;
    alignas(16) int16_t natural[64];
    (void)TransformBlockNatural(rows, firstRow, firstColumn, natural, divisors);
    // With the order known at compile time and the loop unrolled, each coefficient is one
    // load at a fixed offset and one store.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) outBlock->coef[i] = natural[kZigZagToNatural[i]];
}

}  // namespace linejpeg
