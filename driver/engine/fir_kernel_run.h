// The part of a FIR run every kernel shares: phase, row and window kept in registers, the
// step split into whole frames and a remainder, outputs taken in fours (one reduction and one
// store per channel) and then one at a time, and loops unrolled for the filter table's row
// lengths. Each kernel file instantiates it with its own dot product, declared in that
// file's unnamed namespace, so every instantiation is private to the file and built with
// that file's instruction set.
//
// A Dot provides:
//   Sum                                  a partial sum of one output and channel
//   kLongestUnrolledRow                  longer table rows run the general loop
//   template <Taps> Compute(row, left, right, taps, Sum* left, Sum* right)
//   Finish4(const Sum left[4], const Sum right[4], float* outLeft, float* outRight)
//   Finish1(Sum left, Sum right, float* outLeft, float* outRight)
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/engine/dot_product.h"

namespace quill::engine::fir {

template <class Dot, std::uint32_t Taps>
inline void RunRows(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight) {
    using Sum = typename Dot::Sum;
    // Locals, so that the stores cannot make the run's fields reload.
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
    auto one = [&](Sum* sumLeft, Sum* sumRight) {
        Dot::template Compute<Taps>(row, left + first, right + first, taps, sumLeft, sumRight);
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
        Sum l[4], r[4];
        one(&l[0], &r[0]);
        one(&l[1], &r[1]);
        one(&l[2], &r[2]);
        one(&l[3], &r[3]);
        Dot::Finish4(l, r, outLeft + j, outRight + j);
    }
    for (; j < outputs; ++j) {
        Sum l, r;
        one(&l, &r);
        Dot::Finish1(l, r, outLeft + j, outRight + j);
    }
}

// The row lengths of the filter table get unrolled loops, up to the Dot's longest; any other
// length runs the general one.
template <class Dot>
inline void Run(const FirRun& run, std::uint32_t outputs, float* outLeft, float* outRight) {
    switch (run.rowTaps) {
        case 16: RunRows<Dot, 16>(run, outputs, outLeft, outRight); break;
        case 32: RunRows<Dot, 32>(run, outputs, outLeft, outRight); break;
        case 40: RunRows<Dot, 40>(run, outputs, outLeft, outRight); break;
        case 64: RunRows<Dot, (64 <= Dot::kLongestUnrolledRow ? 64 : 0)>(run, outputs, outLeft, outRight); break;
        case 96: RunRows<Dot, (96 <= Dot::kLongestUnrolledRow ? 96 : 0)>(run, outputs, outLeft, outRight); break;
        default: RunRows<Dot, 0>(run, outputs, outLeft, outRight); break;
    }
}

}  // namespace quill::engine::fir
