// Fast twins of the forward DCT and the quantiser.
//
// Quantiser: for a divisor q (1..32,767) let m = ceil(2^31 / q) and e = m q - 2^31 < q.
// Then n m / 2^31 = n / q + n e / (q 2^31), and the extra term stays below 1 / q while
// n e < 2^31, which holds for every n < 2^16 since e < 2^15. As n / q is k + j / q with
// j <= q - 1, the floor does not change: (n m) >> 31 = n / q. Here n = |a| + (q >> 1) with
// |a| <= 32,768, so n < 2^16 for every 16-bit coefficient. The SSE2 form takes the same
// products with _mm_mul_epu32 (32 x 32 -> 64 bits) in natural order and then reorders.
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

// kNaturalOrder's first 64 entries, as a constant the compiler can fold into addresses.
constexpr int8_t kZigZagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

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

void TransformBlockFast(DriverContext& ctx, const SampleRow* rows, int32_t firstRow,
                        int32_t firstColumn, CoefBlock* outBlock, const QuantDivisors& divisors) {
#if defined(__SSE2__)
    (void)ctx;
    alignas(16) int32_t quotients[64];
    __m128i v[8];
    const __m128i zero = _mm_setzero_si128();
    const __m128i shift = _mm_set1_epi16(128);
    for (int r = 0; r < 8; ++r) {
        const __m128i bytes =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[firstRow + r] + firstColumn));
        v[r] = _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), shift);
    }
    TransformRegisters(v);
    // Quotients in natural order, four at a time in 32-bit lanes, then into zig-zag order.
    for (int r = 0; r < 8; ++r) {
        const __m128i sign16 = _mm_srai_epi16(v[r], 15);
        for (int half = 0; half < 2; ++half) {
            const __m128i a =
                half == 0 ? _mm_unpacklo_epi16(v[r], sign16) : _mm_unpackhi_epi16(v[r], sign16);
            const __m128i sign = _mm_srai_epi32(a, 31);
            const int base = 8 * r + 4 * half;
            const __m128i n = _mm_add_epi32(
                _mm_sub_epi32(_mm_xor_si128(a, sign), sign),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors.half + base)));
            const __m128i m =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors.multiplier + base));
            const __m128i even = _mm_srli_epi64(_mm_mul_epu32(n, m), 31);
            const __m128i odd =
                _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(n, 32), _mm_srli_epi64(m, 32)), 31);
            const __m128i quotient = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
            const __m128i q = _mm_sub_epi32(_mm_xor_si128(quotient, sign), sign);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(quotients + base), q);
        }
    }
    // With the order known at compile time and the loop unrolled, each coefficient is one
    // load at a fixed offset and one store.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        outBlock->coef[i] = static_cast<int16_t>(quotients[kZigZagToNatural[i]]);
    }
#else
    int16_t* work = ctx.dctWorkspace;
    for (int r = 0; r < 8; ++r) {
        const uint8_t* in = rows[firstRow + r] + firstColumn;
        for (int c = 0; c < 8; ++c) work[8 * r + c] = static_cast<int16_t>(in[c] - 128);
    }
    ForwardDct(work);
    for (int i = 0; i < 64; ++i) {
        const int32_t natural = kNaturalOrder[i];
        outBlock->coef[i] = QuantizeWithDivisor(work[natural], divisors.multiplier[natural],
                                                divisors.half[natural]);
    }
#endif
}

}  // namespace linejpeg
