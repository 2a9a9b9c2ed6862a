/*
 * Turns running totals from the engine and the diagnostic client into a timeline of samples,
 * events and marker delays. The caller passes one device at a time to sample, with virtual time
 * moving forward; Seen remembers per port what was already recorded, so each call adds only what
 * is new. The timeline belongs to the caller and must outlive the recorder.
 */
#include "tools/quillsim/run_timeline_recorder.h"

#include <algorithm>

#include "driver/engine/sync_slots.h"

namespace quill::tools {

// A negative count is raised to zero, since converting it to size_t would ask for an enormous
// vector. Index and port number are the same in both vectors, which sample relies on.
RunTimelineRecorder::RunTimelineRecorder(RunTimeline& timeline, int devices)
    : timeline_(timeline), seen_(static_cast<std::size_t>(std::max(devices, 0))) {
    timeline_.devices.resize(seen_.size());
    for (std::size_t port = 0; port < seen_.size(); ++port) timeline_.devices[port].port = static_cast<int>(port);
}

void RunTimelineRecorder::faultInjected(double ms, int port, const std::string& kind) { event(ms, port, "fault: " + kind); }

void RunTimelineRecorder::event(double ms, int port, std::string text) {
    timeline_.events.push_back({ms, port, std::move(text)});
}

// The port must be below the device count given at construction. With no streaming the last totals
// are repeated and the state is 0, so the plot shows no transfers instead of a drop.
void RunTimelineRecorder::sample(double ms, int port, const driver::IsoStreaming* streaming,
                                 const clients::DiagnosticClient& client) {
    const auto index = static_cast<std::size_t>(port);
    Seen& seen = seen_[index];
    RunTimeline::Device& device = timeline_.devices[index];
    int state = 0;
    if (streaming != nullptr) {
        const driver::StreamCounters& c = streaming->counters();
        seen.captureTransfers = c.captureCompletions.load();
        seen.playbackTransfers = c.playbackCompletions.load();
        // The first start is the stream's own; every later one is a restart.
        const std::uint64_t starts = c.starts.load();
        const std::uint64_t restarts = starts > 0 ? starts - 1 : 0;
        // Adds an event for each restart since the last sample: 3 starts mean 2 restarts, so with
        // none seen before two events get the same time.
        for (; seen.restarts < restarts; ++seen.restarts) {
            event(ms, port, "stream restarted");
            seen.restarting = true;
        }
        state = std::max(c.highestState.load(), 0);
        // Checked after the restart loop, so a stream that restarted and ran again between two
        // samples gets both events, in that order.
        if (seen.restarting && state == driver::kSyncRunning) {
            event(ms, port, "streaming again");
            seen.restarting = false;
        }
    }
    device.samples.push_back({ms, seen.captureTransfers, seen.playbackTransfers, state});
    markersBack(ms, device, seen, client);
}

void RunTimelineRecorder::markersBack(double ms, RunTimeline::Device& device, Seen& seen,
                                      const clients::DiagnosticClient& client) {
    const std::span<const clients::MarkerDelay> marks = client.markerDelays();
    const double msPerFrame = 1000.0 / client.options().rate;
    const std::uint64_t captured = client.capturedFrames();
    // Resumes after the last mark handled, which relies on the client only appending to its list.
    for (; seen.markers < marks.size(); ++seen.markers) {
        const clients::MarkerDelay& mark = marks[seen.markers];
        // The marker's peak came back as many capture frames ago as have arrived since.
        const std::uint64_t since = captured > mark.captureFrame ? captured - mark.captureFrame : 0;
        // With 48000 frames captured, a peak at 47520 and a rate of 48000 Hz, 480 frames have
        // passed, so the mark lies 10 ms before now. The clamp keeps it from falling before time
        // zero.
        device.delays.push_back({std::max(ms - static_cast<double>(since) * msPerFrame, 0.0),
                                 mark.delayFrames * msPerFrame});
    }
}

}  // namespace quill::tools
