// The AVX2 kernel (built with AVX2 and FMA; runs inside an extended-state save covering the
// YMM registers): one 8-lane accumulator per channel with fused multiply-adds from the first
// product (rounded) on, folded to four lanes as l0 + l4 ... l3 + l7, then
// (s0 + s2) + (s1 + s3) + 0.
#include <immintrin.h>

#include "driver/engine/fir_kernel_run.h"

namespace quill::engine {
namespace {

struct Avx2Dot {
    using Sum = __m128;
    static constexpr std::uint32_t kLongestUnrolledRow = 96;

    // One load per coefficient vector for both channels: left to itself, the compiler folds a
    // plain load into both channels' multiply-adds, or repeats it, and the loads, not the
    // arithmetic, limit this loop. A masked load (all lanes) it does neither with.
    static __m256 LoadCoefficients(const float* row) { return _mm256_maskload_ps(row, _mm256_set1_epi32(-1)); }

    template <std::uint32_t Taps>
    static void Compute(const float* row, const float* left, const float* right, std::uint32_t taps, Sum* sumLeft,
                        Sum* sumRight) {
        const std::uint32_t n = Taps != 0 ? Taps : taps;
        __m256 c = LoadCoefficients(row);
        __m256 l = _mm256_mul_ps(c, _mm256_loadu_ps(left));
        __m256 r = _mm256_mul_ps(c, _mm256_loadu_ps(right));
        for (std::uint32_t t = 8; t < n; t += 8) {
            c = LoadCoefficients(row + t);
            l = _mm256_fmadd_ps(c, _mm256_loadu_ps(left + t), l);
            r = _mm256_fmadd_ps(c, _mm256_loadu_ps(right + t), r);
        }
        *sumLeft = _mm_add_ps(_mm256_castps256_ps128(l), _mm256_extractf128_ps(l, 1));
        *sumRight = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    }

    // Four outputs' lane sums to four outputs, each (s0 + s2) + (s1 + s3) + 0.
    static __m128 Reduce4(__m128 a, __m128 b, __m128 c, __m128 d) {
        const __m128 ab = _mm_add_ps(_mm_movelh_ps(a, b), _mm_movehl_ps(b, a));  // a0+a2 a1+a3 b0+b2 b1+b3
        const __m128 cd = _mm_add_ps(_mm_movelh_ps(c, d), _mm_movehl_ps(d, c));
        const __m128 even = _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1));
        return _mm_add_ps(_mm_add_ps(even, odd), _mm_setzero_ps());
    }

    static float Reduce1(__m128 s) {
        const __m128 pairs = _mm_add_ps(s, _mm_movehl_ps(s, s));  // s0+s2 s1+s3
        const __m128 total = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(_mm_add_ss(total, _mm_setzero_ps()));
    }

    static void Finish4(const Sum l[4], const Sum r[4], float* outLeft, float* outRight) {
        _mm_storeu_ps(outLeft, Reduce4(l[0], l[1], l[2], l[3]));
        _mm_storeu_ps(outRight, Reduce4(r[0], r[1], r[2], r[3]));
    }

    static void Finish1(Sum l, Sum r, float* outLeft, float* outRight) {
        *outLeft = Reduce1(l);
        *outRight = Reduce1(r);
    }
};

}  // namespace

void FirRunAvx2(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight) {
    fir::Run<Avx2Dot>(run, outputs, outLeft, outRight);
}

}  // namespace quill::engine
