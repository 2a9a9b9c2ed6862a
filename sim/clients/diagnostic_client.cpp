/*
 * Generates a test signal as a function of channel and frame number, and measures how late its
 * impulses return. The render nodes pull samples through RenderSample; the capture nodes push
 * blocks into Capture, which records them and passes the right channel on to Marker. Each
 * direction and channel keeps its own frame position, and a delay is the difference between a
 * capture position and a render position, so both have to count from the same start. Atomic
 * counters publish progress to readers while the stream runs.
 */
#include "sim/clients/diagnostic_client.h"

#include <cmath>
#include <numbers>

namespace quill::clients {

// Markers shorter than this after the round trip count as missing.
constexpr float kMarkerThreshold = 0.05f;

// RenderSet and RenderAdd advance the same position, so the signal stays continuous when calls
// alternate between them. RenderSet returns true because it filled the block; the capture node's
// version returns false and leaves the block untouched.
class DiagnosticClient::RenderNode final : public engine::ChannelNode {
public:
    RenderNode(DiagnosticClient& owner, std::uint32_t channel) : owner_(owner), channel_(channel) {}
    void DeliverCapture(const float*, std::uint32_t, std::uint32_t) override {}
    bool RenderSet(float* destination, std::uint32_t frames) override {
        std::uint64_t& position = owner_.renderPosition_[channel_];
        for (std::uint32_t i = 0; i < frames; ++i) destination[i] = owner_.RenderSample(channel_, position + i);
        position += frames;
        // Only channel 0 counts, so a stereo frame is counted once.
        if (channel_ == 0) owner_.rendered_.fetch_add(frames, std::memory_order_relaxed);
        return true;
    }
    void RenderAdd(float* destination, std::uint32_t frames) override {
        std::uint64_t& position = owner_.renderPosition_[channel_];
        for (std::uint32_t i = 0; i < frames; ++i) destination[i] += owner_.RenderSample(channel_, position + i);
        position += frames;
        if (channel_ == 0) owner_.rendered_.fetch_add(frames, std::memory_order_relaxed);
    }
    void FrameNotify(std::uint32_t) override {
        if (channel_ == 0) owner_.notified_.fetch_add(1, std::memory_order_relaxed);
    }
    void Advance(std::uint32_t) override {}

private:
    DiagnosticClient& owner_;
    std::uint32_t channel_;
};

class DiagnosticClient::CaptureNode final : public engine::ChannelNode {
public:
    CaptureNode(DiagnosticClient& owner, std::uint32_t channel) : owner_(owner), channel_(channel) {}
    void DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) override {
        owner_.Capture(channel_, source, frames, strideBytes);
    }
    bool RenderSet(float*, std::uint32_t) override { return false; }
    void RenderAdd(float*, std::uint32_t) override {}
    void FrameNotify(std::uint32_t) override {}
    void Advance(std::uint32_t) override {}

private:
    DiagnosticClient& owner_;
    std::uint32_t channel_;
};

DiagnosticClient::DiagnosticClient(DiagnosticOptions options) : options_(std::move(options)) {
    // A rate of 0 or 1 would make markerPeriod 0, which is used as a divisor.
    if (options_.rate < 2) options_.rate = 48000;
    for (std::uint32_t c = 0; c < 2; ++c) {
        renderNodes_[c] = std::make_unique<RenderNode>(*this, c);
        captureNodes_[c] = std::make_unique<CaptureNode>(*this, c);
    }
    // The attachment holds raw pointers to nodes this object owns, so it has to be detached before
    // the client is destroyed.
    attachment_.nodes[engine::kRenderLeft] = renderNodes_[0].get();
    attachment_.nodes[engine::kRenderRight] = renderNodes_[1].get();
    attachment_.nodes[engine::kCaptureLeft] = captureNodes_[0].get();
    attachment_.nodes[engine::kCaptureRight] = captureNodes_[1].get();
    // Reserved up front so that Capture never has to reallocate while recording.
    const auto reserve = static_cast<std::size_t>(options_.recordLimitFrames);
    recordLeft_.reserve(reserve);
    recordRight_.reserve(reserve);
    if (playsMarkers()) markerLog_.resize(kMarkerLogCapacity);
}

// Defined here because the node classes are complete only in this file, which their unique_ptr
// members need for deletion.
DiagnosticClient::~DiagnosticClient() = default;

float DiagnosticClient::RenderSample(std::uint32_t channel, std::uint64_t frame) const {
    if (!options_.wavLeft.empty()) {
        const std::vector<float>& wav = channel == 0 ? options_.wavLeft : options_.wavRight;
        return wav[frame % wav.size()];
    }
    // The wrap comes every 1000 seconds and is seamless when toneHz times 1000 is whole: 997 Hz
    // completes exactly 997000 cycles.
    if (channel == 0) {
        // The phase is taken modulo the tone's period in whole frames where it has one, so
        // that hours of frames keep full precision.
        const double t = static_cast<double>(frame % (static_cast<std::uint64_t>(options_.rate) * 1000)) / options_.rate;
        return static_cast<float>(options_.toneLevel * std::sin(2.0 * std::numbers::pi * options_.toneHz * t));
    }
    // At 48000 Hz the period is 24000, so single-sample impulses fall on frames 12000, 36000 and
    // 60000.
    const std::uint32_t period = markerPeriod();
    return frame % period == period / 2 ? static_cast<float>(options_.markerLevel) : 0.0f;
}

void DiagnosticClient::Capture(std::uint32_t channel, const float* source, std::uint32_t frames,
                               std::uint32_t strideBytes) {
    // The stride is in bytes: 8 means every second float, as in interleaved stereo.
    const std::size_t step = strideBytes / sizeof(float);
    std::uint64_t& position = capturePosition_[channel];
    std::vector<float>& record = channel == 0 ? recordLeft_ : recordRight_;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float value = source[i * step];
        // A full record stops growing, but the marker search and the frame count go on.
        if (record.size() < options_.recordLimitFrames) record.push_back(value);
        if (channel == 1 && playsMarkers()) Marker(position + i, value);
    }
    position += frames;
    if (channel == 0) captured_.fetch_add(frames, std::memory_order_relaxed);
}

// Marker k is rendered at frame k * period + period / 2; its window in the capture is
// [that frame, that frame + period), so any delay below half a second is found.
void DiagnosticClient::Marker(std::uint64_t frame, float value) {
    const std::uint64_t period = markerPeriod();
    const std::uint64_t offset = period / 2;
    // This has to come before the window check: a peak on a window's last frame gets its right
    // neighbour from the next window's first sample, just before that sample closes the window.
    if (peakNeedsAfter_) {
        afterPeak_ = value;
        peakNeedsAfter_ = false;
    }
    // Earlier frames belong to no window, and the unsigned subtraction would wrap. A window is
    // closed by the first frame of the next: with a period of 24000, frame 36000 closes window 0.
    if (frame >= offset) {
        const std::uint64_t window = (frame - offset) / period;
        if (window != windowIndex_) {
            CloseMarkerWindow();
            windowIndex_ = window;
        }
        const float magnitude = std::fabs(value);
        if (magnitude > std::fabs(peak_)) {
            peak_ = value;
            peakFrame_ = frame;
            beforePeak_ = previous_;
            afterPeak_ = 0;
            peakNeedsAfter_ = true;
        }
    }
    // Updated for every frame, even outside a window, so that a peak on a window's first frame has
    // a left neighbour.
    previous_ = value;
}

void DiagnosticClient::CloseMarkerWindow() {
    const std::uint64_t period = markerPeriod();
    const std::uint64_t rendered = windowIndex_ * period + period / 2;
    if (std::fabs(peak_) < kMarkerThreshold) {
        ++delay_.missed;
    } else {
        // Parabolic interpolation through the peak and its neighbours.
        const double a = beforePeak_, b = peak_, c = afterPeak_;
        // For neighbours 0.2 and 0.3 around a peak of 0.5, the denominator is -0.5 and the shift
        // 0.1; a peak 400 frames after its marker then gives a delay of 400.1. An inverted echo
        // gives the same shift.
        const double denominator = a - 2 * b + c;
        const double shift = denominator != 0 ? 0.5 * (a - c) / denominator : 0.0;
        const double delay = static_cast<double>(peakFrame_ - rendered) + shift;
        // The first marker seeds both limits, so the count may only rise afterwards.
        if (delay_.markers == 0 || delay < delay_.minimum) delay_.minimum = delay;
        if (delay_.markers == 0 || delay > delay_.maximum) delay_.maximum = delay;
        delay_.last = delay;
        ++delay_.markers;
        const std::size_t logged = markerLogged_.load(std::memory_order_relaxed);
        // The entry is written before the count is released, so a reader that acquires the count
        // sees finished entries. Once the log is full, only the statistics continue.
        if (logged < markerLog_.size()) {
            markerLog_[logged] = {peakFrame_, delay};
            markerLogged_.store(logged + 1, std::memory_order_release);
        }
    }
    peak_ = beforePeak_ = afterPeak_ = 0;
}

DelayStats DiagnosticClient::delay() const { return delay_; }

}  // namespace quill::clients
