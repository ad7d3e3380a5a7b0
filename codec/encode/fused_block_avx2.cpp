// The fused block path of fused_block_inl.h compiled for CPUs with AVX2, BMI1/2 and LZCNT:
// the same source, and so the same bits, in VEX encoding with flag-free shifts and
// single-instruction bit counts. Installed where kFusedCoderAvx2Features are allowed.
#include "codec/encode/encode_internal.h"
#include "codec/fixed_point.h"
#include "codec/simd_avx2.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2

#include <immintrin.h>

#include "codec/encode/fused_block_inl.h"

namespace linejpeg {

namespace {

// Two blocks per pass: the SSE2 transform and quantiser of fused_block_inl.h with block a in
// the low 128-bit lane and block b in the high one. Every step works within lanes (AVX2's
// unpacks, packs and multiply-adds do), so each lane computes exactly what the 128-bit step
// computes for its block.
#define LINEJPEG_FUSED_AVX2_INLINE LINEJPEG_TARGET_AVX2_BMI2 inline __attribute__((always_inline))

LINEJPEG_FUSED_AVX2_INLINE __m256i Pair2(int16_t a, int16_t b) {
    return _mm256_set1_epi32(
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                             static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
}

struct Wide2 {
    __m256i lo;
    __m256i hi;
};

LINEJPEG_FUSED_AVX2_INLINE Wide2 MulPair2(__m256i x, __m256i y, __m256i k) {
    return {_mm256_madd_epi16(_mm256_unpacklo_epi16(x, y), k),
            _mm256_madd_epi16(_mm256_unpackhi_epi16(x, y), k)};
}

LINEJPEG_FUSED_AVX2_INLINE Wide2 Add2(Wide2 a, Wide2 b) {
    return {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)};
}

template <int kShift>
LINEJPEG_FUSED_AVX2_INLINE __m256i Descale2(Wide2 a) {
    const __m256i round = _mm256_set1_epi32(1 << (kShift - 1));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(a.lo, round), kShift),
                              _mm256_srai_epi32(_mm256_add_epi32(a.hi, round), kShift));
}

template <bool kRowPass>
LINEJPEG_FUSED_AVX2_INLINE void TransformLinesTwice(__m256i* p) {
    const __m256i s0 = _mm256_add_epi16(p[0], p[7]), d0 = _mm256_sub_epi16(p[0], p[7]);
    const __m256i s1 = _mm256_add_epi16(p[1], p[6]), d1 = _mm256_sub_epi16(p[1], p[6]);
    const __m256i s2 = _mm256_add_epi16(p[2], p[5]), d2 = _mm256_sub_epi16(p[2], p[5]);
    const __m256i s3 = _mm256_add_epi16(p[3], p[4]), d3 = _mm256_sub_epi16(p[3], p[4]);
    const __m256i e0 = _mm256_add_epi16(s0, s3), e3 = _mm256_sub_epi16(s0, s3);
    const __m256i e1 = _mm256_add_epi16(s1, s2), e2 = _mm256_sub_epi16(s1, s2);

    if constexpr (kRowPass) {
        p[0] = _mm256_slli_epi16(_mm256_add_epi16(e0, e1), 2);
        p[4] = _mm256_slli_epi16(_mm256_sub_epi16(e0, e1), 2);
    } else {
        p[0] = Descale2<5>(MulPair2(e0, e1, Pair2(1, 1)));
        p[4] = Descale2<5>(MulPair2(e0, e1, Pair2(1, -1)));
    }
    constexpr int kShift = kRowPass ? kRowShift : kColumnShift;
    p[2] = Descale2<kShift>(MulPair2(e2, e3, Pair2(kFix0541, kFix1306)));
    p[6] = Descale2<kShift>(MulPair2(e2, e3, Pair2(-(kFix1306 + 1), kFix0541)));

    p[7] = Descale2<kShift>(Add2(MulPair2(d0, d1, Pair2(kFix0276, -kFix0786)),
                                 MulPair2(d2, d3, Pair2(kFix1175, -kFix1387))));
    p[5] = Descale2<kShift>(Add2(MulPair2(d0, d1, Pair2(kFix0786 + 1, -(kFix1387 - 1))),
                                 MulPair2(d2, d3, Pair2(kFix0276 + 1, kFix1175))));
    p[3] = Descale2<kShift>(Add2(MulPair2(d0, d1, Pair2(kFix1175, -(kFix0276 - 1))),
                                 MulPair2(d2, d3, Pair2(-(kFix1387 - 1), -kFix0786))));
    p[1] = Descale2<kShift>(Add2(MulPair2(d0, d1, Pair2(kFix1387, kFix1175)),
                                 MulPair2(d2, d3, Pair2(kFix0786 + 1, kFix0276))));
}

LINEJPEG_FUSED_AVX2_INLINE __m256i LoadTwo(const uint16_t* a, const uint16_t* b) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// fused::TransformBlockNaturalInline for blocks a and b at once. Called, not inlined: the
// generic loop that calls it has no target of its own, and GCC inlines a function into a
// caller only where the caller's target includes the callee's.
struct TransformBlocksTwice {
    LINEJPEG_TARGET_AVX2_BMI2 void operator()(const fused::BlockSource& a,
                                              const fused::BlockSource& b, int16_t* naturalA,
                                              int16_t* naturalB, uint64_t* nonzeroA,
                                              uint64_t* nonzeroB) const {
        __m256i v[8];
        const __m256i shift = _mm256_set1_epi16(128);
        for (int r = 0; r < 8; ++r) {
            const __m128i bytesA = _mm_loadl_epi64(
                reinterpret_cast<const __m128i*>(a.plane[a.firstRow + r] + a.firstColumn));
            const __m128i bytesB = _mm_loadl_epi64(
                reinterpret_cast<const __m128i*>(b.plane[b.firstRow + r] + b.firstColumn));
            v[r] =
                _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(bytesA, bytesB)), shift);
        }
        Transpose8x8(v);
        TransformLinesTwice<true>(v);
        Transpose8x8(v);
        TransformLinesTwice<false>(v);
        const QuantDivisors& qa = *a.divisors;
        const QuantDivisors& qb = *b.divisors;
        for (int r = 0; r < 8; ++r) {
            const __m256i sign = _mm256_srai_epi16(v[r], 15);
            __m256i n = _mm256_sub_epi16(_mm256_xor_si256(v[r], sign), sign);
            n = _mm256_add_epi16(n, LoadTwo(qa.shortHalf + 8 * r, qb.shortHalf + 8 * r));
            n = _mm256_mullo_epi16(n, LoadTwo(qa.preScale + 8 * r, qb.preScale + 8 * r));
            n = _mm256_mulhi_epu16(n, LoadTwo(qa.reciprocal + 8 * r, qb.reciprocal + 8 * r));
            n = _mm256_mulhi_epu16(n, LoadTwo(qa.postScale + 8 * r, qb.postScale + 8 * r));
            v[r] = _mm256_sub_epi16(_mm256_xor_si256(n, sign), sign);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(naturalA + 8 * r),
                             _mm256_castsi256_si128(v[r]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(naturalB + 8 * r),
                             _mm256_extracti128_si256(v[r], 1));
        }
        uint64_t zerosA = 0, zerosB = 0;
        const __m256i zero = _mm256_setzero_si256();
        for (int r = 0; r < 8; r += 2) {
            const __m256i bytes = _mm256_packs_epi16(v[r], v[r + 1]);
            const auto m =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, zero)));
            zerosA |= static_cast<uint64_t>(m & 0xFFFF) << (8 * r);
            zerosB |= static_cast<uint64_t>(m >> 16) << (8 * r);
        }
        *nonzeroA = fused::ZigZagMaskOf(~zerosA);
        *nonzeroB = fused::ZigZagMaskOf(~zerosB);
    }
};

}  // namespace

LINEJPEG_TARGET_AVX2_BMI2 void EncodeMcuRowsFusedAvx2(DriverContext& ctx, CompressState& state,
                                                      SampleArray* planes, int32_t count) {
    fused::EncodeMcuRowsFusedInline(ctx, state, planes, count, TransformBlocksTwice{});
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2

namespace linejpeg {

void InstallFusedCoderAvx2(EncoderKernels& k) {
#if LINEJPEG_HAVE_AVX2
    k.encodeStripe = EncodeMcuRowsFusedAvx2;
    k.startEntropyCoder = StartFusedCoder;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
