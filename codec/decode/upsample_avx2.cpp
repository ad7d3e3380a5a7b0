// The 2 x 2 upsampler with AVX2: the step of upsample_sse2.cpp on sixteen input columns
// (thirty-two output samples) at a time, then the same eight-column step and scalar edge
// and tail as there.
//
// A step at input column k reads x[k .. k + 16] of both rows and writes y[2k + 1 ..
// 2k + 32]; it runs only while all sixteen scalar iterations it replaces would run
// (k + 16 < w and 2k + 32 < the output limit). Compiled with the AVX2 target attribute and
// installed only when the CPU reports AVX2.
//
// Also the vertical halves of both 2:1 upsamplers into sums rows (decode_internal.h):
// sixteen columns per step, 3 x - 510 shared by the sums with the row above and below.
#include "codec/decode/decode_internal.h"
#include "platform/cpu_features.h"

#if LINEJPEG_HAVE_AVX2

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace linejpeg {
namespace {

// Column sums 3 x + n of sixteen columns from p (x) and q (n), in 16-bit lanes.
LINEJPEG_TARGET_AVX2 inline __m256i ColumnSums16(const uint8_t* p, const uint8_t* q) {
    const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i n = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    return _mm256_add_epi16(_mm256_add_epi16(x, _mm256_add_epi16(x, x)), n);
}

LINEJPEG_TARGET_AVX2 inline __m128i ColumnSums8(const uint8_t* p, const uint8_t* q) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i x = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    const __m128i n = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
    return _mm_add_epi16(_mm_add_epi16(x, _mm_add_epi16(x, x)), n);
}

LINEJPEG_TARGET_AVX2 void H2V2RowAvx2(const uint8_t* x, const uint8_t* n, int32_t w, uint8_t* y,
                                      int32_t outWidth) {
    const int32_t limit = std::min(2 * w, outWidth);
    if (limit <= 0) return;
    y[0] = static_cast<uint8_t>((4 * (3 * x[0] + n[0]) + 8) >> 4);
    int32_t k = 0;
    // Odd outputs (3a + b + 8) >> 4 and even ones (a + 3b + 8) >> 4 of the column sums a at
    // k and b at k + 1; the pack puts odd and even of each half side by side and the
    // shuffle interleaves them.
    const __m256i round = _mm256_set1_epi16(8);
    const __m256i interleave =
        _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                         11, 4, 12, 5, 13, 6, 14, 7, 15);
    for (; k + 16 < w && 2 * k + 32 < limit; k += 16) {
        const __m256i a = ColumnSums16(x + k, n + k);
        const __m256i b = ColumnSums16(x + k + 1, n + k + 1);
        const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(a, b), round);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_add_epi16(a, a)), 4);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_add_epi16(b, b)), 4);
        const __m256i out = _mm256_shuffle_epi8(_mm256_packus_epi16(odd, even), interleave);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 2 * k + 1), out);
    }
    for (; k + 8 < w && 2 * k + 16 < limit; k += 8) {
        const __m128i a = ColumnSums8(x + k, n + k);
        const __m128i b = ColumnSums8(x + k + 1, n + k + 1);
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(a, b), _mm_set1_epi16(8));
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(sum, _mm_add_epi16(a, a)), 4);
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(sum, _mm_add_epi16(b, b)), 4);
        const __m128i odd8 = _mm_packus_epi16(odd, odd);
        const __m128i even8 = _mm_packus_epi16(even, even);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * k + 1), _mm_unpacklo_epi8(odd8, even8));
    }
    FinishH2V2Row(x, n, w, k, y, outWidth);
}

LINEJPEG_TARGET_AVX2 inline __m256i Widen16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void PutSum(uint8_t* row, int32_t index, int32_t value) {
    const auto v = static_cast<int16_t>(value);
    std::memcpy(row + 2 * index, &v, sizeof v);
}

// The sums rows of w columns with their repeated end values: from row x with neighbour
// rows n (into a) and m (into b), or, kAlone, from x alone (4 x, into a). A row of fewer
// than 16 columns is summed by the scalar rule; a longer one whose width is not a multiple
// of 16 ends with a step over its last 16 columns, which writes some values a second time.
template <bool kAlone>
LINEJPEG_TARGET_AVX2 inline void SumColumns16(const uint8_t* x, const uint8_t* n, const uint8_t* m,
                                              int32_t k, uint8_t* a, uint8_t* b) {
    const __m256i bias = _mm256_set1_epi16(kChromaSumsBias);
    const __m256i x16 = Widen16(x + k);
    auto* outA = reinterpret_cast<__m256i*>(a + 2 * (k + 1));
    if constexpr (kAlone) {
        _mm256_storeu_si256(outA, _mm256_sub_epi16(_mm256_slli_epi16(x16, 2), bias));
    } else {
        const __m256i x3 =
            _mm256_sub_epi16(_mm256_add_epi16(x16, _mm256_add_epi16(x16, x16)), bias);
        _mm256_storeu_si256(outA, _mm256_add_epi16(x3, Widen16(n + k)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 2 * (k + 1)),
                            _mm256_add_epi16(x3, Widen16(m + k)));
    }
}

template <bool kAlone>
LINEJPEG_TARGET_AVX2 void SumRows(const uint8_t* x, const uint8_t* n, const uint8_t* m, int32_t w,
                                  uint8_t* a, uint8_t* b) {
    if (w <= 0) return;
    if (w >= 16) {
        int32_t k = 0;
        for (; k + 16 <= w; k += 16) SumColumns16<kAlone>(x, n, m, k, a, b);
        if (k < w) SumColumns16<kAlone>(x, n, m, w - 16, a, b);
    } else {
        for (int32_t k = 0; k < w; ++k) {
            if constexpr (kAlone) {
                PutSum(a, k + 1, 4 * x[k] - kChromaSumsBias);
            } else {
                PutSum(a, k + 1, 3 * x[k] + n[k] - kChromaSumsBias);
                PutSum(b, k + 1, 3 * x[k] + m[k] - kChromaSumsBias);
            }
        }
    }
    for (uint8_t* row : {a, b}) {
        if (row == nullptr) continue;
        std::memcpy(row, row + 2, 2);
        std::memcpy(row + 2 * (w + 1), row + 2 * w, 2);
    }
}

}  // namespace

void UpsampleH2V2Avx2(const UpsampleGroup& g) {
    UpsampleH2V2Rows(g, H2V2RowAvx2);
}

void UpsampleH2V2SumsAvx2(const UpsampleGroup& g) {
    for (int32_t r = 0; r < g.inRows; ++r) {
        const uint8_t* upper = r == 0 ? g.above[g.inRows - 1] : g.current[r - 1];
        const uint8_t* lower = r == g.inRows - 1 ? g.below[0] : g.current[r + 1];
        SumRows<false>(g.current[r], upper, lower, g.inWidth, g.out[2 * r], g.out[2 * r + 1]);
    }
}

void UpsampleH2V1SumsAvx2(const UpsampleGroup& g) {
    for (int32_t r = 0; r < g.inRows; ++r) {
        SumRows<true>(g.current[r], nullptr, nullptr, g.inWidth, g.out[r], nullptr);
    }
}

}  // namespace linejpeg

#endif  // LINEJPEG_HAVE_AVX2

namespace linejpeg {

void InstallUpsamplersAvx2(DecoderKernels& k) {
#if LINEJPEG_HAVE_AVX2
    k.upsampleH2V2 = UpsampleH2V2Avx2;
    k.upsampleH2V1Sums = UpsampleH2V1SumsAvx2;
    k.upsampleH2V2Sums = UpsampleH2V2SumsAvx2;
#else
    (void)k;
#endif
}

}  // namespace linejpeg
