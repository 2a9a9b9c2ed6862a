#include "tools/quillsim/converter_plots.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "driver/engine/conversion_plan.h"
#include "driver/engine/filter_table.h"
#include "tools/quillsim/converter_run.h"
#include "tools/quillsim/svg_chart.h"

namespace quill::tools {
namespace {

using engine::kDeviceStreamingRate;
using Complex = std::complex<double>;

constexpr double kFloorDb = -200;
constexpr int kResponsePoints = 1280;  // two per pixel column

double Db(double ratio) { return std::max(20.0 * std::log10(ratio), kFloorDb); }

// Rounded down to a multiple of 20 dB, but not below the floor.
double AxisFloor(const ChartSeries& s) {
    double low = 0;
    for (const ChartPoint& p : s.points) low = std::min(low, p.y);
    return std::max(20 * std::floor(low / 20), kFloorDb);
}

std::string Khz(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%g kHz", hz / 1000);
    return text;
}

std::string Conversion(const ConverterQuality& q) {
    return std::to_string(q.fromRate) + " \u2192 " + std::to_string(q.toRate) + " Hz (" + q.direction + ")";
}

// Gain of one stage's prototype filter at `hz`, relative to one phase: the prototype runs at
// L times the stage's input rate and each output takes one phase of it. The converter uses 0
// for the last stored coefficient.
double StageGain(const engine::ConversionStage& stage, double hz) {
    const engine::FilterSpec& f = engine::Filter(stage.filter);
    const auto last = static_cast<std::size_t>(f.taps - 1) / 2;
    const double w = 2 * M_PI * hz / (static_cast<double>(f.phases) * stage.fromRate);
    double sum = f.coefficients[0];
    for (std::size_t k = 1; k < last; ++k) sum += 2 * f.coefficients[k] * std::cos(w * static_cast<double>(k));
    return std::fabs(sum) / f.phases;
}

// The response reaches past the output's Nyquist frequency to what folds into the output:
// the input band when decimating, the first image band when interpolating.
double ResponseSpan(const ConverterQuality& q) {
    if (q.fromRate > q.toRate) return q.fromRate / 2.0;
    if (q.fromRate < q.toRate) return std::max<double>(q.fromRate, q.toRate / 2.0);
    return q.toRate / 2.0;
}

Chart ResponseChart(const ConverterQuality& q) {
    engine::ConversionPlan plan;
    engine::LookupConversion(q.fromRate, q.toRate, &plan);
    const double span = ResponseSpan(q);
    ChartSeries response{"filter response", ChartSeries::Style::Line, {}};
    for (int i = 0; i <= kResponsePoints; ++i) {
        const double hz = span * i / kResponsePoints;
        double gain = 1;
        for (std::uint32_t s = 0; s < plan.stageCount; ++s) gain *= StageGain(plan.stages[s], hz);
        response.points.push_back({hz, Db(gain)});
    }
    ChartSeries measured{"measured with tones", ChartSeries::Style::Points, {{q.passbandHz, q.passbandDb}}};
    if (q.rejectionToneHz && q.rejectionDb) {
        // A decimator's test tone is its own frequency here; an interpolator's image lies at
        // the input rate minus the tone.
        const double at = q.fromRate > q.toRate ? *q.rejectionToneHz : q.fromRate - *q.rejectionToneHz;
        measured.points.push_back({at, *q.rejectionDb});
    }
    ChartPanel panel{"magnitude response", {AxisFloor(response), 10, false, "dB"}, 260, {}, {}};
    panel.marks.push_back({true, 20000, "20 kHz"});
    panel.marks.push_back({true, q.toRate / 2.0, "output Nyquist " + Khz(q.toRate / 2.0)});
    if (q.fromRate < q.toRate) panel.marks.push_back({true, q.fromRate / 2.0, "input Nyquist " + Khz(q.fromRate / 2.0)});
    panel.series = {std::move(response), std::move(measured)};
    return {Conversion(q) + ": magnitude response", {0, span, false, "frequency (Hz)"}, 640, {std::move(panel)}};
}

// out[j] = sum over i of in[i s] e^(-2 pi i j i / n), j < n, by splitting n at its smallest
// prime factor; roots[t] = e^(-2 pi i t / N) for the whole length N, which n divides.
void Dft(const Complex* in, std::size_t s, std::size_t n, Complex* out, const std::vector<Complex>& roots) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    std::size_t p = 2;
    while (n % p != 0) ++p;
    const std::size_t m = n / p, unit = roots.size() / n;
    for (std::size_t r = 0; r < p; ++r) Dft(in + r * s, s * p, m, out + r * m, roots);
    std::vector<Complex> part(p);
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t r = 0; r < p; ++r) part[r] = out[r * m + k];
        for (std::size_t q = 0; q < p; ++q) {
            Complex sum = 0;
            for (std::size_t r = 0; r < p; ++r) sum += part[r] * roots[(r * (k + q * m)) % n * unit];
            out[q * m + k] = sum;
        }
    }
}

// The 1 kHz, -6 dBFS tone the THD+N measurement converts, and one second of the output after
// the first 0.1 s as a spectrum in dBFS: 1 Hz bins, and a whole number of the tone's periods,
// so the tone falls in one bin without a window.
bool ToneSpectrum(const ConverterQuality& q, ChartSeries* spectrum, std::string* error) {
    StereoSignal in, out;
    in.rate = q.fromRate;
    in.left.resize(static_cast<std::size_t>(1.2 * q.fromRate));
    for (std::size_t i = 0; i < in.left.size(); ++i)
        in.left[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / q.fromRate));
    in.right = in.left;
    const bool ok = q.toRate == kDeviceStreamingRate ? RunRender(in, &out, error) : RunCapture(in, q.toRate, &out, error);
    if (!ok) return false;
    const std::size_t start = q.toRate / 10, n = q.toRate;
    if (out.frames() < start + n) {
        *error = "the converted tone is shorter than its analysis";
        return false;
    }
    std::vector<Complex> x(out.left.begin() + static_cast<std::ptrdiff_t>(start),
                           out.left.begin() + static_cast<std::ptrdiff_t>(start + n));
    std::vector<Complex> roots(n), bins(n);
    for (std::size_t t = 0; t < n; ++t) roots[t] = std::polar(1.0, -2 * M_PI * static_cast<double>(t) / static_cast<double>(n));
    Dft(x.data(), 1, n, bins.data(), roots);
    for (std::size_t k = 20; k <= n / 2; ++k)
        spectrum->points.push_back({static_cast<double>(k), Db(2 * std::abs(bins[k]) / static_cast<double>(n))});
    return true;
}

Chart SpectrumChart(const ConverterQuality& q, ChartSeries spectrum) {
    char title[96];
    std::snprintf(title, sizeof title, ": 1 kHz tone, THD+N %.1f dB", q.thdNDb);
    ChartPanel panel{"spectrum of the converted tone (1 Hz bins)", {AxisFloor(spectrum), 0, false, "dBFS"}, 260, {}, {}};
    panel.series.push_back(std::move(spectrum));
    panel.marks.push_back({true, 1000, "test tone 1 kHz, \u22126 dBFS"});
    panel.marks.push_back({true, 20000, "20 kHz"});
    return {Conversion(q) + title, {20, q.toRate / 2.0, true, "frequency (Hz)"}, 640, {std::move(panel)}};
}

}  // namespace

bool WriteConverterPlots(const ConverterQuality& q, const std::string& directory, std::string* error) {
    std::error_code failed;
    std::filesystem::create_directories(directory, failed);
    if (failed) {
        *error = "cannot create " + directory + ": " + failed.message();
        return false;
    }
    const std::string stem = directory + "/" + std::to_string(q.fromRate) + "-to-" + std::to_string(q.toRate);
    if (!WriteSvgChart(ResponseChart(q), stem + "-response.svg", error)) return false;

    ChartSeries spectrum{"output", ChartSeries::Style::Line, {}};
    if (!ToneSpectrum(q, &spectrum, error)) return false;
    return WriteSvgChart(SpectrumChart(q, std::move(spectrum)), stem + "-spectrum.svg", error);
}

}  // namespace quill::tools
