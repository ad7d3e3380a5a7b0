// The 2:1 upsamplers with SSE2: the rules of upsample.cpp on sixteen output samples per
// step, in 16-bit lanes (the largest sum, 16 x 255 + 8, fits easily), with the same edge
// columns and tail fill done by the same scalar steps.
//
// Worked example of the step: at input column k the step reads x[k .. k + 8] and writes
// y[2k + 1 .. 2k + 16], the odd output of column k and the even output of column k + 1
// interleaved, exactly the two samples one scalar iteration writes. A step is taken only
// while all eight iterations it replaces would run (k + 8 < w and 2k + 16 < the output
// limit), so the scalar loop finishes from the same k with the same conditions.
#include "codec/decode/decode_internal.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_SSE2

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace linejpeg {
namespace {

inline __m128i Load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

// y[2k + 1 .. 2k + 16] from the column values a = v[k .. k + 7] and b = v[k + 1 .. k + 8]:
// odd (3a + b + round) >> shift, even (a + 3b + round) >> shift.
template <int kRound, int kShift>
inline void StoreInterleaved(__m128i a, __m128i b, uint8_t* y) {
    const __m128i round = _mm_set1_epi16(kRound);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(a, b), round);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(sum, _mm_add_epi16(a, a)), kShift);
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(sum, _mm_add_epi16(b, b)), kShift);
    const __m128i odd8 = _mm_packus_epi16(odd, odd);
    const __m128i even8 = _mm_packus_epi16(even, even);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_unpacklo_epi8(odd8, even8));
}

void H2V2RowSse2(const uint8_t* x, const uint8_t* n, int32_t w, uint8_t* y, int32_t outWidth) {
    const int32_t limit = std::min(2 * w, outWidth);
    if (limit <= 0) return;
    y[0] = static_cast<uint8_t>((4 * (3 * x[0] + n[0]) + 8) >> 4);
    int32_t k = 0;
    const __m128i three = _mm_set1_epi16(3);
    for (; k + 8 < w && 2 * k + 16 < limit; k += 8) {
        const __m128i cA = _mm_add_epi16(_mm_mullo_epi16(Load8(x + k), three), Load8(n + k));
        const __m128i cB =
            _mm_add_epi16(_mm_mullo_epi16(Load8(x + k + 1), three), Load8(n + k + 1));
        StoreInterleaved<8, 4>(cA, cB, y + 2 * k + 1);
    }
    FinishH2V2Row(x, n, w, k, y, outWidth);
}

}  // namespace

void UpsampleH2V1Sse2(const UpsampleGroup& g) {
    const int32_t w = g.inWidth;
    const int32_t limit = std::min(2 * w, g.outWidth);
    if (limit <= 0) return;
    for (int32_t r = 0; r < g.inRows; ++r) {
        const uint8_t* x = g.current[r];
        uint8_t* y = g.out[r];
        y[0] = x[0];
        int32_t k = 0;
        for (; k + 8 < w && 2 * k + 16 < limit; k += 8) {
            StoreInterleaved<2, 2>(Load8(x + k), Load8(x + k + 1), y + 2 * k + 1);
        }
        FinishH2V1Row(x, w, k, y, g.outWidth);
    }
}

void UpsampleH2V2Sse2(const UpsampleGroup& g) {
    UpsampleH2V2Rows(g, H2V2RowSse2);
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_SSE2

namespace linejpeg {

void InstallUpsamplersSse2(DecoderKernels& k) {
#if LINEJPEG_HAVE_SSE2
    k.upsampleH2V1 = UpsampleH2V1Sse2;
    k.upsampleH2V2 = UpsampleH2V2Sse2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
