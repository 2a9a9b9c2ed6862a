// Lifecycle and submissions of the isochronous streams: create at device start, prepare,
// start with its pre-roll, stop with cancellation and drain, release at teardown.
#include "driver/engine/iso_streaming.h"

#include <cstring>
#include <new>

#include "driver/core/usb_configuration.h"
#include "driver/engine/stream_engine.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/time.h"

namespace quill::driver {

using namespace kernel;

IsoStreaming::IsoStreaming(StreamEngine& engine) : engine_(engine) {
    capture_.Initialize(StreamDirection::Capture, this);
    playback_.Initialize(StreamDirection::Playback, this);
}

NtStatus IsoStreaming::Create(StreamEngine& engine, IsoStreaming** streaming) {
    if (streaming == nullptr || engine.usb == nullptr) return STATUS_INVALID_PARAMETER;
    *streaming = nullptr;
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(IsoStreaming), kUntagged);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* self = new (memory) IsoStreaming(engine);
    self->target_ = engine.usb->target;
    NtStatus status = self->capture_.AllocateBuffers();
    if (NtSuccess(status)) status = self->playback_.AllocateBuffers();
    if (!NtSuccess(status)) {
        self->capture_.FreeBuffers();
        self->~IsoStreaming();
        FreePool(memory);
        return status;
    }
    *streaming = self;
    return STATUS_SUCCESS;
}

void IsoStreaming::Release(StreamEngine& engine) {
    FreeRequests();
    capture_.FreeBuffers();
    playback_.FreeBuffers();
    if (engine.machinery == this) engine.machinery = nullptr;
    this->~IsoStreaming();
    FreePool(this);
}

std::int64_t IsoStreaming::Profile(std::int32_t code, std::int64_t b) {
    return engine_.format().link.Command(code, engine_.deviceNumber, b);
}

void IsoStreaming::SetState(std::int32_t state) {
    Profile(kProfileSetCaptureState, state);
    if (state > counters_.highestState.load(std::memory_order_relaxed)) {
        counters_.highestState.store(state, std::memory_order_relaxed);
        if (state == kSyncCaptureConfirmed) counters_.confirmedTime.store(InterruptTime(), std::memory_order_relaxed);
        if (state == kSyncRunning) counters_.runningTime.store(InterruptTime(), std::memory_order_relaxed);
    }
}

std::uint32_t IsoStreaming::inFlight(StreamDirection direction) {
    return direction == StreamDirection::Capture ? capture_.inFlight() : playback_.inFlight();
}

void IsoStreaming::FreeRequests() {
    if (target_ == nullptr) return;
    capture_.FreeRequests(*target_);
    playback_.FreeRequests(*target_);
    requestsAllocated_ = false;
}

NtStatus IsoStreaming::PrepareStreaming() {
    if (target_ == nullptr) return STATUS_NO_SUCH_DEVICE;
    FormatController& format = engine_.format();
    const std::uint32_t deviceRate = format.deviceRate;
    nominalFrames_ = NominalPacketFrames(deviceRate);
    shortThreshold_ = ShortPacketThreshold(deviceRate);
    substitute_.Reset(deviceRate);
    silenceFrames_.Reset(deviceRate);
    engine_.halted = false;
    shortPacket_ = false;
    breakSeen_ = false;
    alignmentPackets_ = 0;

    Profile(kProfileResetSlots);
    Profile(kProfileSetCaptureState, kSyncUnaligned);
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

    capture_.packetStride = g.captureStride;
    capture_.packetsPerTransfer = g.packets;
    playback_.packetStride = 0;
    playback_.packetsPerTransfer = g.packets;
    capture_.ResetForStart();
    playback_.ResetForStart();
    NtStatus status = capture_.AllocateRequests(*target_, g.packets);
    if (NtSuccess(status)) status = playback_.AllocateRequests(*target_, g.packets);
    if (!NtSuccess(status)) {
        FreeRequests();
        return status;
    }
    requestsAllocated_ = true;
    return STATUS_SUCCESS;
}

NtStatus IsoStreaming::SelectStreamingSetting(std::uint8_t interfaceNumber, IsoPipe& pipe, bool capture) {
    UsbDevice& usb = *engine_.usb;
    const std::uint8_t alternate = usb.streamFormats.alternateForRate[RateSlot(engine_.format().clientRate)];
    PipeRecord& record = capture ? usb.capturePipe : usb.playbackPipe;
    NtStatus status = SelectAlternateSetting(usb, interfaceNumber, alternate);
    if (NtSuccess(status)) status = SetUpPipeRecord(usb, record, interfaceNumber, alternate);
    if (!NtSuccess(status)) return status;
    if (record.handle == nullptr || record.type != usb::PipeType::Isochronous) return STATUS_NOT_SUPPORTED;
    pipe.handle = record.handle;
    return STATUS_SUCCESS;
}

void IsoStreaming::ReturnToZeroBandwidth(std::uint8_t interfaceNumber, bool capture) {
    UsbDevice& usb = *engine_.usb;
    // A device that is gone refuses; its pipes are closed either way.
    if (NtSuccess(SelectAlternateSetting(usb, interfaceNumber, 0)))
        SetUpPipeRecord(usb, capture ? usb.capturePipe : usb.playbackPipe, interfaceNumber, 0);
    (capture ? capture_ : playback_).handle = nullptr;
}

NtStatus IsoStreaming::StartStreaming(StreamEngine&) {
    NtStatus status = PrepareStreaming();
    if (!NtSuccess(status)) {
        FreeRequests();
        return status;
    }
    counters_.starts.fetch_add(1, std::memory_order_relaxed);
    status = SelectStreamingSetting(kCaptureInterface, capture_, true);
    if (!NtSuccess(status)) {
        FreeRequests();
        return status;
    }
    status = SelectStreamingSetting(kPlaybackInterface, playback_, false);
    if (!NtSuccess(status)) {
        ReturnToZeroBandwidth(kCaptureInterface, true);
        FreeRequests();
        return status;
    }
    status = PreRoll();
    if (!NtSuccess(status)) StopStreaming(engine_);
    return status;
}

NtStatus IsoStreaming::PreRoll() {
    engine_.haltedEvent.Reset();
    for (std::uint32_t i = 0; i < geometry_.transfersQueued; ++i)
        if (!SubmitCapture(geometry_.packets)) return STATUS_UNSUCCESSFUL;
    // Signalled once capture is confirmed, or when the stream halts or stops.
    WaitForSingleObject(&engine_.haltedEvent);
    if (engine_.halted) return STATUS_SUCCESS;  // the stall watchdog restarts it
    for (std::uint32_t i = 0; i < geometry_.transfersQueued; ++i) {
        std::uint32_t unused = 0;
        const std::uint32_t frames = silenceFrames_.Next(geometry_.transferMs);
        if (!SubmitPlayback(frames, geometry_.packets, false, &unused)) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void IsoStreaming::StopStreaming(StreamEngine&) {
    if (target_ != nullptr) {
        capture_.StopAndDrain(*target_);
        ReturnToZeroBandwidth(kCaptureInterface, true);
        playback_.StopAndDrain(*target_);
        ReturnToZeroBandwidth(kPlaybackInterface, false);
    }
    {
        SpinLockGuard guard(engine_.streamLock);
        Profile(kProfileResetSlots);
    }
    engine_.haltedEvent.Set();  // releases a waiting pre-roll
    FreeRequests();
    engine_.halted = false;
    shortPacket_ = false;
    breakSeen_ = false;
}

bool IsoStreaming::SubmitCapture(std::uint32_t packets) {
    if (packets == 0 || packets > capture_.packetsPerTransfer) return false;
    TransferSlot* slot = capture_.TakeSlot();
    if (slot == nullptr) return false;
    usb::TransferRequest& r = *slot->request;
    const std::uint32_t stride = capture_.packetStride;
    r.pipe = capture_.handle;
    r.buffer = slot->data;
    r.bufferLength = packets * stride;
    r.packetCount = packets;
    r.completion = &IsoStreaming::OnTransferComplete;
    r.context = slot;
    for (std::uint32_t i = 0; i < packets; ++i) {
        r.packets[i].offset = i * stride;
        r.packets[i].length = 0;
        r.packets[i].actualLength = 0;
        r.packets[i].status = usb::USBD_STATUS_NOT_ACCESSED;
    }
    std::memset(slot->data, 0, r.bufferLength);
    slot->frames = 0;
    if (target_->SubmitIsochronous(&r) == STATUS_PENDING) return true;
    capture_.GiveBack(slot);
    return false;
}

bool IsoStreaming::SubmitPlayback(std::uint32_t frames, std::uint32_t packets, bool render, std::uint32_t* consumed) {
    *consumed = 0;
    if (frames == 0) return true;  // nothing to play is not a failure
    if (packets == 0 || packets > playback_.packetsPerTransfer ||
        static_cast<std::uint64_t>(frames) * kStreamFrameBytes > kTransferBufferBytes)
        return false;
    TransferSlot* slot = playback_.TakeSlot();
    if (slot == nullptr) return false;
    usb::TransferRequest& r = *slot->request;
    r.pipe = playback_.handle;
    r.buffer = slot->data;
    r.bufferLength = frames * kStreamFrameBytes;
    r.packetCount = packets;
    r.completion = &IsoStreaming::OnTransferComplete;
    r.context = slot;
    if (render && engine_.mixer != nullptr)
        *consumed = engine_.mixer->RenderStep(frames, slot->data);
    else
        std::memset(slot->data, 0, r.bufferLength);
    DistributeFrames(frames, packets, r.packets);
    slot->frames = frames;
    if (target_->SubmitIsochronous(&r) == STATUS_PENDING) {
        counters_.playbackFrames.fetch_add(frames, std::memory_order_relaxed);
        return true;
    }
    playback_.GiveBack(slot);
    return false;
}

void IsoStreaming::OnTransferComplete(usb::TransferRequest* request, void* context) {
    auto* slot = static_cast<TransferSlot*>(context);
    IsoPipe& pipe = *slot->pipe;
    IsoStreaming& self = pipe.owner();
    const bool failed = static_cast<std::int32_t>(request->usbdStatus) < 0 || request->status != STATUS_SUCCESS;
    if (failed) {
        self.counters_.failedTransfers.fetch_add(1, std::memory_order_relaxed);
        if (self.engine_.asio != nullptr) self.engine_.asio->StreamingFailed();
    } else {
        pipe.completionLock().AcquireAtDpcLevel();
    }
    if (!pipe.stopping()) {
        if (pipe.direction() == StreamDirection::Capture)
            self.CompleteCapture(*slot, failed);
        else
            self.CompletePlayback(*slot, failed);
    }
    pipe.GiveBack(slot);
    if (!failed) pipe.completionLock().ReleaseFromDpcLevel();
}

void IsoStreaming::CompletePlayback(TransferSlot& slot, bool failed) {
    if (failed) engine_.Halt();
    if (engine_.halted) return;
    counters_.playbackCompletions.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t start = slot.request->startFrame;
    SpinLockGuard guard(engine_.streamLock);
    if (Profile(kProfilePlaybackActive) != 0) {
        Profile(kProfileSetPlaybackLastStart, start);
    } else {
        Profile(kProfileMarkPlaybackActive);
        Profile(kProfileSetPlaybackFirstStart, start);
        Profile(kProfileSetPlaybackLastStart, start);
    }
}

}  // namespace quill::driver
