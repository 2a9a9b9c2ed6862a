// Runs audio through the driver's Mixer and rate converters the way the engine does: the
// render step asked for each 1 ms playback transfer, the capture step fed one microframe
// packet at a time, with device samples in the USB format. Needs a current sim::Machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill::tools {

struct StereoSignal {
    std::uint32_t rate = 0;
    std::vector<float> left;
    std::vector<float> right;
    std::size_t frames() const { return left.size(); }
};

// Client-side signal at `in.rate` through the render converter to 44100 Hz. Produces the
// device frames that the input (plus the converter's delay) covers.
bool RunRender(const StereoSignal& in, StereoSignal* out, std::string* error);
// Device signal at 44100 Hz through the capture converter to `clientRate`.
bool RunCapture(const StereoSignal& in, std::uint32_t clientRate, StereoSignal* out, std::string* error);
// `from` to `to` through the device rate: the render converter when `from` is a client
// rate other than 44100, then the capture converter when `to` is.
bool RunConversion(const StereoSignal& in, std::uint32_t to, StereoSignal* out, std::string* error);

}  // namespace quill::tools
