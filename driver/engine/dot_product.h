// The converters' inner product: one coefficient row against a stereo window, with
// independent accumulators so that the sums vectorise. Written with the compiler's vector
// types (no intrinsic headers): the baseline build uses SSE2, the AVX2 variant is compiled
// for that target only and must run inside an extended-state save.
#pragma once

#include <cstdint>

namespace quill::engine {

// taps is a multiple of 8; window pointers need no alignment.
void DotStereoSse2(const float* row, const float* left, const float* right, std::uint32_t taps, float* outLeft,
                   float* outRight);
void DotStereoAvx2(const float* row, const float* left, const float* right, std::uint32_t taps, float* outLeft,
                   float* outRight);

}  // namespace quill::engine
