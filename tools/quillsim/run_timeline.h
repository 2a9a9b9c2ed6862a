// What `quillsim run` saw over virtual time, for its timeline plot: each device's transfers and
// SyncState sampled as the run advances, the faults and recoveries, and the loopback delay each
// marker measured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill::tools {

struct RunTimeline {
    struct Sample {
        double ms = 0;                       // virtual time since streaming began
        std::uint64_t captureTransfers = 0;  // completed so far
        std::uint64_t playbackTransfers = 0;
        int syncState = 0;  // 0..6
    };
    struct DelayMark {
        double ms = 0;       // when the marker came back
        double delayMs = 0;  // its loopback delay
    };
    struct Device {
        int port = 0;
        std::vector<Sample> samples;
        std::vector<DelayMark> delays;
    };
    struct Event {
        double ms = 0;
        int port = 0;
        std::string text;  // "fault: stall", "stream restarted", ...
    };
    double seconds = 0;
    std::vector<Device> devices;
    std::vector<Event> events;
};

}  // namespace quill::tools
