// The reference kernel, in plain arithmetic: eight lane sums per channel (tap t to lane
// t mod 8), products rounded, then s = lane i + lane i + 4 and (s0 + s2) + (s1 + s3) + 0.
// The same order as the SSE2 kernel, so the two agree to the bit; it needs no instruction
// set beyond the baseline and is built without fused multiply-adds.
#include "driver/engine/fir_kernel_run.h"

namespace quill::engine {
namespace {

constexpr std::uint32_t kLanes = 8;

struct ScalarDot {
    static constexpr std::uint32_t kLongestUnrolledRow = 96;
    struct Sum {
        float s[4];
    };

    template <std::uint32_t Taps>
    static void Compute(const float* row, const float* left, const float* right, std::uint32_t taps, Sum* sumLeft,
                        Sum* sumRight) {
        const std::uint32_t n = Taps != 0 ? Taps : taps;
        float l[kLanes], r[kLanes];
        for (std::uint32_t k = 0; k < kLanes; ++k) {
            l[k] = row[k] * left[k];
            r[k] = row[k] * right[k];
        }
        for (std::uint32_t t = kLanes; t < n; t += kLanes) {
            for (std::uint32_t k = 0; k < kLanes; ++k) {
                l[k] += row[t + k] * left[t + k];
                r[k] += row[t + k] * right[t + k];
            }
        }
        for (std::uint32_t k = 0; k < 4; ++k) {
            sumLeft->s[k] = l[k] + l[k + 4];
            sumRight->s[k] = r[k] + r[k + 4];
        }
    }

    static float Reduce(const Sum& s) { return ((s.s[0] + s.s[2]) + (s.s[1] + s.s[3])) + 0.0f; }

    static void Finish4(const Sum l[4], const Sum r[4], float* outLeft, float* outRight) {
        for (std::uint32_t k = 0; k < 4; ++k) {
            outLeft[k] = Reduce(l[k]);
            outRight[k] = Reduce(r[k]);
        }
    }

    static void Finish1(const Sum& l, const Sum& r, float* outLeft, float* outRight) {
        *outLeft = Reduce(l);
        *outRight = Reduce(r);
    }
};

}  // namespace

void FirRunScalar(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight) {
    fir::Run<ScalarDot>(run, outputs, outLeft, outRight);
}

}  // namespace quill::engine
