/*
 * Measures one conversion direction by sending sine tones through the driver's converters and
 * fitting sines to the result. MeasureConverter asks Convert for one tone at a time, and Fit reads
 * amplitude, phase and residual from the settled part of the output. The 1 kHz tone has to come
 * first, because its output amplitude is the reference for THD+N and passband level. CheckFloors
 * then compares the filled ConverterQuality with the table in FloorFor, and ToJson writes it out.
 */
#include "tools/quillsim/converter_quality.h"

#include <algorithm>
#include <cmath>

#include "driver/engine/conversion_plan.h"
#include "tools/quillsim/converter_run.h"
#include "tools/quillsim/tone_analysis.h"

namespace quill::tools {
namespace {

constexpr double kAmplitude = 0.5;      // -6 dBFS
// Has to exceed the settling and analysis times together (1.1 s); Convert subtracts the settling
// frames from the output length in unsigned arithmetic.
constexpr double kSeconds = 1.2;        // each test signal
constexpr double kSettleSeconds = 0.1;  // skipped: the fade-in from silent history
constexpr double kAnalysisSeconds = 1.0;

StereoSignal Tone(std::uint32_t rate, double frequency) {
    StereoSignal s;
    s.rate = rate;
    const auto frames = static_cast<std::size_t>(kSeconds * rate);
    s.left.resize(frames);
    for (std::size_t i = 0; i < frames; ++i)
        s.left[i] = static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
    s.right = s.left;
    return s;
}

// A frequency as it appears after sampling at `rate`.
double Fold(double frequency, double rate) {
    // Folds about half the rate: 23520 Hz sampled at 44100 Hz lies above 22050 and appears at
    // 44100 - 23520 = 20580 Hz.
    double f = std::fmod(frequency, rate);
    return f > rate / 2 ? rate - f : f;
}

// The clamp turns a zero amplitude into -240 dB instead of minus infinity.
double Db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

struct Converted {
    StereoSignal out;
    std::size_t start = 0;
    std::size_t count = 0;
};

// An output rate of 44100 Hz selects the render path, so equal rates are measured there and not
// through capture. At 44100 Hz the analysis covers 44100 frames from frame 4410.
bool Convert(std::uint32_t from, std::uint32_t to, double frequency, Converted* c, std::string* error) {
    const StereoSignal in = Tone(from, frequency);
    const bool ok = to == engine::kDeviceStreamingRate ? RunRender(in, &c->out, error) : RunCapture(in, to, &c->out, error);
    if (!ok) return false;
    c->start = static_cast<std::size_t>(kSettleSeconds * to);
    c->count = std::min(static_cast<std::size_t>(kAnalysisSeconds * to), c->out.frames() - c->start);
    return true;
}

FitResult Fit(const Converted& c, std::vector<double> frequencies) {
    return FitTones(c.out.left.data() + c.start, c.count, c.out.rate, frequencies);
}

}  // namespace

// A refused rate pair leaves *q untouched. A conversion that fails later leaves it partly filled,
// so use the figures only after true.
bool MeasureConverter(std::uint32_t from, std::uint32_t to, ConverterQuality* q, std::string* error) {
    using engine::kDeviceStreamingRate;
    if (!engine::IsClientRate(from) || !engine::IsClientRate(to) ||
        (from != kDeviceStreamingRate && to != kDeviceStreamingRate)) {
        *error = "a conversion runs between 44100 Hz and one of the nine client-side rates";
        return false;
    }
    *q = ConverterQuality{};
    q->fromRate = from;
    q->toRate = to;
    q->direction = to == kDeviceStreamingRate ? "render" : "capture";
    q->filterDelay = engine::FilterDelay(from, to);

    Converted c;
    if (!Convert(from, to, 1000.0, &c, error)) return false;
    const FitResult one = Fit(c, {1000.0});
    const double reference = one.tones[0].amplitude;
    // Both sides are RMS values: a sine of amplitude 0.5 has RMS 0.354, so a residual of 0.0000354
    // gives -80 dB.
    q->thdNDb = Db(one.residualRms / (reference / std::sqrt(2.0)));

    q->passbandHz = std::min(from, to) >= kDeviceStreamingRate ? 20000.0 : 0.45 * std::min(from, to);
    if (!Convert(from, to, q->passbandHz, &c, error)) return false;
    // Dividing by the 1 kHz output amplitude cancels the converter's overall gain and leaves only
    // the droop towards the band edge.
    q->passbandDb = Db(Fit(c, {q->passbandHz}).tones[0].amplitude / reference);

    if (from > to) {
        // Decimation: a tone above the output's Nyquist frequency must not alias into it.
        const double tone = std::min(to - 1000.0, 0.98 * from / 2);
        // From 48000 to 44100 Hz the tone is min(43100, 23520) = 23520 Hz. Only the alias is
        // fitted, since the tone itself lies above the output's Nyquist frequency.
        if (!Convert(from, to, tone, &c, error)) return false;
        q->rejectionToneHz = tone;
        q->rejectionAtHz = Fold(tone, to);
        q->rejectionDb = Db(Fit(c, {*q->rejectionAtHz}).tones[0].amplitude / kAmplitude);
    } else if (from < to) {
        // Interpolation: a 1 kHz tone's image at the input rate minus 1 kHz must not pass.
        if (!Convert(from, to, 1000.0, &c, error)) return false;
        q->rejectionToneHz = 1000.0;
        q->rejectionAtHz = Fold(from - 1000.0, to);
        // Fitting the strong 1 kHz tone together with its image keeps it out of the image's
        // estimate; index 1 is the image. From 44100 to 48000 Hz the image at 43100 Hz folds to
        // 4900 Hz.
        q->rejectionDb = Db(Fit(c, {1000.0, *q->rejectionAtHz}).tones[1].amplitude / kAmplitude);
    }

    // Delay from the phase of a 100 Hz tone (unambiguous for delays below 5 ms).
    constexpr double kDelayTone = 100.0;
    if (!Convert(from, to, kDelayTone, &c, error)) return false;
    const ToneFit fit = Fit(c, {kDelayTone}).tones[0];
    // The fitted phase belongs to the first analysed frame, so the phase gained over c.start
    // frames is taken off to refer it to frame 0.
    const double phaseAtZero = fit.phase - 2.0 * M_PI * kDelayTone * static_cast<double>(c.start) / to;
    double seconds = -phaseAtZero / (2.0 * M_PI * kDelayTone);
    // Removes whole 10 ms periods, leaving a delay from -5 ms up to 5 ms: 0.101 s becomes 0.101 -
    // 10/100 = 0.001 s, or 44.1 frames at 44100 Hz.
    seconds -= std::floor(seconds * kDelayTone + 0.5) / kDelayTone;
    q->delayFrames = seconds * to;
    q->delayInputFrames = seconds * from;
    return true;
}

QualityFloor FloorFor(std::uint32_t from, std::uint32_t to) {
    // Measured figures with 3 dB (THD+N, rejection) and 0.5 dB (passband) to spare. The
    // THD+N of the multi-phase filters is bounded by the spread of their phase gains, which
    // the window's sidelobes set; single-phase decimators have none and are held near the
    // 24-bit floor.
    struct Row {
        std::uint32_t rate;
        QualityFloor render;   // rate -> 44100
        QualityFloor capture;  // 44100 -> rate
    };
    static constexpr Row kFloors[] = {
        {32000, {-90, -3.6, -92}, {-95, -3.9, -85}},
        {44100, {-130, -0.01, 0}, {-130, -0.01, 0}},
        {48000, {-78, -4.4, -59}, {-92, -4.2, -97}},
        {88200, {-120, -5.2, -84}, {-86, -4.2, -86}},
        {96000, {-92, -4.5, -87}, {-92, -4.2, -97}},
        {176400, {-120, -5.5, -90}, {-88, -4.2, -92}},
        {192000, {-114, -6.9, -94}, {-92, -4.2, -97}},
        {352800, {-120, -5.2, -89}, {-84, -4.2, -91}},
        {384000, {-92, -4.5, -91}, {-86, -4.2, -98}},
    };
    // Equal rates use the render column. Their rejection figure of 0 goes unused, because
    // MeasureConverter leaves rejectionDb empty for them.
    const bool render = to == engine::kDeviceStreamingRate;
    const std::uint32_t client = render ? from : to;
    for (const Row& row : kFloors)
        if (row.rate == client) return render ? row.render : row.capture;
    return {0, -100, 0};
}

std::vector<std::string> CheckFloors(const ConverterQuality& q) {
    const QualityFloor floor = FloorFor(q.fromRate, q.toRate);
    std::vector<std::string> missed;
    const std::string pair = std::to_string(q.fromRate) + " -> " + std::to_string(q.toRate) + ": ";
    // The negated comparison also reports NaN as a miss, which a plain `>` would let through.
    if (!(q.thdNDb <= floor.thdNDb))
        missed.push_back(pair + "THD+N " + std::to_string(q.thdNDb) + " dB above " + std::to_string(floor.thdNDb));
    if (!(q.passbandDb >= floor.passbandDb))
        missed.push_back(pair + "passband " + std::to_string(q.passbandDb) + " dB below " + std::to_string(floor.passbandDb));
    if (q.rejectionDb && !(*q.rejectionDb <= floor.rejectionDb))
        missed.push_back(pair + "rejection " + std::to_string(*q.rejectionDb) + " dB above " +
                         std::to_string(floor.rejectionDb));
    return missed;
}

nlohmann::json ToJson(const ConverterQuality& q) {
    // Equal rates have no rejection figures; their keys stay in the object with null values.
    auto optional = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return {{"from", q.fromRate},
            {"to", q.toRate},
            {"direction", q.direction},
            {"thdNDb", q.thdNDb},
            {"passbandHz", q.passbandHz},
            {"passbandDb", q.passbandDb},
            {"rejectionToneHz", optional(q.rejectionToneHz)},
            {"rejectionAtHz", optional(q.rejectionAtHz)},
            {"rejectionDb", optional(q.rejectionDb)},
            {"delayFrames", q.delayFrames},
            {"delayInputFrames", q.delayInputFrames},
            {"filterDelay", q.filterDelay}};
}

}  // namespace quill::tools
