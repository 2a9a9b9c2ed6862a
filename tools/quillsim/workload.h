// Everything a studio runs on its QZ-7Ks at once: on every device a system-audio render and
// capture stream and a MIDI port that sends a note every 10 ms (the device's thru brings it
// back), and a DAW on the ASIO driver, which opens the first device. The campaign and the soak
// drive it in virtual time and watch its progress to tell a stream that recovered from one
// that did not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/audio/system_audio_client.h"
#include "platform/sim/audio/system_midi_client.h"
#include "sim/clients/asio_host.h"
#include "tools/quillsim/session.h"

namespace quill::tools {

struct WorkloadOptions {
    int devices = 1;
    std::uint32_t rate = 48000;  // the devices' rate and the system-audio streams'
    bool asio = true;
    clients::AsioResetBehaviour onReset = clients::AsioResetBehaviour::Recreate;
};

// Cumulative counts; progress is their difference between two moments.
struct WorkloadProgress {
    std::vector<std::uint64_t> captureFrames;  // per device: what the system-audio capture stream moved
    std::vector<std::uint64_t> renderFrames;
    std::vector<std::uint64_t> midiBytes;      // per device: what came back through the thru
    std::uint64_t asioSwitches = 0;            // every DAW together
    std::vector<int> syncState;                // per device: the stream's state now (-1: no stream)
};

// What the clients saw, for the report.
struct WorkloadSummary {
    std::uint64_t waveGlitches = 0;
    std::uint64_t midiSent = 0, midiReceived = 0;
    std::uint64_t asioMissedPeriods = 0, asioResetRequests = 0, asioHosts = 0;
    int streamsRefused = 0;  // streams that did not open or run (a device gone or powered down)
};

class Workload {
public:
    Workload(Session& session, WorkloadOptions options);
    ~Workload();
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;

    // Hooks around device 1's start, which comes after the other devices' and before the DAW:
    // before its first stream opens, and once that stream runs (its start-up is over then).
    struct StartHooks {
        std::function<void()> beforeDeviceOne, deviceOneRunning;
    };
    // Opens and runs every client on the devices still present; streams that cannot open
    // are counted, not fatal.
    void start(const StartHooks& hooks = {});
    // Stops and closes every client; safe on removed devices and more than once.
    void stop();
    // Sends each device's next note; the caller does it every 10 ms of virtual time.
    void tick();

    WorkloadProgress progress();
    // The DAW is killed where it stands; a new one is started, as the user would.
    void killDaw();
    // A DAW on the driver (the newest), if the workload has one.
    clients::AsioHost* daw() { return hosts_.empty() ? nullptr : hosts_.back().get(); }
    WorkloadSummary summary() const { return summary_; }

    // The SyncState of a device's stream (-1: idle or no stream); safe from any thread.
    static int StreamState(Session& session, int port);

private:
    struct DeviceClients {
        int port = 0;
        std::unique_ptr<sim::audio::SystemAudioClient> render, capture;
        std::unique_ptr<sim::audio::SystemMidiClient> midi;
        std::uint8_t note = 0;
    };
    void startDevice(int port, const std::function<void()>& running);
    void startDaw(clients::AsioResetBehaviour onReset);
    void collect(DeviceClients& d);

    Session& session_;
    WorkloadOptions options_;
    std::vector<DeviceClients> devices_;
    std::vector<std::unique_ptr<clients::AsioHost>> hosts_;
    std::uint64_t switchesOfStoppedHosts_ = 0;
    WorkloadSummary summary_;
    bool started_ = false;
};

}  // namespace quill::tools
