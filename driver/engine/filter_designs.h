// The rate converters' filter designs. Each is a windowed-sinc lowpass sampled at L points
// per input frame: h[k] = fc * sinc(fc * k / L) * kaiser(k / (K * L)), k = 0 ... K * L, with
// N = 2 * K * L + 1 taps. The build-time generator (tools/filtergen) includes this header and
// writes the coefficients into the driver image; the driver reads the same table.
// Plain constexpr data only: the generator is a host program.
#pragma once

#include <cstdint>

namespace quill::engine {

enum class FilterId : std::uint8_t {
    Identity,        // equal rates: a pure delay of two frames
    Render48000,     // 48000 -> 44100
    Capture48000,    // 44100 -> 48000 (the same filter serves 44100 -> 96000)
    Render88200,     // 88200 -> 44100
    Capture88200,    // 44100 -> 88200
    Render96000,     // 96000 -> 44100
    Render192000,    // 192000 -> 44100
    Capture192000,   // 44100 -> 192000
    Render32000,     // 32000 -> 44100
    Capture32000,    // 44100 -> 32000
    Render176400,    // 176400 -> 44100
    Capture176400,   // 44100 -> 176400
    Decimate4Wide,   // 352800 -> 88200 and 384000 -> 96000, ahead of the 88200 / 96000 filters
    Interpolate4Wide,  // 88200 -> 352800 and 96000 -> 384000, after the 88200 / 96000 filters
    Count,
};

struct FilterDesign {
    FilterId id;
    std::int32_t phases;     // L
    std::int32_t halfWidth;  // K: input frames on each side of the output point
    double cutoff;           // fc = h[0], as a fraction of the source Nyquist frequency
    double windowBeta;       // the Kaiser window's shape
};

inline constexpr std::uint32_t kFilterCount = static_cast<std::uint32_t>(FilterId::Count);

// Kaiser window shapes. A converter's phases are samples of one prototype; what the window's
// sidelobes leave of the prototype around multiples of the input rate makes the phases' gains
// differ at every audible frequency, and that spread modulates a tone. With beta 7.5 that
// spread keeps the THD+N of a 1 kHz tone at -88 dB or better, and the outermost
// coefficients are of the order of 1e-5. The 48000 -> 44100 decimator has only 16 frames a
// side for a band edge 1.6 kHz below its output's Nyquist frequency: it keeps a narrower main
// lobe so that what folds back from above 22050 Hz stays more than 60 dB down.
inline constexpr double kWindowBeta = 7.5;
inline constexpr double kNarrowTransitionBeta = 6.5;

inline constexpr FilterDesign kFilterDesigns[kFilterCount] = {
    {FilterId::Identity, 1, 2, 1.0, 0.0},  // not generated: h = 1, 0, 0
    {FilterId::Render48000, 147, 16, 0.8524, kNarrowTransitionBeta},
    {FilterId::Capture48000, 320, 16, 0.9296, kWindowBeta},
    {FilterId::Render88200, 1, 32, 0.4594, kWindowBeta},
    {FilterId::Capture88200, 2, 16, 0.9296, kWindowBeta},
    {FilterId::Render96000, 147, 32, 0.4262, kWindowBeta},
    {FilterId::Render192000, 147, 48, 0.2076, kWindowBeta},
    {FilterId::Capture192000, 640, 16, 0.9296, kWindowBeta},
    // Rates whose integer ratio to 44100 would give a step of 0, or a decimation without a
    // lowpass; designed in the same family (cutoff near 20.3 kHz or 0.928 of the
    // destination's Nyquist frequency).
    {FilterId::Render32000, 441, 16, 0.9296, kWindowBeta},
    {FilterId::Capture32000, 320, 20, 0.6732, kWindowBeta},
    {FilterId::Render176400, 1, 48, 0.2297, kWindowBeta},
    {FilterId::Capture176400, 4, 16, 0.9296, kWindowBeta},
    // Wide first and last stages of the two-stage paths: they only need to keep 0-20 kHz and
    // suppress what would fold into it, so 16 taps per side are enough.
    {FilterId::Decimate4Wide, 1, 16, 0.2448, kWindowBeta},
    {FilterId::Interpolate4Wide, 4, 8, 1.0, kWindowBeta},
};

constexpr std::int32_t TapCount(const FilterDesign& d) { return 2 * d.halfWidth * d.phases + 1; }

}  // namespace quill::engine
