// The x86-64 baseline kernel (SSE2): two 4-lane accumulators per channel, taps t..t+3 of
// every group of 8 in one and t+4..t+7 in the other, products rounded; then lane sums
// s = l0 + l1 and (s0 + s2) + (s1 + s3) + 0. It gives the scalar kernel's bits.
#include <emmintrin.h>

#include "driver/engine/fir_kernel_run.h"
#include "driver/engine/fir_lane_sums.h"

namespace quill::engine {
namespace {

struct Sse2Dot : FourLaneSums {

    // Rows up to 40 taps unroll; longer ones loop, where a group's coefficients stay in
    // registers (below).
    static constexpr std::uint32_t kLongestUnrolledRow = 40;

    // One load per coefficient vector for both channels: left to itself, the compiler loads
    // a coefficient again for the second channel rather than keep it in a register, and the
    // loads, not the arithmetic, limit this loop. A volatile read happens exactly once, where
    // it is written. Rows start on a 16-byte boundary (PolyphaseStage::Bind). The compiler
    // issues all volatile reads of an unrolled row first, so longer rows are not unrolled:
    // their coefficients would not fit in the registers.
    static __m128 LoadCoefficients(const float* alignedRow) {
        return *static_cast<const volatile __m128*>(static_cast<const volatile void*>(alignedRow));
    }

    template <std::uint32_t Taps>
    static void Compute(const float* row, const float* left, const float* right, std::uint32_t taps, Sum* sumLeft,
                        Sum* sumRight) {
        const std::uint32_t n = Taps != 0 ? Taps : taps;
        __m128 c0 = LoadCoefficients(row);
        __m128 c1 = LoadCoefficients(row + 4);
        __m128 l0 = _mm_mul_ps(c0, _mm_loadu_ps(left));
        __m128 l1 = _mm_mul_ps(c1, _mm_loadu_ps(left + 4));
        __m128 r0 = _mm_mul_ps(c0, _mm_loadu_ps(right));
        __m128 r1 = _mm_mul_ps(c1, _mm_loadu_ps(right + 4));
        for (std::uint32_t t = 8; t < n; t += 8) {
            c0 = LoadCoefficients(row + t);
            c1 = LoadCoefficients(row + t + 4);
            l0 = _mm_add_ps(l0, _mm_mul_ps(c0, _mm_loadu_ps(left + t)));
            l1 = _mm_add_ps(l1, _mm_mul_ps(c1, _mm_loadu_ps(left + t + 4)));
            r0 = _mm_add_ps(r0, _mm_mul_ps(c0, _mm_loadu_ps(right + t)));
            r1 = _mm_add_ps(r1, _mm_mul_ps(c1, _mm_loadu_ps(right + t + 4)));
        }
        *sumLeft = _mm_add_ps(l0, l1);
        *sumRight = _mm_add_ps(r0, r1);
    }
};

}  // namespace

void FirRunSse2(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight) {
    fir::Run<Sse2Dot>(run, outputs, outLeft, outRight);
}

}  // namespace quill::engine
