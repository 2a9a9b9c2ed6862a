// A system-audio client: opens a stream on a wave subdevice the way the system's audio
// engine does (data-range intersection, pin creation, format, notification interval,
// state) and then, every period, fills the cyclic buffer ahead of the play position
// (render) or drains it behind the record position (capture), counting glitches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/ks.h"
#include "platform/sim/audio/audio_stack.h"
#include "platform/sim/scheduler.h"

namespace quill::sim::audio {

struct ClientFormat {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::uint16_t bits = 16;       // container bits: 16, 24 or 32
    std::uint16_t validBits = 0;   // 0: the container bits
    bool extensible = false;
};

// The KS data format of a PCM stream: 82 bytes plain, 104 bytes extensible.
std::vector<std::uint8_t> MakeWaveFormat(const ClientFormat& format);
// A client's data range for one rate, as the audio engine asks with it.
quill::audio::KsDataRangeAudio MakeClientRange(std::uint32_t rate, std::uint32_t maximumBits,
                                               std::uint32_t channels = 2);

struct ClientStats {
    std::uint64_t periods = 0;
    std::uint64_t glitches = 0;      // stalls, jumps, underruns and overruns together
    std::uint64_t stalls = 0;        // the position stood still while running
    std::uint64_t jumps = 0;         // a whole buffer or more passed between two periods
    std::uint64_t underruns = 0;     // render: the position overtook what was written
    std::uint64_t framesMoved = 0;   // frames the position advanced
    std::uint64_t notifications = 0;
};

class SystemAudioClient {
public:
    struct Options {
        std::string subdevice = "WaveOut1-1";
        std::uint32_t pin = 1;  // the streaming pin
        bool capture = false;
        ClientFormat format;
        std::uint32_t periodMs = 10;
        // Render: the sample of a channel at a stream frame, in -1..1.
        std::function<float(std::uint64_t frame, std::uint32_t channel)> source;
    };

    SystemAudioClient(kernel::DeviceObject* adapterDevice, Options options);
    ~SystemAudioClient();
    SystemAudioClient(const SystemAudioClient&) = delete;
    SystemAudioClient& operator=(const SystemAudioClient&) = delete;

    // Creates the pin and sets it up (stopped); the driver's status on failure.
    kernel::NtStatus open();
    // Starts the periods and runs the stream.
    kernel::NtStatus run();
    kernel::NtStatus pause();
    // Stops and closes the pin.
    void close();

    bool isOpen() { return pin_.isOpen(); }
    PinHandle& pin() { return pin_; }
    ClientStats stats();
    std::uint32_t bufferBytes() const { return bufferBytes_; }
    std::uint32_t notificationMs() const { return notificationMs_; }
    std::uint32_t framingBytes() const { return framingBytes_; }
    std::uint32_t blockAlign() const { return blockAlign_; }
    // Capture: what was recorded, interleaved floats.
    std::vector<float> recorded();
    // Interrupt time at which the stream's position passed a frame (interpolated between
    // periods); 0 when it has not got there.
    std::uint64_t timeOfFrame(std::uint64_t frame);

private:
    void schedulePeriod();
    void period();
    void renderAhead(std::uint64_t targetFrames);
    void drain(std::uint64_t toFrame);
    float readSample(const std::uint8_t* p) const;
    void writeSample(std::uint8_t* p, float value) const;

    kernel::DeviceObject* device_;
    Options options_;
    PinHandle pin_;
    std::mutex lock_;
    EventKey periodKey_ = 0;
    // What a scheduled period reaches the client through; the destructor closes it.
    struct PeriodGate {
        std::mutex lock;
        SystemAudioClient* client = nullptr;
    };
    std::shared_ptr<PeriodGate> gate_;
    bool running_ = false;
    bool started_ = false;  // the position has moved since run
    std::uint32_t bufferBytes_ = 0, blockAlign_ = 0, notificationMs_ = 0, framingBytes_ = 0;
    std::uint32_t lastPosition_ = 0;
    std::uint64_t lastTime_ = 0, lastMoveTime_ = 0;
    std::uint64_t played_ = 0;   // frames the position advanced since open
    std::uint64_t written_ = 0;  // render: frames written; capture: frames drained
    bool stalled_ = false;
    ClientStats stats_;
    std::vector<float> recorded_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> history_;  // (time, frames)
};

}  // namespace quill::sim::audio
