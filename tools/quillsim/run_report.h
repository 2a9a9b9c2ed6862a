// `quillsim run`, last step: what the run measured, as plain figures that the text and the
// JSON printers both read, and the checks the run makes of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/engine/iso_streaming.h"
#include "sim/clients/diagnostic_client.h"
#include "sim/qz7k/virtual_qz7k.h"
#include "tools/quillsim/fault_option.h"
#include "tools/quillsim/report.h"
#include "tools/quillsim/run_timeline.h"

namespace quill::tools {

struct RunDeviceReport {
    int port = 0;
    std::uint32_t rate = 0;  // client-side
    double driftPpm = 0;
    bool plugged = false;
    bool attached = false;  // the client attached to the engine
    bool hasEngine = false;  // false: nothing below was measured

    std::uint32_t level = 0;
    driver::StreamGeometry geometry;
    struct Sync {
        int reached = -1;
        double confirmedAfterMs = -1;  // -1: never
        double runningAfterMs = -1;
        std::uint32_t alignmentPackets = 0;
        std::uint32_t playbackLeadMs = 0;
    } sync;
    struct Frames {
        std::uint64_t driverCaptured = 0, driverQueuedForPlayback = 0;
        std::uint64_t clientCaptured = 0, clientRendered = 0;
    } frames;
    qz7k::DeviceCounters device;  // as the virtual device counted
    struct Transfers {
        std::uint64_t capture = 0, playback = 0;
        std::uint64_t cancelledByStop = 0, failed = 0, stalled = 0, deviceGone = 0;
        std::uint64_t breaks = 0, substitutedPackets = 0;
    } transfers;
    std::uint64_t restarts = 0;  // watchdog restarts: starts after the first
    struct Loopback {
        clients::DelayStats delay;  // in client frames
        double thdNDb = 0;
    };
    std::optional<Loopback> loopback;  // when the client played markers

    // Gaps while the simulated machine was behind the wall clock say nothing about the driver.
    bool hostLate() const { return device.hostLatePlaybackGaps + device.hostLateCaptureOverruns > 0; }
};

// A step the run asked for that could have failed.
struct RunOutcome {
    bool ok = false;
    std::string error;
};

struct RunReport {
    double seconds = 0;
    std::vector<RunDeviceReport> devices;
    std::vector<Fault> faults;
    std::optional<RunOutcome> levelSet;  // when a level was asked for
    std::string wavOut;                  // where device 1's recording went, when asked for
    std::optional<RunOutcome> wavOutWritten;
    std::vector<std::string> sessionFailures;  // what the session's end found (leaks, ...)
    MachineFigures machine;
    double wallSeconds = 0;
    RunTimeline timeline;

    bool faulted() const { return !faults.empty(); }
};

// The run's checks, in the order they are reported.
Checks RunChecks(const RunReport& report);

}  // namespace quill::tools
