// AsioChannelNode: one channel of a device's ASIO client as the Mixer reaches it. Each node
// owns one mono ring of the mapped stream block (64 ASIO periods of one channel) and a
// byte position in it: inputs write captured samples there, outputs read the host's samples
// and then silence what they consumed, so that a period the host did not refill plays as
// silence. The lead input node also drives the client's period clock.
//
// Locks: the node's ring and position are the Mixer's node lock's (the request path
// configures and clears nodes under it). Placement reads the client's clock under the
// hub's lock A, which the clock also holds when it unplaces the nodes; `placed_` is the one
// word both sides touch.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/engine/channel_node.h"
#include "platform/kernel/status.h"

namespace quill::engine {

class AsioClient;

class AsioChannelNode final : public ChannelNode {
public:
    // Which client, whether it is the lead (input 0) and its direction; once, at bring-up.
    void Bind(AsioClient* client, bool lead, bool input);
    // Lays the node over its ring at map time: `ringBytes` bytes of mono samples of
    // `bytesPerSample` bytes (valid bits 8 x bytesPerSample). Inputs lead the client position
    // by `startOffsetFrames`; outputs ignore it. Fails on a geometry that could reach past
    // the ring (the node is then cleared). The node is unplaced.
    [[nodiscard]] kernel::NtStatus Configure(std::uint8_t* ringBegin, std::uint32_t ringBytes, std::uint32_t bytesPerSample,
                                             std::int32_t startOffsetFrames);
    // No ring: the node reads and writes nothing.
    void Clear();
    // The next use places the node again from the client position.
    void Unplace() { placed_.store(false, std::memory_order_relaxed); }

    // ---- For the period clock (lock A held) ----
    void SetStartOffset(std::int32_t frames) {
        if (input_) startOffset_ = frames;
    }
    // Places an unplaced node: (client position + start offset) x w into the ring.
    void PlaceLocked();
    // Zeroes the whole ring.
    void ZeroRing();

    // ---- ChannelNode (under the Mixer's node lock) ----
    void DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) override;
    bool RenderSet(float* destination, std::uint32_t frames) override;
    void RenderAdd(float* destination, std::uint32_t frames) override;
    void FrameNotify(std::uint32_t startFrame) override;
    void Advance(std::uint32_t frames) override;

    bool configured() const { return begin_ != nullptr; }
    bool placed() const { return placed_.load(std::memory_order_relaxed); }
    std::uint32_t position() const { return position_; }  // bytes from the ring's begin
    const ClientChannelRing& ring() const { return ring_; }

private:
    // Places the node under lock A when it is unplaced; false without a ring or client.
    bool Ready();
    bool Enabled() const;

    AsioClient* client_ = nullptr;
    bool lead_ = false;
    bool input_ = false;
    std::uint8_t* begin_ = nullptr;
    ClientChannelRing ring_;
    std::int32_t startOffset_ = 0;  // lock A
    std::atomic<bool> placed_{false};
    std::uint32_t position_ = 0;
};

}  // namespace quill::engine
