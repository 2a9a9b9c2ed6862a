// The device's sample clock: 44100 Hz off by a fixed number of parts per million. The
// number of frames it has produced is computed from bus time alone, so the count over any
// run is exact and never drifts however the time is cut into packets.
#pragma once

#include <cmath>
#include <cstdint>

namespace quill::qz7k {

inline constexpr std::uint32_t kDeviceRate = 44100;
inline constexpr std::uint32_t kBytesPerFrame = 8;  // two 24-in-32-bit samples

class DeviceClock {
public:
    explicit DeviceClock(double ppm = 0.0)
        : ppb_(static_cast<std::int64_t>(std::llround(ppm * 1000.0))) {}

    // Frames produced from time 0 up to time (100-ns units):
    // floor(time * 44100 * (1 + ppb / 1e9) / 1e7).
    std::uint64_t framesAt(std::uint64_t time) const {
        __extension__ using Wide = unsigned __int128;
        const Wide scaled = static_cast<Wide>(time) * kDeviceRate *
                            static_cast<Wide>(1'000'000'000 + ppb_);
        return static_cast<std::uint64_t>(scaled / static_cast<Wide>(10'000'000'000'000'000ULL));
    }
    double ppm() const { return static_cast<double>(ppb_) / 1000.0; }

private:
    std::int64_t ppb_;
};

}  // namespace quill::qz7k
