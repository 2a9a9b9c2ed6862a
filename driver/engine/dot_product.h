// The converters' inner loop: a run of outputs of one polyphase stage, each the dot product
// of its phase's coefficient row with the window of input frames it sees. A whole run per
// call keeps the phase bookkeeping in registers and lets four outputs share one horizontal
// sum; every output is still summed in exactly the order of the single-output form (two
// accumulators per channel over groups of 8 taps, then (s0 + s2) + (s1 + s3)), so the run
// length never changes a result. The baseline is SSE2; the AVX2 run is compiled for that
// target only and must be called inside an extended-state save.
#pragma once

#include <cstdint>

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

void FirRunSse2(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight);
void FirRunAvx2(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight);

}  // namespace quill::engine
