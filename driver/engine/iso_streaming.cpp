// Lifecycle of the isochronous streams' audio side: create at device start, prepare, start
// with its pre-roll, stop, release at teardown; playback transfers filled and queued; the
// reactions to a failed transfer and to a completed playback transfer.
#include "driver/engine/iso_streaming.h"

#include <cstring>
#include <new>

#include "driver/core/usb_device.h"
#include "driver/engine/stream_engine.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/time.h"
#include "platform/kernel/trace.h"

namespace quill::driver {

using namespace kernel;

IsoStreaming::IsoStreaming(StreamEngine& engine) : engine_(engine) {}

NtStatus IsoStreaming::Create(StreamEngine& engine, IsoStreaming** streaming) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (streaming == nullptr || engine.usb == nullptr) return STATUS_INVALID_PARAMETER;
    *streaming = nullptr;
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(IsoStreaming), kUntagged);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* self = new (memory) IsoStreaming(engine);
    self->transport_.Initialize(*self, engine.usb->target);
    const NtStatus status = self->transport_.AllocateBuffers();
    if (!NtSuccess(status)) {
        self->~IsoStreaming();
        FreePool(memory);
        return status;
    }
    *streaming = self;
    return STATUS_SUCCESS;
}

void IsoStreaming::Release(StreamEngine& engine) {
    transport_.FreeRequests();
    transport_.FreeBuffers();
    if (engine.machinery == this) engine.machinery = nullptr;
    this->~IsoStreaming();
    FreePool(this);
}

SyncSlots IsoStreaming::slots() { return SyncSlots(engine_.format().link, engine_.deviceNumber); }

void IsoStreaming::SetState(SyncState state) {
    slots().SetCaptureState(state);
    if (state > counters_.highestState.load(std::memory_order_relaxed)) {
        counters_.highestState.store(state, std::memory_order_relaxed);
        if (state == kSyncCaptureConfirmed) counters_.confirmedTime.store(InterruptTime(), std::memory_order_relaxed);
        if (state == kSyncRunning) counters_.runningTime.store(InterruptTime(), std::memory_order_relaxed);
        QUILL_TRACE(Verbose, Streaming, "dev%u: sync state %d", engine_.deviceNumber, static_cast<int>(state));
    }
}

NtStatus IsoStreaming::PrepareStreaming() {
    if (engine_.usb->target == nullptr) return STATUS_NO_SUCH_DEVICE;
    FormatController& format = engine_.format();
    const std::uint32_t deviceRate = format.deviceRate;
    shortThreshold_ = ShortPacketThreshold(deviceRate);
    substitute_.Reset(deviceRate);
    silenceFrames_.Reset(deviceRate);
    engine_.halted = false;
    shortPacket_ = false;
    breakSeen_ = false;
    alignmentPackets_ = 0;

    SyncSlots own = slots();
    own.Reset();
    own.SetCaptureState(kSyncUnaligned);
    counters_.highestState.store(kSyncUnaligned, std::memory_order_relaxed);
    counters_.startTime.store(InterruptTime(), std::memory_order_relaxed);
    counters_.confirmedTime.store(0, std::memory_order_relaxed);
    counters_.runningTime.store(0, std::memory_order_relaxed);
    counters_.alignmentPackets.store(0, std::memory_order_relaxed);
    counters_.playbackLead.store(0, std::memory_order_relaxed);

    StreamGeometry g;
    g.transferMs = static_cast<std::uint32_t>(format.link.Command(kProfileTransferMs));
    g.transfersQueued = static_cast<std::uint32_t>(format.link.Command(kProfileTransfersQueued));
    g.packets = g.transferMs * kMicroframesPerMs;
    // Capture packets sit one maximum packet apart: the packet size the device lists for
    // the client-side rate, transactions per microframe included.
    const std::size_t slot = RateSlot(format.clientRate);
    g.captureStride = usb::BytesPerInterval(engine_.usb->streamFormats.capture.maxPacketSizes[slot]);
    geometry_ = g;
    if (g.transferMs == 0 || g.transfersQueued == 0 || g.transfersQueued > kTransferSlots) return STATUS_UNSUCCESSFUL;
    // No capture setting for this rate: nothing to capture into.
    if (g.captureStride < kStreamFrameBytes) return STATUS_NOT_SUPPORTED;
    // A capture transfer must fit its buffer. The level is driver-wide (ASIO latencies are
    // computed from it), so a device that needs more room at this level refuses to stream
    // instead of silently running at another level.
    if (static_cast<std::uint64_t>(g.packets) * g.captureStride > kTransferBufferBytes) return STATUS_BUFFER_TOO_SMALL;
    return transport_.Prepare(g.packets, g.captureStride);
}

NtStatus IsoStreaming::StartStreaming(StreamEngine&) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    NtStatus status = PrepareStreaming();
    if (!NtSuccess(status)) {
        transport_.FreeRequests();
        return status;
    }
    counters_.starts.fetch_add(1, std::memory_order_relaxed);
    UsbDevice& usb = *engine_.usb;
    status = transport_.Open(usb, usb.streamFormats.alternateForRate[RateSlot(engine_.format().clientRate)]);
    if (!NtSuccess(status)) {
        transport_.FreeRequests();
        return status;
    }
    QUILL_TRACE(Info, Streaming, "dev%u: streaming at %u Hz: %u x %u ms transfers, capture packets of %u bytes",
                engine_.deviceNumber, engine_.format().clientRate, geometry_.transfersQueued, geometry_.transferMs,
                geometry_.captureStride);
    status = PreRoll();
    if (!NtSuccess(status)) StopStreaming(engine_);
    return status;
}

NtStatus IsoStreaming::PreRoll() {
    engine_.haltedEvent.Reset();
    for (std::uint32_t i = 0; i < geometry_.transfersQueued; ++i)
        if (!transport_.SubmitCapture(geometry_.packets)) return STATUS_UNSUCCESSFUL;
    // Signalled once capture is confirmed, or when the stream halts or stops.
    WaitForSingleObject(&engine_.haltedEvent);
    if (engine_.halted) return STATUS_SUCCESS;  // the stall watchdog restarts it
    for (std::uint32_t i = 0; i < geometry_.transfersQueued; ++i) {
        std::uint32_t unused = 0;
        const std::uint32_t frames = silenceFrames_.Next(geometry_.transferMs);
        if (!QueuePlayback(frames, geometry_.packets, false, &unused)) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void IsoStreaming::StopStreaming(StreamEngine&) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    transport_.Stop(*engine_.usb);
    {
        SpinLockGuard guard(engine_.streamLock);
        slots().Reset();
        // The stream broke off: an ASIO client that waited or ran rejoins once it runs again.
        if (engine_.asio != nullptr) engine_.asio->StreamInterrupted();
    }
    engine_.haltedEvent.Set();  // releases a waiting pre-roll
    transport_.FreeRequests();
    QUILL_TRACE(Info, Streaming, "dev%u: streaming stopped", engine_.deviceNumber);
    engine_.halted = false;
    shortPacket_ = false;
    breakSeen_ = false;
}

bool IsoStreaming::QueuePlayback(std::uint32_t frames, std::uint32_t packets, bool render, std::uint32_t* consumed) {
    *consumed = 0;
    if (frames == 0) return true;
    TransferSlot* slot = transport_.TakePlaybackSlot(frames, packets);
    if (slot == nullptr) return false;
    if (render && engine_.mixer != nullptr)
        *consumed = engine_.mixer->RenderStep(frames, slot->data);
    else
        std::memset(slot->data, 0, static_cast<std::size_t>(frames) * kStreamFrameBytes);
    if (!transport_.SubmitPlayback(slot, frames, packets)) return false;
    counters_.playbackFrames.fetch_add(frames, std::memory_order_relaxed);
    return true;
}

bool IsoStreaming::ResubmitCapture(std::uint32_t packets) {
    if (transport_.SubmitCapture(packets)) return true;
    QUILL_TRACE(Error, Streaming, "dev%u: a capture transfer was refused: the stream halts", engine_.deviceNumber);
    engine_.Halt();
    return false;
}

void IsoStreaming::TransferFailed(StreamDirection direction, TransferEnd end) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    QUILL_TRACE(Error, Streaming, "dev%u: %s transfer %s: the stream halts", engine_.deviceNumber,
                direction == StreamDirection::Capture ? "capture" : "playback", TransferEndName(end));
    // Every kind halts: the watchdog's restart selects the streaming settings afresh, which
    // also clears a stalled endpoint; a device that is gone is torn down before then.
    if (engine_.asio != nullptr) {
        // Between two completions' steps, never inside one: the step's ring use and its
        // clock advance stay one decision.
        SpinLockGuard guard(engine_.streamLock);
        engine_.asio->StreamInterrupted();
    }
    engine_.Halt();
}

void IsoStreaming::PlaybackCompleted(TransferSlot& slot) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (engine_.halted) return;
    counters_.playbackCompletions.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t start = slot.request->startFrame;
    SpinLockGuard guard(engine_.streamLock);
    SyncSlots own = slots();
    if (!own.PlaybackActive()) {
        own.MarkPlaybackActive();
        own.SetPlaybackFirstStart(start);
    }
    own.SetPlaybackLastStart(start);
}

}  // namespace quill::driver
