// The full inverse DCT of the wide SIMD kernels, written once over the register width:
// idct_avx2.cpp runs it on two blocks (one in each 128-bit half of a 256-bit register),
// idct_avx512.cpp on four (one in each quarter of a 512-bit register). Every step it takes
// (16-bit compares and adds, the unpacks, pmaddwd and the packs) works within the 128-bit
// parts of a register, so each part computes its block exactly as a one-block kernel would.
//
// The including file defines LINEJPEG_KERNEL_TARGET, the target attribute of its kernels,
// before including this one, and instantiates FullIdct with its lane operations (Ops, see
// FullIdct). Everything here has internal linkage, so each includer gets its own copy,
// compiled for its own target.
//
// Layout: the row pass wants the eight rows in the eight lanes, so the blocks are
// transposed first; the pass delivers output k of every row (column k of the half-transformed
// block), which the sink narrows straight into the first step of the transpose that turns
// the columns back into rows; the column pass then delivers sample rows k and 7 - k.
#pragma once

#include <cstdint>

#include "codec/decode/decode_internal.h"
#include "codec/fixed_point.h"

#ifndef LINEJPEG_KERNEL_TARGET
#error "LINEJPEG_KERNEL_TARGET must name the target attribute of the including kernels"
#endif

namespace linejpeg {
namespace {

// A register's worth of 16-bit constants, kBytes wide.
template <int kBytes>
struct alignas(kBytes) KernelLanes {
    uint16_t v[kBytes / 2];
};

template <int kBytes>
constexpr KernelLanes<kBytes> Pair16(int a, int b) {
    KernelLanes<kBytes> l{};
    for (int i = 0; i < kBytes / 2; i += 2) {
        l.v[i] = static_cast<uint16_t>(a);
        l.v[i + 1] = static_cast<uint16_t>(b);
    }
    return l;
}

template <int kBytes>
constexpr KernelLanes<kBytes> Splat16(int v) {
    return Pair16<kBytes>(v, v);
}

template <int kBytes>
constexpr KernelLanes<kBytes> Splat32(int32_t v) {
    return Pair16<kBytes>(v & 0xFFFF, static_cast<int32_t>(static_cast<uint32_t>(v) >> 16));
}

// The full pass's constants, one register wide each. The kernels read them through a
// pointer the optimiser cannot see through: written as set1 intrinsics, g++ rebuilds each
// from an immediate wherever it is used (three instructions) and then spills it, while read
// from memory each becomes the memory operand of the instruction that uses it.
template <int kBytes>
struct FullPassConstants {
    using Lanes = KernelLanes<kBytes>;
    Lanes minus2 = Splat16<kBytes>(-2);
    Lanes minus3 = Splat16<kBytes>(-3);
    Lanes rowRound = Splat32<kBytes>(kRowRound);
    Lanes columnRound = Splat32<kBytes>(kColumnRoundLevelShifted);
    // Even part, for the pairs (x0, x4) and (x2, x6).
    Lanes sum04 = Pair16<kBytes>(kFixOne, kFixOne);
    Lanes diff04 = Pair16<kBytes>(kFixOne, -kFixOne);
    Lanes even0 = Pair16<kBytes>(kFix1306, kFix0541);
    Lanes x2Even1 = Splat16<kBytes>(kFix0541);
    Lanes x6Even1 = Splat16<kBytes>(-(kFix1306 + 1));
    // Odd part: the dense constants, or the base that the zero patterns correct.
    Lanes fix1387 = Splat16<kBytes>(kFix1387);
    Lanes fix1175 = Splat16<kBytes>(kFix1175);
    Lanes fix0786Up = Splat16<kBytes>(kFix0786 + 1);
    Lanes fix0276 = Splat16<kBytes>(kFix0276);
    Lanes fix0276Up = Splat16<kBytes>(kFix0276 + 1);
    Lanes minusFix0276Up = Splat16<kBytes>(-(kFix0276 - 1));
    Lanes minusFix1387Up = Splat16<kBytes>(-(kFix1387 - 1));
    Lanes minusFix1387 = Splat16<kBytes>(-kFix1387);
    Lanes minusFix0786 = Splat16<kBytes>(-kFix0786);
};

// The constants at an address the optimiser does not know (see FullPassConstants).
template <typename Constants>
LINEJPEG_KERNEL_TARGET inline const Constants& Opaque(const Constants& constants) {
    const Constants* c = &constants;
    asm("" : "+r"(c));  // hides the values from the optimiser, not from the program
    return *c;
}

// Ops supplies, as static functions compiled for the includer's target:
//   V                          the register type
//   Load(lanes)                a constant; Zero()
//   Equal16(a, b)              -1 in the 16-bit lanes where a and b agree, else 0
//   Add16, Sub16, And, AndNot(a, b) = ~a & b, Or
//   Unpacklo16, Unpackhi16     interleaved 16-bit lanes of each 128-bit part
//   Madd(pairs, constants)     pmaddwd
//   Add32, Sub32
//   Transpose8x8(v), Transpose8x8Interleaved(a, v)   as in simd_avx2.h, per part
//   InterleaveRowOutputs(a, b) two row-pass outputs descaled to 16 bits and interleaved
//   ColumnRow(lo, hi)          a sample row of 16-bit lanes from the column pass's sums
//   StoreRowPair(rowK, row7k, outK, out7k)   two sample rows of every block, clamped
template <typename Ops>
struct FullIdct {
    using V = typename Ops::V;

    // Sums over the lanes 0..3 (lo) and 4..7 (hi) of each part, 32 bits each.
    struct Wide {
        V lo;
        V hi;
    };

    LINEJPEG_KERNEL_TARGET static Wide Madd(const V pairLo, const V pairHi, const V cLo,
                                            const V cHi) {
        return {Ops::Madd(pairLo, cLo), Ops::Madd(pairHi, cHi)};
    }

    LINEJPEG_KERNEL_TARGET static Wide Add(Wide a, Wide b) {
        return {Ops::Add32(a.lo, b.lo), Ops::Add32(a.hi, b.hi)};
    }

    LINEJPEG_KERNEL_TARGET static Wide Sub(Wide a, Wide b) {
        return {Ops::Sub32(a.lo, b.lo), Ops::Sub32(a.hi, b.hi)};
    }

    // One full pass over eight lanes: x[i] holds input i of every lane. The sums of output
    // k and output 7 - k, rounded, not yet shifted, go to sink(k, sum k, sum 7 - k), k =
    // 0..3 in order. Each lane builds its own constants: the dense set, corrected under
    // compare masks in the lanes whose zero pattern has constants of its own (a mask lane
    // is -1, so adding it lowers a constant by one).
    template <typename Constants, typename Sink>
    LINEJPEG_KERNEL_TARGET static void Pass(const Constants& c, const V round, const V x[8],
                                            Sink&& sink) {
        const V zero = Ops::Zero();

        // Zero patterns. zN: input N is zero; sparse: one or two odd inputs in play, that
        // is two or three of them zero.
        const V z1 = Ops::Equal16(x[1], zero);
        const V z3 = Ops::Equal16(x[3], zero);
        const V z5 = Ops::Equal16(x[5], zero);
        const V z7 = Ops::Equal16(x[7], zero);
        const V negZeros = Ops::Add16(Ops::Add16(z1, z3), Ops::Add16(z5, z7));  // 0 .. -4
        const V sparse = Ops::Or(Ops::Equal16(negZeros, Ops::Load(c.minus2)),
                                 Ops::Equal16(negZeros, Ops::Load(c.minus3)));

        // Even part: x6's constant for output 1 (and, negated, 2) moves one unit towards
        // zero without x2. Outputs 3 and 2 subtract the products of outputs 0 and 1 (which
        // stay far inside 32 bits, so that the negation is exact). The rounding joins once,
        // for all eight.
        const V x04Lo = Ops::Unpacklo16(x[0], x[4]);
        const V x04Hi = Ops::Unpackhi16(x[0], x[4]);
        const V x26Lo = Ops::Unpacklo16(x[2], x[6]);
        const V x26Hi = Ops::Unpackhi16(x[2], x[6]);
        const Wide t0 =
            Add(Madd(x04Lo, x04Hi, Ops::Load(c.sum04), Ops::Load(c.sum04)), {round, round});
        const Wide t1 =
            Add(Madd(x04Lo, x04Hi, Ops::Load(c.diff04), Ops::Load(c.diff04)), {round, round});
        const Wide m0 = Madd(x26Lo, x26Hi, Ops::Load(c.even0), Ops::Load(c.even0));
        const V x6Even1 = Ops::Sub16(Ops::Load(c.x6Even1), Ops::Equal16(x[2], zero));
        const V x2Even1 = Ops::Load(c.x2Even1);
        const Wide m1 = Madd(x26Lo, x26Hi, Ops::Unpacklo16(x2Even1, x6Even1),
                             Ops::Unpackhi16(x2Even1, x6Even1));

        // Odd part, output by output: the constants of x1, x3, x5 and x7.
        const V x13Lo = Ops::Unpacklo16(x[1], x[3]);
        const V x13Hi = Ops::Unpackhi16(x[1], x[3]);
        const V x57Lo = Ops::Unpacklo16(x[5], x[7]);
        const V x57Hi = Ops::Unpackhi16(x[5], x[7]);
        const auto odd = [&](V c1, V c3, V c5, V c7) LINEJPEG_KERNEL_TARGET {
            return Add(Madd(x13Lo, x13Hi, Ops::Unpacklo16(c1, c3), Ops::Unpackhi16(c1, c3)),
                       Madd(x57Lo, x57Hi, Ops::Unpacklo16(c5, c7), Ops::Unpackhi16(c5, c7)));
        };
        const V sparseNo7 = Ops::And(z7, sparse);

        const Wide e0 = Add(t0, m0);
        const Wide o0 =
            odd(Ops::Add16(Ops::Load(c.fix1387), Ops::AndNot(Ops::And(z5, z7), sparse)),
                Ops::Load(c.fix1175), Ops::Add16(Ops::Load(c.fix0786Up), Ops::And(sparseNo7, z3)),
                Ops::Load(c.fix0276));
        sink(0, Add(e0, o0), Sub(e0, o0));

        const Wide e1 = Add(t1, m1);
        const Wide o1 = odd(
            Ops::Load(c.fix1175),
            Ops::Add16(Ops::Add16(Ops::Load(c.minusFix0276Up), sparse), Ops::AndNot(z5, sparse)),
            Ops::Add16(Ops::Load(c.minusFix1387Up), Ops::And(sparseNo7, z1)),
            Ops::Load(c.minusFix0786));
        sink(1, Add(e1, o1), Sub(e1, o1));

        const Wide e2 = Sub(t1, m1);
        const Wide o2 = odd(Ops::Add16(Ops::Load(c.fix0786Up), sparseNo7),
                            Ops::Add16(Ops::Load(c.minusFix1387Up), sparseNo7),
                            Ops::Add16(Ops::Load(c.fix0276Up), sparseNo7), Ops::Load(c.fix1175));
        sink(2, Add(e2, o2), Sub(e2, o2));

        const Wide e3 = Sub(t0, m0);
        const Wide o3 =
            odd(Ops::Sub16(Ops::Load(c.fix0276), Ops::AndNot(z3, sparse)),
                Ops::Load(c.minusFix0786), Ops::Load(c.fix1175),
                Ops::Sub16(Ops::Load(c.minusFix1387), Ops::AndNot(Ops::And(z3, z5), sparse)));
        sink(3, Add(e3, o3), Sub(e3, o3));
    }

    // The blocks whose rows v[0..7] hold (row m of every block in v[m]), transformed into
    // samples at rows[m] + column onwards.
    template <typename Constants>
    LINEJPEG_KERNEL_TARGET static void Transform(const Constants& c, V v[8], SampleRow* rows,
                                                 int32_t column) {
        Ops::Transpose8x8(v);

        // Row pass: lane r holds row r, and output k is column k of the half-transformed
        // block. Columns 2j and 2j + 1 interleave into the first step of the transpose that
        // turns the columns back into rows: outputs k and 7 - k come together, so columns
        // (0, 1) and (6, 7) are complete after k = 1, (2, 3) and (4, 5) after k = 3.
        V a[8];
        Wide held[2];
        Pass(c, Ops::Load(c.rowRound), v, [&](int k, Wide sum, Wide diff) LINEJPEG_KERNEL_TARGET {
            if (k % 2 == 0) {
                held[0] = sum;   // column k
                held[1] = diff;  // column 7 - k
                return;
            }
            // a[2j] and a[2j + 1]: lanes 0..3 and 4..7 of columns 2j and 2j + 1.
            a[k - 1] = Ops::InterleaveRowOutputs(held[0].lo, sum.lo);  // columns k - 1, k
            a[k] = Ops::InterleaveRowOutputs(held[0].hi, sum.hi);
            a[7 - k] = Ops::InterleaveRowOutputs(diff.lo, held[1].lo);  // columns 7 - k, 8 - k
            a[8 - k] = Ops::InterleaveRowOutputs(diff.hi, held[1].hi);
        });
        Ops::Transpose8x8Interleaved(a, v);

        // Column pass: lane n holds column n, output k is sample row k.
        Pass(c, Ops::Load(c.columnRound), v,
             [&](int k, Wide sum, Wide diff) LINEJPEG_KERNEL_TARGET {
                 Ops::StoreRowPair(Ops::ColumnRow(sum.lo, sum.hi), Ops::ColumnRow(diff.lo, diff.hi),
                                   rows[k] + column, rows[7 - k] + column);
             });
    }
};

}  // namespace
}  // namespace linejpeg
