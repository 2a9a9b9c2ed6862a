// The converters' inner product: one coefficient row against a stereo window, with
// independent accumulators so that the sums vectorise. Written with the compiler's vector
// types (no intrinsic headers): the baseline build uses SSE2, the AVX2 variant is compiled
// for that target only and must run inside an extended-state save.
#pragma once

#include <cstdint>
#include <cstring>

namespace quill::engine {

using Float4 = float __attribute__((vector_size(16)));

// Unaligned load; memcpy keeps it free of aliasing and alignment assumptions.
inline Float4 LoadFloat4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// taps is a multiple of 8; window pointers need no alignment. Inline: it is the body of
// every output's loop.
inline void DotStereoSse2(const float* row, const float* left, const float* right, std::uint32_t taps,
                          float* outLeft, float* outRight) {
    Float4 l0{}, l1{}, r0{}, r1{};
    for (std::uint32_t t = 0; t < taps; t += 8) {
        const Float4 c0 = LoadFloat4(row + t);
        const Float4 c1 = LoadFloat4(row + t + 4);
        l0 += c0 * LoadFloat4(left + t);
        l1 += c1 * LoadFloat4(left + t + 4);
        r0 += c0 * LoadFloat4(right + t);
        r1 += c1 * LoadFloat4(right + t + 4);
    }
    const Float4 l = l0 + l1;
    const Float4 r = r0 + r1;
    *outLeft = (l[0] + l[2]) + (l[1] + l[3]);
    *outRight = (r[0] + r[2]) + (r[1] + r[3]);
}

// The AVX2 variant is compiled for that target only, so it stays out of line.
void DotStereoAvx2(const float* row, const float* left, const float* right, std::uint32_t taps, float* outLeft,
                   float* outRight);

}  // namespace quill::engine
