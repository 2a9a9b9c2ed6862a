// ChannelNode: one channel of one client as the Mixer reaches it, and the client ring that
// a node reads and writes in the client's own sample format.
#pragma once

#include <cstdint>

#include "driver/engine/sample_format.h"
#include "platform/kernel/status.h"

namespace quill::engine {

// One channel inside a client's ring of interleaved frames. The channel's samples lie
// at [base + channel x bytesPerSample, base + ringBytes + channel x bytesPerSample), one
// frame apart; positions are byte offsets from the channel's first sample, always a whole
// number of frames, and a position that reaches the end wraps to 0.
class ClientChannelRing {
public:
    // Fails with STATUS_INVALID_PARAMETER when the geometry would let a sample reach past
    // the ring: no ring, an empty ring, a ring that is not a whole number of frames, or a
    // channel whose sample does not fit in the frame.
    [[nodiscard]] kernel::NtStatus Configure(std::uint8_t* ringBase, std::uint32_t ringBytes, std::uint32_t frameBytes,
                                             std::uint32_t channel, std::uint32_t bytesPerSample, std::uint32_t validBits);

    bool configured() const { return base_ != nullptr; }
    ClientCodec codec() const { return codec_; }
    std::uint32_t frameBytes() const { return frameBytes_; }
    std::uint32_t ringBytes() const { return ringBytes_; }
    std::uint32_t channel() const { return channel_; }
    std::uint32_t bytesPerSample() const { return bytesPerSample_; }
    std::uint32_t validBits() const { return validBits_; }

    // Byte offset one frame after `position`, wrapped.
    std::uint32_t Next(std::uint32_t position) const {
        position += frameBytes_;
        return position >= ringBytes_ ? 0 : position;
    }
    // Any byte offset brought into the ring, on a frame boundary so that no sample can
    // straddle the ring's end.
    std::uint32_t Wrap(std::uint64_t position) const {
        const auto inRing = static_cast<std::uint32_t>(position % ringBytes_);
        return inRing - inRing % frameBytes_;
    }

    // Reads `frames` samples from `position` into `destination` (adding when `add`);
    // returns the position after the last sample read. Reads and writes run straight to
    // the ring's end and on from its start, converting with the runs chosen at Configure.
    std::uint32_t Read(std::uint32_t position, float* destination, std::uint32_t frames, bool add) const;
    // Writes `frames` samples taken every `strideBytes` bytes from `source`; returns the
    // position after the last sample written.
    std::uint32_t Write(std::uint32_t position, const float* source, std::uint32_t frames,
                        std::uint32_t strideBytes) const;

private:
    std::uint8_t* base_ = nullptr;  // the channel's first sample
    std::uint32_t ringBytes_ = 0;
    std::uint32_t frameBytes_ = 0;
    std::uint32_t channel_ = 0;
    std::uint32_t bytesPerSample_ = 0;
    std::uint32_t validBits_ = 0;
    ClientCodec codec_ = ClientCodec::None;
    const ClientRunConverters* runs_ = nullptr;

    // `position` on the frame grid inside the ring (it already is, unless a caller broke
    // the contract; a sample must never straddle the ring's end).
    std::uint32_t OnGrid(std::uint32_t position) const {
        return position < ringBytes_ && position % frameBytes_ == 0 ? position : Wrap(position);
    }
};

// The engine calls these five operations on every node of its lists; each client kind
// (kernel wave stream, ASIO client) implements them over its own ring and state.
class ChannelNode {
public:
    // A capture step produced `frames` samples for this channel, one every `strideBytes`.
    virtual void DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) = 0;
    // Writes `frames` samples into `destination`; false when the node had nothing to give
    // (and then wrote nothing).
    virtual bool RenderSet(float* destination, std::uint32_t frames) = 0;
    // Adds `frames` samples into `destination`.
    virtual void RenderAdd(float* destination, std::uint32_t frames) = 0;
    // A capture transfer that started at USB frame `startFrame` completed.
    virtual void FrameNotify(std::uint32_t startFrame) = 0;
    // The engine consumed (render) or produced (capture) `frames` frames for the client.
    virtual void Advance(std::uint32_t frames) = 0;

    // The Mixer's list link; only the Mixer touches it, under its lock.
    ChannelNode* next = nullptr;

protected:
    ChannelNode() = default;
    ~ChannelNode() = default;
    ChannelNode(const ChannelNode&) = delete;
    ChannelNode& operator=(const ChannelNode&) = delete;
};

}  // namespace quill::engine
