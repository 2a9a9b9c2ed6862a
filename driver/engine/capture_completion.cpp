// A completed capture transfer drives everything: it marks the device's place on the bus,
// runs the SyncState machine until audio flows, then converts its packets for the capture
// clients, queues a playback transfer of exactly the frames it delivered (the device's
// clock sets the playback size), and queues the next capture transfer.
#include <cstring>

#include "driver/engine/iso_streaming.h"
#include "driver/engine/stream_engine.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/trace.h"

namespace quill::driver {

using namespace kernel;

std::uint32_t IsoStreaming::PacketFrames(const TransferSlot& slot, std::uint32_t i) const {
    const std::uint32_t bytes = slot.request->packets[i].actualLength;
    // A length beyond the packet's room would reach into the next packet's bytes.
    const std::uint32_t room = transport_.captureStride();
    return (bytes < room ? bytes : room) / kStreamFrameBytes;
}

std::uint32_t IsoStreaming::CapturedFrames(const TransferSlot& slot, bool substitute) {
    std::uint32_t frames = 0;
    for (std::uint32_t i = 0; i < slot.request->packetCount; ++i) {
        const std::uint32_t f = PacketFrames(slot, i);
        frames += substitute && f < shortThreshold_ ? substitute_.Next() : f;
    }
    return frames;
}

void IsoStreaming::CaptureCompleted(TransferSlot& slot) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (engine_.halted) return;
    counters_.captureCompletions.fetch_add(1, std::memory_order_relaxed);
    engine_.ClearWatchdog();
    SpinLockGuard guard(engine_.streamLock);
    const std::uint32_t startFrame = slot.request->startFrame;
    slots().SetCaptureLastStart(startFrame);
    if (!Synchronize(slot, startFrame)) return;
    if (engine_.halted) return;
    // One floating-point mode and one extended-state save for every Mixer step below.
    engine::Mixer::CompletionScope steps(*engine_.mixer);
    AudioStep(slot, startFrame);
}

void IsoStreaming::AudioStep(TransferSlot& slot, std::uint32_t startFrame) {
    engine::Mixer& mixer = *engine_.mixer;
    const std::uint32_t packets = slot.request->packetCount;
    mixer.FrameNotify(startFrame);

    // A short packet followed later by a full one is a break in the device's stream: the
    // frames in between are lost, so the stream restarts.
    for (std::uint32_t i = 0; i < packets; ++i) {
        if (PacketFrames(slot, i) < shortThreshold_) {
            shortPacket_ = true;
        } else if (shortPacket_) {
            breakSeen_ = true;
            shortPacket_ = false;
        }
    }
    if (breakSeen_) {
        counters_.breaks.fetch_add(1, std::memory_order_relaxed);
        QUILL_TRACE(Warning, Streaming, "dev%u: a break in the capture stream: the stream halts", engine_.deviceNumber);
        engine_.Halt();
        breakSeen_ = false;
    }

    // Full packets are moved together in place so that each run of them is one capture
    // step; a short packet is replaced by the substitute count of silence.
    std::uint32_t delivered = 0;
    std::uint32_t input = 0;
    std::uint8_t* run = slot.data;
    std::uint32_t runFrames = 0;
    const auto flush = [&] {
        if (runFrames == 0) return;
        delivered += mixer.CaptureStep(run, runFrames);
        input += runFrames;
        runFrames = 0;
    };
    for (std::uint32_t i = 0; i < packets; ++i) {
        const std::uint32_t f = PacketFrames(slot, i);
        if (f < shortThreshold_) {
            flush();
            const std::uint32_t substitute = substitute_.Next();
            delivered += mixer.CaptureStep(nullptr, substitute);
            input += substitute;
            counters_.substitutedPackets.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (runFrames == 0) run = slot.data;  // runs restart at the front; earlier ones are done
        std::uint8_t* source = slot.data + static_cast<std::size_t>(i) * transport_.captureStride();
        std::uint8_t* destination = run + static_cast<std::size_t>(runFrames) * kStreamFrameBytes;
        if (destination != source) std::memmove(destination, source, static_cast<std::size_t>(f) * kStreamFrameBytes);
        runFrames += f;
    }
    flush();
    counters_.captureFrames.fetch_add(input, std::memory_order_relaxed);
    counters_.clientCaptureFrames.fetch_add(delivered, std::memory_order_relaxed);

    // Playback carries exactly the frames capture delivered. Positions move by what really
    // happened: the render step's client frames, and the capture frames already delivered,
    // even when the playback transfer could not be queued.
    std::uint32_t consumed = 0;
    QueuePlayback(input, geometry_.packets, true, &consumed);
    counters_.clientRenderFrames.fetch_add(consumed, std::memory_order_relaxed);
    mixer.Advance(consumed, delivered);

    if (!engine_.halted) ResubmitCapture(geometry_.packets);
}

}  // namespace quill::driver
