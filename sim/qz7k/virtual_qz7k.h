// The virtual QZ-7K as the simulated bus sees it: descriptors, configuration and alternate
// settings, isochronous capture and playback at the device clock, the MIDI port on bulk
// endpoints, one vendor request, counters, and fault hooks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/sim/usb/usb_function.h"
#include "sim/qz7k/audio_path.h"
#include "sim/qz7k/descriptor_set.h"
#include "sim/qz7k/device_clock.h"
#include "sim/qz7k/midi_jack.h"

namespace quill::qz7k {

struct DeviceOptions {
    DescriptorOptions descriptors;
    double clockPpm = 0.0;
    AudioOptions audio;
    bool midiLoopback = true;
};

struct DeviceCounters {
    std::uint64_t playbackGaps = 0;     // microframes without an OUT packet while streaming
    std::uint64_t captureOverruns = 0;  // microframes without an IN transfer while streaming
    // The same, right after the simulated machine fell behind the wall clock (realtime mode):
    // the host's lateness, not the driver's; not counted above.
    std::uint64_t hostLatePlaybackGaps = 0;
    std::uint64_t hostLateCaptureOverruns = 0;
    std::uint64_t malformedPackets = 0; // OUT packets that are not a whole number of frames
    std::uint64_t playbackFrames = 0;
    std::uint64_t captureFrames = 0;
    std::uint64_t underrunFrames = 0;   // silence the DAC played while the stream was late
    std::uint64_t midiBytesOut = 0;     // host to device
    std::uint64_t midiBytesIn = 0;      // device to host
    std::uint64_t vendorRequests = 0;
    std::uint16_t lastVendorValue = 0;
};

class VirtualQz7k final : public sim::usb::UsbFunction {
public:
    explicit VirtualQz7k(DeviceOptions options = {});

    // UsbFunction.
    quill::usb::Speed maximumSpeed() const override { return options_.descriptors.speed; }
    std::vector<std::uint8_t> deviceDescriptor() override;
    std::vector<std::uint8_t> configurationDescriptor(std::uint8_t index) override;
    bool setConfiguration(std::uint8_t value) override;
    bool setInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) override;
    bool vendorRequest(const quill::usb::ControlSetup& setup, std::uint8_t* data,
                       std::uint32_t* transferred) override;
    sim::usb::IsoPacketResult isoIn(std::uint8_t endpoint, std::uint64_t begin, std::uint64_t end,
                                    std::uint8_t* data, std::uint32_t capacity) override;
    quill::usb::UsbdStatus isoOut(std::uint8_t endpoint, std::uint64_t begin, std::uint64_t end,
                                  const std::uint8_t* data, std::uint32_t length) override;
    void isoGap(std::uint8_t endpoint, std::uint64_t intervals, bool hostLate) override;
    void bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) override;
    std::uint32_t bulkIn(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t capacity) override;
    void attached(sim::usb::Port* port) override;

    // The world around the device.
    void sendMidiToHost(const MidiEvent& event);
    DeviceCounters counters() const;
    std::vector<std::uint8_t> midiOutJack() const;
    std::vector<StereoFrame> dacRecording() const;
    const DeviceClock& clock() const { return clock_; }
    const DeviceOptions& options() const { return options_; }
    std::uint8_t alternateSetting(std::uint8_t interfaceNumber) const;

    // Fault hooks.
    void failNextTransfers(std::uint8_t endpoint, std::uint32_t count);
    void refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count);  // by the bus, at submission
    void stallEndpoint(std::uint8_t endpoint);
    // The device stalls the next `count` clears of the endpoint's halt (pipe resets).
    void failNextPipeResets(std::uint8_t endpoint, std::uint32_t count);
    void deliverShortPackets(std::uint32_t count);  // capture packets without frames
    void disconnect();
    void refuseControllerName(bool refuse);
    void refuseVendorRequests(bool refuse);
    // Stalls SET_INTERFACE requests (the interface keeps its setting).
    void refuseAlternateSettings(bool refuse);

private:
    sim::usb::Port* port() const;

    const DeviceOptions options_;
    const DeviceClock clock_;
    mutable std::mutex lock_;
    sim::usb::Port* port_ = nullptr;
    std::uint8_t configuration_ = 0;
    std::map<std::uint8_t, std::uint8_t> alternates_;
    AudioPath audio_;
    MidiJack midi_;
    DeviceCounters counters_;
    std::uint32_t shortPackets_ = 0;
    bool refuseVendor_ = false;
    bool refuseAlternates_ = false;
};

}  // namespace quill::qz7k
