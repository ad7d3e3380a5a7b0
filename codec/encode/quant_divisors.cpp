// The fused path's quantiser divisors (its forward DCT is in fused_block_inl.h).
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
// SSE2 transform (fused_block_inl.h): the same integer butterfly as ForwardDct, with each product
// pair formed by _mm_madd_epi16 (16 x 16 -> 32 bits, exact) and every sum in 32 bits, so the
// results are those of the scalar passes. The rotations are expanded into one constant per input,
// e.g. x[2] = (e2 + e3) c0541 + e3 c0765 = e2 4433 + e3 10703, and for the odd part
// x[7] = d0 2260 - d1 6436 + d2 9633 - d3 11363. Only values that stay within 16 bits are
// kept in 16-bit lanes: with level-shifted samples (-128..127) the row pass sums reach 508
// and its outputs at most 4,096 in magnitude; in the column pass the pair sums s reach
// 8,192 and e 16,384, while e0 + e1 (up to 32,768) is formed in 32 bits.
#include "codec/encode/encode_internal.h"
#include "codec/encode/fused_block_inl.h"
#include "driver/driver.h"

namespace linejpeg {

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

}  // namespace linejpeg
