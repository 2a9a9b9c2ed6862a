// Packet arithmetic of the isochronous streams: how many device frames a microframe packet
// nominally carries, what replaces a packet the device left short, how the frames of whole
// milliseconds are counted, how a playback transfer's frames are spread over its packets,
// and the frame distances that align transfers. Pure integer arithmetic, no state beyond
// the accumulators.
#pragma once

#include <cstdint>

#include "platform/usb/transfer.h"

namespace quill::driver {

inline constexpr std::uint32_t kMicroframesPerMs = 8;
inline constexpr std::uint32_t kStreamFrameBytes = 8;  // two 24-in-32-bit samples

// Nominal frames of one microframe packet: (Rd / 1000) >> 3, 5 at 44100 Hz.
constexpr std::uint32_t NominalPacketFrames(std::uint32_t deviceRate) { return (deviceRate / 1000) >> 3; }
// A capture packet with fewer frames than this is short (a lost microframe).
constexpr std::uint32_t ShortPacketThreshold(std::uint32_t deviceRate) { return NominalPacketFrames(deviceRate) / 2; }

// Frames that stand in for a short capture packet: B = Rd - Rd/1000 frames per 8000
// microframes, as a base count plus one whenever the remainder accumulates to 8000.
class SubstituteCounter {
public:
    void Reset(std::uint32_t deviceRate) {
        const std::uint32_t perSecond = deviceRate - deviceRate / 1000;
        base_ = perSecond / 8000;
        remainder_ = perSecond % 8000;
        accumulator_ = 0;
    }
    std::uint32_t Next() {
        accumulator_ += remainder_;
        if (accumulator_ < 8000) return base_;
        accumulator_ -= 8000;
        return base_ + 1;
    }
    std::uint32_t base() const { return base_; }
    std::uint32_t remainder() const { return remainder_; }

private:
    std::uint32_t base_ = 0;
    std::uint32_t remainder_ = 0;
    std::uint32_t accumulator_ = 0;
};

// Frames of whole milliseconds at Rd: Rd/1000 per millisecond, plus one whenever an
// accumulator adding Rd mod 1000 per millisecond reaches 1000. Runs across calls.
class MillisecondFrames {
public:
    void Reset(std::uint32_t deviceRate) {
        perMs_ = deviceRate / 1000;
        remainderPerMs_ = deviceRate % 1000;
        accumulator_ = 0;
    }
    std::uint32_t Next(std::uint32_t milliseconds) {
        std::uint32_t frames = 0;
        for (std::uint32_t ms = 0; ms < milliseconds; ++ms) {
            frames += perMs_;
            accumulator_ += remainderPerMs_;
            if (accumulator_ >= 1000) {
                accumulator_ -= 1000;
                ++frames;
            }
        }
        return frames;
    }

private:
    std::uint32_t perMs_ = 0;
    std::uint32_t remainderPerMs_ = 0;
    std::uint32_t accumulator_ = 0;
};

// Frames before packet i of F frames spread over P packets: floor(F * i / P).
constexpr std::uint32_t FramesBeforePacket(std::uint32_t frames, std::uint32_t packets, std::uint32_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(frames) * i / packets);
}

// Fills the offsets and lengths of a playback transfer: packet i carries
// floor(F(i+1)/P) - floor(Fi/P) frames, so the counts differ by at most one and sum to F.
inline void DistributeFrames(std::uint32_t frames, std::uint32_t packets, usb::IsoPacket* out) {
    for (std::uint32_t i = 0; i < packets; ++i) {
        const std::uint32_t begin = FramesBeforePacket(frames, packets, i);
        const std::uint32_t end = FramesBeforePacket(frames, packets, i + 1);
        out[i].offset = begin * kStreamFrameBytes;
        out[i].length = (end - begin) * kStreamFrameBytes;
    }
}

// Frames (1 ms bus frames) from `earlier` to `later` on the 32-bit frame counter. The
// counter wraps at 2^32, so the modular difference is exact across the wrap.
constexpr std::uint32_t FrameDistance(std::uint32_t later, std::uint32_t earlier) { return later - earlier; }

// Packets of the shortened capture transfer that moves this device's transfer boundaries
// onto those of a running device (k = distance mod T_ms, in [0, T_ms)), or 0 when they
// already match. The partner's last start may be later than ours, so the distance is the
// signed 32-bit difference: the unsigned one, taken modulo a T_ms that does not divide
// 2^32 (3, 5, 10), would be off by 2^32 mod T_ms.
constexpr std::uint32_t AlignmentPackets(std::uint32_t ownStart, std::uint32_t partnerStart,
                                         std::uint32_t transferMs) {
    const auto distance = static_cast<std::int32_t>(FrameDistance(ownStart, partnerStart));
    const auto t = static_cast<std::int64_t>(transferMs);
    const auto k = static_cast<std::uint32_t>((distance % t + t) % t);
    return k == 0 ? 0 : (transferMs - k) * kMicroframesPerMs;
}

}  // namespace quill::driver
