#include "driver/engine/dot_product.h"

#include <cstring>

namespace quill::engine {
namespace {

// The compiler's vector types (no intrinsic headers); memcpy loads carry no aliasing or
// alignment assumptions, since windows start at any frame.
using Float4 = float __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));

inline Float4 Load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((target("avx2,fma"))) inline Float8 Load8(const float* p) {
    Float8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// An empty asm statement (it emits nothing) that hides v's origin from the optimiser, so v
// is held in a register as computed. For a coefficient vector this keeps one load for both
// channels rather than one folded into each multiply: the load ports, not the arithmetic,
// limit these loops.
inline void InRegister(Float4& v) { asm("" : "+x"(v)); }

__attribute__((target("avx2,fma"))) inline void InRegister(Float8& v) { asm("" : "+x"(v)); }

// Four outputs' lane sums s to four outputs, each (s0 + s2) + (s1 + s3).
//
// The sums start from the first group's products rather than from 0: one add less on every
// accumulator's chain. 0 + p differs from p only when p is -0, and that difference can only
// survive to an output that is exactly 0, as -0 where a sum begun from +0 gives +0; the
// + 0 at the end turns it back, so every output keeps its bits.
inline Float4 Reduce4(Float4 a, Float4 b, Float4 c, Float4 d) {
    const Float4 ab = __builtin_shufflevector(a, b, 0, 1, 4, 5) + __builtin_shufflevector(a, b, 2, 3, 6, 7);
    const Float4 cd = __builtin_shufflevector(c, d, 0, 1, 4, 5) + __builtin_shufflevector(c, d, 2, 3, 6, 7);
    return (__builtin_shufflevector(ab, cd, 0, 2, 4, 6) + __builtin_shufflevector(ab, cd, 1, 3, 5, 7)) + Float4{};
}

inline float Reduce1(Float4 s) { return ((s[0] + s[2]) + (s[1] + s[3])) + 0.0f; }

// SSE2: taps t..t+3 of every group of 8 go to one accumulator, t+4..t+7 to the other.
// Taps is the row length when known at compile time (the loop unrolls), else 0.
// Rows are 16-byte aligned (PolyphaseStage::Bind): coefficients load with aligned loads.
template <std::uint32_t Taps>
inline void DotSse2(const float* alignedRow, const float* left, const float* right, std::uint32_t taps,
                    Float4* sumLeft, Float4* sumRight) {
    const std::uint32_t n = Taps != 0 ? Taps : taps;
    const auto* row = static_cast<const float*>(__builtin_assume_aligned(alignedRow, 16));
    Float4 c0 = Load4(row);
    Float4 c1 = Load4(row + 4);
    InRegister(c0);
    InRegister(c1);
    Float4 l0 = c0 * Load4(left);
    Float4 l1 = c1 * Load4(left + 4);
    Float4 r0 = c0 * Load4(right);
    Float4 r1 = c1 * Load4(right + 4);
    for (std::uint32_t t = 8; t < n; t += 8) {
        c0 = Load4(row + t);
        c1 = Load4(row + t + 4);
        InRegister(c0);
        InRegister(c1);
        l0 += c0 * Load4(left + t);
        l1 += c1 * Load4(left + t + 4);
        r0 += c0 * Load4(right + t);
        r1 += c1 * Load4(right + t + 4);
    }
    *sumLeft = l0 + l1;
    *sumRight = r0 + r1;
}

// AVX2: one accumulator of 8 lanes per channel (multiply-adds fused), folded to four lanes
// as l0 + l4, l1 + l5, l2 + l6, l3 + l7.
template <std::uint32_t Taps>
__attribute__((target("avx2,fma"))) inline void DotAvx2(const float* row, const float* left, const float* right,
                                                        std::uint32_t taps, Float4* sumLeft, Float4* sumRight) {
    const std::uint32_t n = Taps != 0 ? Taps : taps;
    Float8 c = Load8(row);
    InRegister(c);
    Float8 l = c * Load8(left);
    Float8 r = c * Load8(right);
    // Rounded products, as fma(c, x, 0) gave; else the next step could fuse this product
    // instead of its own.
    InRegister(l);
    InRegister(r);
    for (std::uint32_t t = 8; t < n; t += 8) {
        c = Load8(row + t);
        InRegister(c);
        l += c * Load8(left + t);
        r += c * Load8(right + t);
    }
    *sumLeft = __builtin_shufflevector(l, l, 0, 1, 2, 3) + __builtin_shufflevector(l, l, 4, 5, 6, 7);
    *sumRight = __builtin_shufflevector(r, r, 0, 1, 2, 3) + __builtin_shufflevector(r, r, 4, 5, 6, 7);
}

// The run: outputs in fours (one reduction and one store per channel), then the rest.
// The run's fields are copied into locals so that the stores cannot make them reload.
template <std::uint32_t Taps, bool Avx2>
__attribute__((always_inline)) inline void Run(const FirRun& run, std::uint32_t outputs, float* outLeft,
                                               float* outRight) {
    const std::uint32_t taps = Taps != 0 ? Taps : run.rowTaps;
    const std::uint32_t phases = run.phases;
    const std::uint32_t stepWhole = run.stepWhole;
    const std::uint32_t stepFrac = run.stepFrac;
    const std::size_t rowFrac = static_cast<std::size_t>(stepFrac) * taps;
    const std::size_t rowWrap = static_cast<std::size_t>(phases) * taps;
    const float* const left = run.left;
    const float* const right = run.right;
    const float* row = run.rows + static_cast<std::size_t>(run.phase) * taps;
    std::uint32_t phase = run.phase;
    std::uint32_t first = run.first;
    auto one = [&](Float4* sumLeft, Float4* sumRight) {
        if constexpr (Avx2)
            DotAvx2<Taps>(row, left + first, right + first, taps, sumLeft, sumRight);
        else
            DotSse2<Taps>(row, left + first, right + first, taps, sumLeft, sumRight);
        phase += stepFrac;
        row += rowFrac;
        first += stepWhole;
        if (phase >= phases) {
            phase -= phases;
            row -= rowWrap;
            ++first;
        }
    };
    std::uint32_t j = 0;
    for (; j + 4 <= outputs; j += 4) {
        Float4 l[4], r[4];
        for (std::uint32_t k = 0; k < 4; ++k) one(&l[k], &r[k]);
        Store(outLeft + j, Reduce4(l[0], l[1], l[2], l[3]));
        Store(outRight + j, Reduce4(r[0], r[1], r[2], r[3]));
    }
    for (; j < outputs; ++j) {
        Float4 l, r;
        one(&l, &r);
        outLeft[j] = Reduce1(l);
        outRight[j] = Reduce1(r);
    }
}

// The row lengths of the filter table get unrolled loops; any other length runs the
// general one.
template <bool Avx2>
__attribute__((always_inline)) inline void Dispatch(const FirRun& run, std::uint32_t outputs, float* outLeft,
                                                    float* outRight) {
    switch (run.rowTaps) {
        case 16: Run<16, Avx2>(run, outputs, outLeft, outRight); break;
        case 32: Run<32, Avx2>(run, outputs, outLeft, outRight); break;
        case 40: Run<40, Avx2>(run, outputs, outLeft, outRight); break;
        case 64: Run<64, Avx2>(run, outputs, outLeft, outRight); break;
        case 96: Run<96, Avx2>(run, outputs, outLeft, outRight); break;
        default: Run<0, Avx2>(run, outputs, outLeft, outRight); break;
    }
}

}  // namespace

void FirRunSse2(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight) {
    Dispatch<false>(run, outputs, outLeft, outRight);
}

// flatten: the AVX2 dot products inline here, where the target allows them.
__attribute__((target("avx2,fma"), flatten)) void FirRunAvx2(const FirRun& run, std::uint32_t outputs,
                                                             float* outLeft, float* outRight) {
    Dispatch<true>(run, outputs, outLeft, outRight);
}

}  // namespace quill::engine
