// A diagnostic streaming client: one stereo render and one stereo capture channel pair that
// attach to a device's engine like a kernel stream. The render side plays a tone on the left
// channel and a marker impulse every half second on the right (or a WAV signal on both);
// the capture side records what comes back and finds each marker, so that the loopback
// delay through driver, bus and device can be measured exactly, transfer by transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "driver/engine/mixer.h"

namespace quill::clients {

struct DiagnosticOptions {
    std::uint32_t rate = 48000;        // client-side rate
    double toneHz = 997.0;
    double toneLevel = 0.5;            // of full scale
    double markerLevel = 0.5;
    // Played from the start and looped instead of tone and markers when not empty.
    std::vector<float> wavLeft, wavRight;
    std::uint64_t recordLimitFrames = 0;  // capture frames kept for analysis and WAV output
};

// Loopback delay of the markers in client frames (sub-frame by parabolic interpolation).
struct DelayStats {
    std::uint64_t markers = 0;  // markers found
    std::uint64_t missed = 0;   // marker windows without a marker
    double minimum = 0;
    double maximum = 0;
    double last = 0;
};

// One marker found in the capture: where its peak came back and how late.
struct MarkerDelay {
    std::uint64_t captureFrame = 0;  // client capture frame of the peak
    double delayFrames = 0;
};

class DiagnosticClient {
public:
    explicit DiagnosticClient(DiagnosticOptions options);
    ~DiagnosticClient();
    DiagnosticClient(const DiagnosticClient&) = delete;
    DiagnosticClient& operator=(const DiagnosticClient&) = delete;

    engine::ClientAttachment& attachment() { return attachment_; }
    const DiagnosticOptions& options() const { return options_; }
    bool playsMarkers() const { return options_.wavLeft.empty(); }
    std::uint32_t markerPeriod() const { return options_.rate / 2; }
    // The first markers are kept one by one (about half an hour of them); later ones count
    // only in the statistics.
    static constexpr std::size_t kMarkerLogCapacity = 4096;

    // Read after the client has detached (or, for the counters, at any time).
    std::uint64_t renderedFrames() const { return rendered_.load(std::memory_order_relaxed); }
    std::uint64_t capturedFrames() const { return captured_.load(std::memory_order_relaxed); }
    std::uint64_t notifications() const { return notified_.load(std::memory_order_relaxed); }
    DelayStats delay() const;
    // The markers kept so far, in order; safe to read while the client streams.
    std::span<const MarkerDelay> markerDelays() const {
        return {markerLog_.data(), markerLogged_.load(std::memory_order_acquire)};
    }
    const std::vector<float>& recordedLeft() const { return recordLeft_; }
    const std::vector<float>& recordedRight() const { return recordRight_; }

private:
    class RenderNode;
    class CaptureNode;
    friend class RenderNode;
    friend class CaptureNode;

    float RenderSample(std::uint32_t channel, std::uint64_t frame) const;
    void Capture(std::uint32_t channel, const float* source, std::uint32_t frames, std::uint32_t strideBytes);
    void Marker(std::uint64_t frame, float value);
    void CloseMarkerWindow();

    DiagnosticOptions options_;
    engine::ClientAttachment attachment_;
    std::unique_ptr<RenderNode> renderNodes_[2];
    std::unique_ptr<CaptureNode> captureNodes_[2];
    std::uint64_t renderPosition_[2] = {};
    std::uint64_t capturePosition_[2] = {};
    std::atomic<std::uint64_t> rendered_{0};
    std::atomic<std::uint64_t> captured_{0};
    std::atomic<std::uint64_t> notified_{0};
    std::vector<float> recordLeft_, recordRight_;

    // The marker window being searched: [start, start + period) of capture frames.
    std::uint64_t windowIndex_ = 0;
    float peak_ = 0, beforePeak_ = 0, afterPeak_ = 0, previous_ = 0;
    std::uint64_t peakFrame_ = 0;
    bool peakNeedsAfter_ = false;
    DelayStats delay_;
    // Sized at construction; the capture path only fills it and publishes the count.
    std::vector<MarkerDelay> markerLog_;
    std::atomic<std::size_t> markerLogged_{0};
};

}  // namespace quill::clients
