// A plugged QZ-7K with its ports registered, a way to pick the device's rate as the panel
// does, and system-audio clients on its wave subdevices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/engine/stream_engine.h"
#include "platform/sim/audio/audio_stack.h"
#include "platform/sim/audio/system_audio_client.h"
#include "shared/control_codes.h"
#include "tests/driver/driver_fixture.h"

namespace quill::testing {

// Rate bitmap bits in the order of the nine rates.
constexpr std::uint16_t RateBits(std::initializer_list<std::uint32_t> rates) {
    // Bit i stands for kAll[i], so RateBits({44100, 48000, 96000}) sets bits 1, 2 and 4 and yields
    // 0x16; all nine rates give 0x01FF. The order of the argument doesn't matter, and a rate
    // outside the table adds no bit.
    constexpr std::uint32_t kAll[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    std::uint16_t bits = 0;
    for (std::uint32_t r : rates)
        for (int i = 0; i < 9; ++i)
            if (kAll[i] == r) bits = static_cast<std::uint16_t>(bits | (1u << i));
    return bits;
}

// Tests call plugDevice first, because adapter() and engine() look up the plugged node on each
// call. setRate then moves the device to a rate, and clients open streams on the wave subdevices
// of that adapter.
class PortsTest : public DriverTest {
protected:
    // Clients are built on adapter(), so they must go before the base class takes the device down.
    // Left to the member destructors, they would outlive DriverTest::TearDown.
    void TearDown() override {
        clients_.clear();
        DriverTest::TearDown();
    }

    // The bitmap argument overwrites whatever options already carries in its descriptors; the
    // default 0x01FF offers all nine rates.
    void plugDevice(std::uint16_t rateBitmap = 0x01FF, qz7k::DeviceOptions options = {}) {
        options.descriptors.rateBitmap = rateBitmap;
        device_ = plug(0, options);
        ASSERT_NE(context(0), nullptr);
    }
    kernel::DeviceObject* adapter() { return pnp_->node(0).pdo->attachedDevice; }
    driver::StreamEngine& engine() { return context(0)->engine; }

    // The panel's rate request; false when the driver refused it.
    bool setRate(std::uint32_t rate) {
        // The command is posted with the engine mutex held, and the answer is kept in a local so
        // the mutex is released before returning.
        engine().engineMutex.Acquire();
        const std::uint32_t accepted = engine().PostEngineCommand(driver::kEngineSetRateForUser, rate);
        engine().engineMutex.Release();
        return accepted != 0;
    }

    std::vector<std::string> subdeviceNames() {
        std::vector<std::string> names;
        for (const auto& s : sim::audio::Subdevices(adapter())) names.push_back(s.name);
        return names;
    }

    // An unknown name records a failure but the test goes on with an empty view, so check the
    // sizes before indexing its pins.
    sim::audio::SubdeviceView subdevice(const std::string& name) {
        for (auto& s : sim::audio::Subdevices(adapter()))
            if (s.name == name) return s;
        ADD_FAILURE() << "no subdevice " << name;
        return {};
    }

    sim::audio::SystemAudioClient& client(bool capture, sim::audio::ClientFormat format) {
        sim::audio::SystemAudioClient::Options o;
        o.capture = capture;
        o.subdevice = capture ? "WaveIn1-1" : "WaveOut1-1";
        o.pin = capture ? 0 : 1;
        o.format = format;
        // The vector owns clients through pointers, so a returned reference stays valid when more
        // are added, until TearDown clears them.
        clients_.push_back(std::make_unique<sim::audio::SystemAudioClient>(adapter(), o));
        return *clients_.back();
    }
    sim::audio::SystemAudioClient& renderTone(sim::audio::ClientFormat format, double hz = 1000.0) {
        sim::audio::SystemAudioClient::Options o;
        o.subdevice = "WaveOut1-1";
        o.pin = 1;
        o.format = format;
        const double rate = format.rate;
        // The lambda copies hz and rate because it outlives this call. Phase comes from the frame
        // number alone: 1000 Hz at 48000 has 48 frames per cycle, and frame 12 reaches the 0.5
        // peak. The second argument is ignored.
        o.source = [hz, rate](std::uint64_t frame, std::uint32_t) {
            return static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * hz * static_cast<double>(frame) / rate));
        };
        clients_.push_back(std::make_unique<sim::audio::SystemAudioClient>(adapter(), o));
        return *clients_.back();
    }

    std::shared_ptr<qz7k::VirtualQz7k> device_;
    std::vector<std::unique_ptr<sim::audio::SystemAudioClient>> clients_;
};

}  // namespace quill::testing
