/*
 * Fits an offset and a sine and cosine pair per frequency as one linear least-squares problem.
 * FitTones builds the normal equations in a first pass over the samples, solves them by
 * elimination and back substitution, and turns each pair into amplitude and phase. A second pass
 * over the same samples rebuilds the model from the solution and measures what is left.
 */
#include "tools/quillsim/tone_analysis.h"

#include <cmath>

namespace quill::tools {

FitResult FitTones(const float* x, std::size_t count, double rate, const std::vector<double>& frequencies) {
    // Unknown 0 is the offset; frequency k owns the sine weight at 1 + 2k and the cosine weight at
    // 2 + 2k, so two frequencies give five unknowns.
    const std::size_t n = 1 + 2 * frequencies.size();
    std::vector<double> normal(n * n, 0.0), rhs(n, 0.0), basis(n);
    auto fillBasis = [&](std::size_t i) {
        basis[0] = 1.0;
        for (std::size_t k = 0; k < frequencies.size(); ++k) {
            const double w = 2.0 * M_PI * frequencies[k] * static_cast<double>(i) / rate;
            basis[1 + 2 * k] = std::sin(w);
            basis[2 + 2 * k] = std::cos(w);
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        fillBasis(i);
        for (std::size_t r = 0; r < n; ++r) {
            rhs[r] += basis[r] * x[i];
            for (std::size_t c = 0; c < n; ++c) normal[r * n + c] += basis[r] * basis[c];
        }
    }
    // Gaussian elimination with partial pivoting; the system is small and well conditioned
    // for distinct frequencies over many periods.
    std::vector<double> solution(n, 0.0);
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::fabs(normal[r * n + col]) > std::fabs(normal[pivot * n + col])) pivot = r;
        // A column without a usable pivot is skipped, and back substitution gives its unknown 0.
        // With count 0 the whole solution is therefore zero.
        if (normal[pivot * n + col] == 0.0) continue;
        if (pivot != col) {
            for (std::size_t c = 0; c < n; ++c) std::swap(normal[col * n + c], normal[pivot * n + c]);
            std::swap(rhs[col], rhs[pivot]);
        }
        for (std::size_t r = col + 1; r < n; ++r) {
            const double f = normal[r * n + col] / normal[col * n + col];
            for (std::size_t c = col; c < n; ++c) normal[r * n + c] -= f * normal[col * n + c];
            rhs[r] -= f * rhs[col];
        }
    }
    for (std::size_t r = n; r-- > 0;) {
        double v = rhs[r];
        for (std::size_t c = r + 1; c < n; ++c) v -= normal[r * n + c] * solution[c];
        solution[r] = normal[r * n + r] != 0.0 ? v / normal[r * n + r] : 0.0;
    }

    FitResult result;
    result.offset = solution[0];
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        const double s = solution[1 + 2 * k], c = solution[2 + 2 * k];
        // s sin(w) + c cos(w) equals A sin(w + phase); s = 0 and c = 1 give amplitude 1 and phase
        // pi/2.
        result.tones.push_back({frequencies[k], std::hypot(s, c), std::atan2(c, s)});
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        fillBasis(i);
        double model = 0.0;
        for (std::size_t r = 0; r < n; ++r) model += basis[r] * solution[r];
        sum += (x[i] - model) * (x[i] - model);
    }
    result.residualRms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    return result;
}

}  // namespace quill::tools
