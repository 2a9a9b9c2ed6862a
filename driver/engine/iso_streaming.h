// IsoStreaming: the audio side of one device's isochronous streams. The device is the
// clock: every completed capture transfer feeds the Mixer and queues a playback transfer of
// exactly the frames it delivered. At start, capture transfers are aligned to those of
// another device that is already running, and playback transfers to capture (SyncState 0 to
// 6, kept in the driver-wide sync slots). A failed transfer or a break in the capture
// stream halts the stream; the engine's stall watchdog restarts it. Its IsoTransport moves
// the transfers and sorts how they end; this side decides what they carry.
//
// Start and stop run on the engine worker (PASSIVE_LEVEL); completions run at
// DISPATCH_LEVEL, never allocate and take only spin locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/engine/engine_links.h"
#include "driver/engine/iso_transport.h"
#include "driver/engine/packet_arithmetic.h"
#include "driver/engine/sync_slots.h"

namespace quill::driver {

struct StreamEngine;

// What the streams did since the device started; read by diagnostics at any time.
struct StreamCounters {
    std::atomic<std::uint64_t> starts{0};
    std::atomic<std::uint64_t> captureCompletions{0};
    std::atomic<std::uint64_t> playbackCompletions{0};
    std::atomic<std::uint64_t> breaks{0};
    std::atomic<std::uint64_t> substitutedPackets{0};
    std::atomic<std::uint64_t> captureFrames{0};   // device frames handed to the capture step
    std::atomic<std::uint64_t> playbackFrames{0};  // device frames queued for playback
    std::atomic<std::uint64_t> clientCaptureFrames{0};
    std::atomic<std::uint64_t> clientRenderFrames{0};
    std::atomic<std::int32_t> highestState{-1};    // since the last start
    std::atomic<std::uint32_t> alignmentPackets{0}; // shortened capture transfer of the last start
    std::atomic<std::uint32_t> playbackLead{0};     // playback first start - capture first start
    std::atomic<std::uint64_t> startTime{0};        // interrupt time of the last start
    std::atomic<std::uint64_t> confirmedTime{0};    // ... when capture was confirmed (state 3)
    std::atomic<std::uint64_t> runningTime{0};      // ... when audio started (state 6)
};

// The transfer geometry of the current (or last) start.
struct StreamGeometry {
    std::uint32_t transferMs = 0;       // T_ms
    std::uint32_t transfersQueued = 0;  // T_n
    std::uint32_t packets = 0;          // P = 8 T_ms
    std::uint32_t captureStride = 0;    // bytes per capture packet
};

class IsoStreaming final : public StreamingMachinery, private TransferConsumer {
public:
    // Allocates the machinery and its 64 data buffers for the engine's device (at device
    // start); STATUS_INSUFFICIENT_RESOURCES leaves nothing allocated.
    [[nodiscard]] static kernel::NtStatus Create(StreamEngine& engine, IsoStreaming** streaming);

    [[nodiscard]] kernel::NtStatus StartStreaming(StreamEngine& engine) override;
    void StopStreaming(StreamEngine& engine) override;
    // Frees the buffers and the machinery itself and unhooks it from the engine.
    void Release(StreamEngine& engine) override;

    const StreamCounters& counters() const { return counters_; }
    const IsoTransport& transport() const { return transport_; }
    StreamGeometry geometry() const { return geometry_; }
    // Slots in flight (for tests of the stop path).
    std::uint32_t inFlight(StreamDirection direction) { return transport_.inFlight(direction); }

private:
    explicit IsoStreaming(StreamEngine& engine);
    ~IsoStreaming() = default;

    // What the transport hands over (capture_completion.cpp, iso_streaming.cpp).
    void CaptureCompleted(TransferSlot& slot) override;
    void PlaybackCompleted(TransferSlot& slot) override;
    void TransferFailed(StreamDirection direction, TransferEnd end) override;

    [[nodiscard]] kernel::NtStatus PrepareStreaming();
    [[nodiscard]] kernel::NtStatus PreRoll();
    // Renders (or writes silence for) `frames` frames into a playback transfer of `packets`
    // packets and queues it; *consumed receives the client frames the render step used.
    // Nothing to play is not a failure.
    bool QueuePlayback(std::uint32_t frames, std::uint32_t packets, bool render, std::uint32_t* consumed);
    // Submits the next capture transfer of a running chain. A refusal (the device is going
    // away) leaves no capture in flight, so nothing would complete again: the stream halts,
    // which releases a waiting pre-roll and leaves the restart to the watchdog.
    bool ResubmitCapture(std::uint32_t packets);

    // The SyncState machine before audio flows (sync_alignment.cpp); false when this
    // completion's work is done, true to go on with the audio step.
    bool Synchronize(TransferSlot& slot, std::uint32_t startFrame);
    bool AlignPlayback(TransferSlot& slot);
    void AudioStep(TransferSlot& slot, std::uint32_t startFrame);

    // Frames of packet i of a completed capture transfer, never more than its stride holds.
    std::uint32_t PacketFrames(const TransferSlot& slot, std::uint32_t i) const;
    // The frames a capture transfer stands for, short packets counted as substitutes.
    std::uint32_t CapturedFrames(const TransferSlot& slot, bool substitute);
    void SetState(SyncState state);
    SyncSlots slots();

    StreamEngine& engine_;  // owns this machinery and outlives it
    IsoTransport transport_;

    // Set by start on the engine worker before the first transfer is submitted; read by
    // completions.
    std::uint32_t shortThreshold_ = 0;
    StreamGeometry geometry_;

    // Completion state, under the engine's stream lock (reset by start and stop while no
    // transfer is in flight).
    SubstituteCounter substitute_;
    bool shortPacket_ = false;
    bool breakSeen_ = false;
    std::uint32_t alignmentPackets_ = 0;

    // The pre-roll's silence, on the engine worker only.
    MillisecondFrames silenceFrames_;

    StreamCounters counters_;  // atomics, any thread
};

}  // namespace quill::driver
