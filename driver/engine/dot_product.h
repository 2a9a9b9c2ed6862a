// The converters' inner loop: a run of outputs of one polyphase stage, each the dot product
// of its phase's coefficient row with the window of input frames it sees. A whole run per
// call keeps the phase bookkeeping in registers and lets several outputs share one horizontal
// sum; every output is summed in a fixed order of its own, so the run length never changes
// a result.
//
// There is one kernel per instruction set, each in its own source file built for that set
// only (fir_kernel_*.cpp), listed best first in one table. A converter picks the first one
// the processor has when it is set up; kernels beyond SSE2 run only inside an extended-state
// save that covers their registers.
#pragma once

#include <cstdint>

#include "platform/kernel/float_state.h"

namespace quill::engine {

// Where a run starts and how it moves. Output j uses row `phase` and the window of rowTaps
// frames from `first` (oldest first, one buffer per channel). After each output the phase
// advances by step = stepWhole x L + stepFrac, and the window by one frame for every L
// the phase passes; the caller makes sure every window lies in the staged input.
struct FirRun {
    const float* rows;
    const float* left;
    const float* right;
    std::uint32_t rowTaps;  // a multiple of 8
    std::uint32_t phases;   // L
    std::uint32_t stepWhole;
    std::uint32_t stepFrac;
    std::uint32_t phase;  // < L
    std::uint32_t first;
};

using FirRunFunction = void (*)(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight);

// Summation orders. Products are rounded unless fused; tap t goes to lane t mod `lanes`, each
// lane summing its taps oldest first from its first product; the lanes are then added
// pairwise (lane i + lane i + lanes/2, halving down to 4), as (s0 + s2) + (s1 + s3), + 0.
//   scalar, SSE2: 8 lanes, products rounded (the scalar kernel is the reference).
//   AVX2:         8 lanes, multiply-adds fused.
//   AVX-512:     16 lanes, multiply-adds fused.
// The + 0 only turns the -0 of an output that is exactly 0 into +0.
void FirRunScalar(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight);
void FirRunSse2(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight);
void FirRunAvx2(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight);
void FirRunAvx512(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight);

struct FirKernel {
    FirRunFunction run;
    const char* name;
    std::uint32_t requiredFeatures;  // bits 1 << ProcessorFeature
    std::uint32_t extendedState;     // kExtendedState* parts a save must cover; 0 for none
};

constexpr std::uint32_t FeatureBit(kernel::ProcessorFeature feature) {
    return 1u << static_cast<std::uint32_t>(feature);
}

inline constexpr FirKernel kFirKernels[] = {
    {FirRunAvx512, "avx512", FeatureBit(kernel::ProcessorFeature::Avx512) | FeatureBit(kernel::ProcessorFeature::Avx2Fma),
     kernel::kExtendedStateAvx | kernel::kExtendedStateAvx512},
    {FirRunAvx2, "avx2", FeatureBit(kernel::ProcessorFeature::Avx2Fma), kernel::kExtendedStateAvx},
    {FirRunSse2, "sse2", 0, 0},
    {FirRunScalar, "scalar", 0, 0},
};
inline constexpr std::uint32_t kFirKernelCount = sizeof kFirKernels / sizeof kFirKernels[0];

// The x86-64 baseline: what runs without an extended-state save.
inline constexpr const FirKernel& kBaselineFirKernel = kFirKernels[2];

// Whether the processor (and the system) has every feature the kernel needs.
bool FirKernelAvailable(const FirKernel& kernel);
// The first available kernel of the table. Passive level; asks the processor each time.
const FirKernel& BestFirKernel();
// Whether a save covering `covered` lets `kernel` run.
constexpr bool FirKernelRunsWithin(const FirKernel& kernel, std::uint32_t covered) {
    return (kernel.extendedState & ~covered) == 0;
}

}  // namespace quill::engine
