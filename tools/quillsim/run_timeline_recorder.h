// Fills a run's timeline as virtual time advances: the faults as they are injected, and for
// each device every step its transfers and SyncState, each stream restart, the moment it
// streams again, and each loopback marker that came back with its delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/engine/iso_streaming.h"
#include "sim/clients/diagnostic_client.h"
#include "tools/quillsim/run_timeline.h"

namespace quill::tools {

class RunTimelineRecorder {
public:
    RunTimelineRecorder(RunTimeline& timeline, int devices);

    void faultInjected(double ms, int port, const std::string& kind);
    // The device at virtual time `ms`; no streaming machinery: the device has gone.
    void sample(double ms, int port, const driver::IsoStreaming* streaming, const clients::DiagnosticClient& client);

private:
    struct Seen {
        std::uint64_t captureTransfers = 0, playbackTransfers = 0;
        std::uint64_t restarts = 0;
        bool restarting = false;  // restarted, not yet running again
        std::size_t markers = 0;
    };
    void event(double ms, int port, std::string text);
    void markersBack(double ms, RunTimeline::Device& device, Seen& seen, const clients::DiagnosticClient& client);

    RunTimeline& timeline_;
    std::vector<Seen> seen_;
};

}  // namespace quill::tools
