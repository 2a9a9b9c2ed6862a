// Least-squares fits of sinusoids at known frequencies: the basis of the converter
// measurements (levels, THD+N, delay), free of the leakage a single-bin transform has.
#pragma once

#include <cstddef>
#include <vector>

namespace quill::tools {

struct ToneFit {
    double frequency = 0;
    double amplitude = 0;
    double phase = 0;  // radians: x[n] = amplitude * sin(2 pi f n / rate + phase)
};

struct FitResult {
    std::vector<ToneFit> tones;
    double offset = 0;
    double residualRms = 0;  // what the tones and the offset leave unexplained
};

// Fits an offset plus one sinusoid per frequency to x[0 ... count) jointly.
FitResult FitTones(const float* x, std::size_t count, double rate, const std::vector<double>& frequencies);

}  // namespace quill::tools
