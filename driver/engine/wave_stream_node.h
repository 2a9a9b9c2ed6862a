// The channel nodes of a kernel wave stream. The stream object (the wave port's) owns a
// WaveStreamLink with the state its two nodes share and implements the port notification.
// Once linked, the nodes run only under the Mixer's lock (Mixer::nodeLock()), which also
// guards that shared state: the port side takes it to switch the stream and read the
// position. Before the nodes are linked, Link's hold of the lock publishes their set-up.
#pragma once

#include <cstdint>

#include "driver/engine/channel_node.h"

namespace quill::engine {

class WaveStreamLink {
public:
    // Tells the port that the stream's position moved (the port's Notify with the
    // stream's service group). Called at dispatch level from a capture completion.
    virtual void NotifyPort() = 0;

    bool capture = false;  // set before the nodes are first linked, then never changed
    bool running = false;  // Mixer lock
    // Capture: deliveries the lead node drops at start-up before any sample is written.
    std::uint32_t skipCount = 0;  // Mixer lock
    // Capture: frames delivered since the last frame notification.
    std::uint32_t pendingFrames = 0;  // Mixer lock
    // Byte offset of the stream in its ring, a whole number of frames.
    std::uint32_t position = 0;  // Mixer lock

protected:
    WaveStreamLink() = default;
    ~WaveStreamLink() = default;
    WaveStreamLink(const WaveStreamLink&) = delete;
    WaveStreamLink& operator=(const WaveStreamLink&) = delete;
};

class WaveStreamNode final : public ChannelNode {
public:
    // `lead` marks the node of the stream's first channel, which keeps the shared counts
    // and moves the position. Fails on a ring geometry that could reach outside the ring.
    [[nodiscard]] kernel::NtStatus Configure(WaveStreamLink* stream, bool lead, std::uint8_t* ringBase, std::uint32_t ringBytes,
                                             std::uint32_t frameBytes, std::uint32_t channel, std::uint32_t bytesPerSample,
                                             std::uint32_t validBits);

    void DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) override;
    bool RenderSet(float* destination, std::uint32_t frames) override;
    void RenderAdd(float* destination, std::uint32_t frames) override;
    void FrameNotify(std::uint32_t startFrame) override;
    void Advance(std::uint32_t frames) override;

    std::uint32_t workingPosition() const { return working_; }
    const ClientChannelRing& ring() const { return ring_; }

private:
    // Set up by Configure; while linked, only under the Mixer lock.
    WaveStreamLink* stream_ = nullptr;
    bool lead_ = false;
    ClientChannelRing ring_;
    std::uint32_t working_ = 0;  // where the next captured sample goes
};

}  // namespace quill::engine
