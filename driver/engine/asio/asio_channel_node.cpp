/*
 * Moves samples between the Mixer's float buffers and one mono ring, carrying a byte position from
 * call to call. Placement is lazy: Unplace only clears a flag, and the next Ready computes the
 * position from the client's clock. Transfers need the client's nodes to be enabled, but the
 * silencing in Advance does not. For outputs, Advance has to follow the render call, because it
 * clears the bytes just behind the position.
 */
#include "driver/engine/asio/asio_channel_node.h"

#include <cstring>

#include "driver/engine/asio/asio_client.h"

namespace quill::engine {

void AsioChannelNode::Bind(AsioClient* client, bool lead, bool input) {
    client_ = client;
    lead_ = lead;
    input_ = input;
}

kernel::NtStatus AsioChannelNode::Configure(std::uint8_t* ringBegin, std::uint32_t ringBytes,
                                            std::uint32_t bytesPerSample, std::int32_t startOffsetFrames) {
    Clear();
    // ASIO rings are mono: a frame is one sample.
    const kernel::NtStatus status =
        ring_.Configure(ringBegin, ringBytes, bytesPerSample, 0, bytesPerSample, 8 * bytesPerSample);
    if (!kernel::NtSuccess(status)) return status;
    begin_ = ringBegin;
    startOffset_ = input_ ? startOffsetFrames : 0;
    return kernel::STATUS_SUCCESS;
}

void AsioChannelNode::Clear() {
    begin_ = nullptr;
    ring_ = ClientChannelRing{};
    startOffset_ = 0;
    position_ = 0;
    Unplace();
}

void AsioChannelNode::PlaceLocked() {
    if (!configured() || client_ == nullptr || placed()) return;
    const std::int64_t frames = static_cast<std::int64_t>(client_->position) + startOffset_;
    const std::int64_t ringBytes = ring_.ringBytes();
    std::int64_t bytes = frames * ring_.bytesPerSample() % ringBytes;
    // The remainder keeps the sign of a negative frame count. With 4-byte samples and a 1024-byte
    // ring, frame -8 gives -32, which becomes 992.
    if (bytes < 0) bytes += ringBytes;
    position_ = ring_.Wrap(static_cast<std::uint64_t>(bytes));
    placed_.store(true, std::memory_order_relaxed);
}

void AsioChannelNode::ZeroRing() {
    if (configured()) std::memset(begin_, 0, ring_.ringBytes());
}

bool AsioChannelNode::Ready() {
    if (!configured() || client_ == nullptr || client_->hub == nullptr) return false;
    // Tested without the lock so that a placed node skips lock A; PlaceLocked tests again once it
    // is held.
    if (!placed()) {
        kernel::SpinLockGuard guard(client_->hub->lockA());
        PlaceLocked();
    }
    return true;
}

bool AsioChannelNode::Enabled() const { return client_ != nullptr && client_->nodesEnabled(); }

void AsioChannelNode::DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) {
    if (!Enabled() || !Ready()) return;
    position_ = ring_.Write(position_, source, frames, strideBytes);
}

bool AsioChannelNode::RenderSet(float* destination, std::uint32_t frames) {
    // False means destination was left unwritten.
    if (!Enabled() || ring_.codec() == ClientCodec::None || !Ready()) return false;
    position_ = ring_.Read(position_, destination, frames, false);
    return true;
}

void AsioChannelNode::RenderAdd(float* destination, std::uint32_t frames) {
    if (!Enabled() || !Ready()) return;
    position_ = ring_.Read(position_, destination, frames, true);
}

void AsioChannelNode::FrameNotify(std::uint32_t startFrame) {
    if (client_ == nullptr) return;
    if (lead_ && input_) client_->OnFrameNotify(startFrame);
    // Comes after the clock call, so a node the clock has just unplaced gets its new position at
    // once.
    Ready();
}

void AsioChannelNode::Advance(std::uint32_t frames) {
    if (client_ == nullptr) return;
    if (input_) {
        if (lead_) client_->OnCaptureAdvance(frames);
        return;
    }
    // What the engine consumed becomes silence, enabled or not: a period the host does not
    // refill plays as silence instead of the ring's old contents.
    if (!Ready()) return;
    const std::uint32_t ringBytes = ring_.ringBytes();
    // Computed in 64 bits so a large frame count cannot overflow before it is capped at one whole
    // ring.
    const std::uint64_t consumed = static_cast<std::uint64_t>(frames) * ring_.bytesPerSample();
    const auto bytes = static_cast<std::uint32_t>(consumed < ringBytes ? consumed : ringBytes);
    if (bytes <= position_) {
        std::memset(begin_ + (position_ - bytes), 0, bytes);
        return;
    }
    // The consumed span wraps. With a 1024-byte ring, position 96 and 128 bytes consumed, this
    // clears bytes 0 to 95 and the tail of 32 clears 992 to 1023.
    std::memset(begin_, 0, position_);
    const std::uint32_t tail = bytes - position_;
    std::memset(begin_ + (ringBytes - tail), 0, tail);
}

}  // namespace quill::engine
