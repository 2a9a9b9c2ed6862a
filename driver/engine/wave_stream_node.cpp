/*
 * Moves samples between the mixer and one channel of a wave stream's ring buffer. All nodes of a
 * stream share its WaveStreamLink, but only the lead node changes the counts and the position, so
 * each delivery is counted once. Captured frames collect in pendingFrames until Advance moves the
 * position by them and notifies the port.
 */
#include "driver/engine/wave_stream_node.h"

namespace quill::engine {

kernel::NtStatus WaveStreamNode::Configure(WaveStreamLink* stream, bool lead, std::uint8_t* ringBase,
                                           std::uint32_t ringBytes, std::uint32_t frameBytes, std::uint32_t channel,
                                           std::uint32_t bytesPerSample, std::uint32_t validBits) {
    // Stays null until all checks pass; a node whose set-up failed then ignores every call.
    stream_ = nullptr;
    if (stream == nullptr) return kernel::STATUS_INVALID_PARAMETER;
    const kernel::NtStatus status = ring_.Configure(ringBase, ringBytes, frameBytes, channel, bytesPerSample, validBits);
    if (!kernel::NtSuccess(status)) return status;
    stream_ = stream;
    lead_ = lead;
    working_ = ring_.Wrap(stream->position);
    return kernel::STATUS_SUCCESS;
}

void WaveStreamNode::DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) {
    if (stream_ == nullptr) return;
    WaveStreamLink& s = *stream_;
    if (lead_) {
        if (s.skipCount != 0) {
            --s.skipCount;
            return;
        }
        s.pendingFrames += frames;
    }
    // If the lead has just used up the last skip, skipCount is already 0 for the other node, and
    // pendingFrames at 0 still makes it drop the same delivery.
    if (!s.running || s.skipCount != 0 || s.pendingFrames == 0) return;
    working_ = ring_.Write(working_, source, frames, strideBytes);
}

bool WaveStreamNode::RenderSet(float* destination, std::uint32_t frames) {
    if (stream_ == nullptr || !stream_->running || ring_.codec() == ClientCodec::None) return false;
    ring_.Read(ring_.Wrap(stream_->position), destination, frames, false);
    return true;
}

void WaveStreamNode::RenderAdd(float* destination, std::uint32_t frames) {
    if (stream_ == nullptr || !stream_->running) return;
    ring_.Read(ring_.Wrap(stream_->position), destination, frames, true);
}

void WaveStreamNode::FrameNotify(std::uint32_t) {
    if (stream_ == nullptr) return;
    // Brings the write offset back to the shared position, from which the next captured samples
    // are written.
    working_ = ring_.Wrap(stream_->position);
    if (lead_ && stream_->capture) stream_->pendingFrames = 0;
}

void WaveStreamNode::Advance(std::uint32_t frames) {
    if (stream_ == nullptr || !lead_ || !stream_->running) return;
    WaveStreamLink& s = *stream_;
    const std::uint32_t count = s.capture ? s.pendingFrames : frames;
    if (s.capture && count == 0) return;
    // Computed in 64 bits so that the sum cannot overflow before wrapping: position 960 plus 480
    // frames of 4 bytes gives 2880.
    s.position = ring_.Wrap(static_cast<std::uint64_t>(s.position) + static_cast<std::uint64_t>(count) * ring_.frameBytes());
    s.NotifyPort();
}

}  // namespace quill::engine
