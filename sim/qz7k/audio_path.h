// The device's converters. The DAC plays the playback stream at the device clock: frames
// arriving in a packet take the next free clock positions, at most one packet behind the clock
// position of the packet's microframe (a later stream resumes after silence). The ADC
// produces one frame per clock position from its source: the DAC output a fixed number of
// frames earlier (the converters' latency), a tone, an impulse train or a WAV file.
// Samples pass through 24-bit converters, so the low byte of each container is zero.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/qz7k/wav_file.h"

namespace quill::qz7k {

enum class AdcSource { Loopback, Tone, Impulse, Wav, Silence };

struct AudioOptions {
    AdcSource source = AdcSource::Loopback;
    std::uint32_t loopbackDelay = 94;  // frames from DAC to ADC
    double toneHz = 1000.0;
    double toneLevel = 0.5;            // of full scale
    std::uint32_t impulsePeriod = 4410;
    std::vector<StereoFrame> wav;      // played once from the start of capture
    bool recordDac = false;
};

class AudioPath {
public:
    explicit AudioPath(AudioOptions options = {});

    // Playback frames of one packet whose microframe starts at clock position clockPosition.
    void play(std::uint64_t clockPosition, const std::uint8_t* data, std::uint32_t frames);
    // The ADC's frame at a clock position.
    StereoFrame capture(std::uint64_t clockPosition);
    // Playback stops (interface back to its zero-bandwidth setting).
    void stopPlayback() { playing_ = false; }

    const std::vector<StereoFrame>& dacRecording() const { return recording_; }
    std::uint64_t underrunFrames() const { return underrunFrames_; }
    std::uint64_t droppedFrames() const { return droppedFrames_; }
    AudioOptions& options() { return options_; }

private:
    struct Slot {
        std::uint64_t position = ~0ull;
        StereoFrame frame;
    };
    static constexpr std::size_t kTimelineFrames = 1u << 16;
    // The most frames the DAC buffers ahead of its clock.
    static constexpr std::uint64_t kFifoFrames = 4096;
    // Frames may arrive up to one packet behind the clock and still play in order (the
    // DAC's input FIFO); a stream later than that resumes after silence.
    static constexpr std::uint64_t kLateFrames = 8;

    AudioOptions options_;
    std::vector<Slot> timeline_;
    bool playing_ = false;
    std::uint64_t writePosition_ = 0;
    std::uint64_t firstCapture_ = ~0ull;
    std::uint64_t underrunFrames_ = 0;
    std::uint64_t droppedFrames_ = 0;
    std::vector<StereoFrame> recording_;
};

}  // namespace quill::qz7k
