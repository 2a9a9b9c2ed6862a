/*
 * Models a converter's playback and capture sides against a shared frame clock. play stamps each
 * frame with the clock position at which it is due and stores it in a ring; capture in loopback
 * mode looks up the position that lies the configured delay back. The stamps tell current frames
 * from leftovers of an earlier lap, so gaps never have to be cleared. The other capture sources do
 * not use the ring.
 */
#include "sim/qz7k/audio_path.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace quill::qz7k {

namespace {
constexpr std::int32_t kConverterMask = ~0xFF;  // 24 significant bits

std::int32_t ReadSample(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);  // little-endian host, as the build requires
    return static_cast<std::int32_t>(v) & kConverterMask;
}
}  // namespace

AudioPath::AudioPath(AudioOptions options) : options_(std::move(options)), timeline_(kTimelineFrames) {}

void AudioPath::play(std::uint64_t clockPosition, const std::uint8_t* data, std::uint32_t frames) {
    if (!playing_) {
        playing_ = true;
        writePosition_ = clockPosition;
    } else if (writePosition_ + kLateFrames < clockPosition) {
        // The stream fell behind the clock: silence was played meanwhile.
        const std::uint64_t silent = clockPosition - writePosition_;
        // With the write position at 1000 and the clock at 1500, 500 frames count as silence if
        // that exceeds kLateFrames; a smaller lag is tolerated. The recording gets as many zero
        // frames, which keeps it aligned with the clock.
        underrunFrames_ += silent;
        if (options_.recordDac) recording_.insert(recording_.end(), silent, StereoFrame{});
        writePosition_ = clockPosition;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The clock stands still during the call, so once the queue is full the rest cannot fit:
        // with room for 40 of 48 frames, 8 are dropped. Dropped frames are not recorded and do not
        // move the write position.
        if (writePosition_ >= clockPosition + kFifoFrames) {
            droppedFrames_ += frames - i;
            return;
        }
        const StereoFrame frame{ReadSample(data + 8 * i), ReadSample(data + 8 * i + 4)};
        Slot& slot = timeline_[writePosition_ % kTimelineFrames];
        slot.position = writePosition_;
        slot.frame = frame;
        if (options_.recordDac) recording_.push_back(frame);
        ++writePosition_;
    }
}

StereoFrame AudioPath::capture(std::uint64_t clockPosition) {
    if (firstCapture_ == ~0ull) firstCapture_ = clockPosition;
    switch (options_.source) {
        case AdcSource::Loopback: {
            // Before the delay has passed nothing can have come back, and the unsigned subtraction
            // would wrap.
            if (clockPosition < options_.loopbackDelay) return {};
            const std::uint64_t played = clockPosition - options_.loopbackDelay;
            const Slot& slot = timeline_[played % kTimelineFrames];
            return slot.position == played ? slot.frame : StereoFrame{};
        }
        case AdcSource::Tone: {
            const double phase = 2.0 * std::numbers::pi * options_.toneHz *
                                 static_cast<double>(clockPosition) / 44100.0;
            // The sine is scaled to 24 bits and moved up by 8, so level 1.0 peaks at 0x7FFFFF00.
            const auto v = static_cast<std::int32_t>(std::lround(
                               std::sin(phase) * options_.toneLevel * 8388607.0)) *
                           256;
            return {v, v};
        }
        case AdcSource::Impulse: {
            // A period of 0 is treated as 1, an impulse on every frame, to avoid a zero divisor.
            const std::uint32_t period = options_.impulsePeriod == 0 ? 1 : options_.impulsePeriod;
            const std::int32_t v = clockPosition % period == 0 ? 0x7FFFFF00 : 0;
            return {v, v};
        }
        case AdcSource::Wav: {
            // Playback starts at the first captured frame, whatever the clock shows then, and is
            // followed by silence instead of looping.
            const std::uint64_t index = clockPosition - firstCapture_;
            if (index >= options_.wav.size()) return {};
            const StereoFrame f = options_.wav[index];
            return {f.left & kConverterMask, f.right & kConverterMask};
        }
        case AdcSource::Silence:
            return {};
    }
    return {};
}

}  // namespace quill::qz7k
