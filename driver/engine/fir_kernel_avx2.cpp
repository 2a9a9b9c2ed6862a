// The AVX2 kernel (built with AVX2 and FMA; runs inside an extended-state save covering the
// YMM registers): one 8-lane accumulator per channel with fused multiply-adds from the first
// product (rounded) on, folded to four lanes as l0 + l4 ... l3 + l7, then
// (s0 + s2) + (s1 + s3) + 0.
#include <immintrin.h>

#include "driver/engine/fir_kernel_run.h"
#include "driver/engine/fir_lane_sums.h"

namespace quill::engine {
namespace {

struct Avx2Dot : FourLaneSums {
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
};

}  // namespace

void FirRunAvx2(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight) {
    fir::Run<Avx2Dot>(run, outputs, outLeft, outRight);
}

}  // namespace quill::engine
