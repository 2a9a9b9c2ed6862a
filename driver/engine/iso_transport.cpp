/*
 * Moves isochronous transfers between the slots of two pipes and the bus. Prepare sets the
 * geometry and allocates the requests, Open then selects the interfaces and stores the pipe
 * handles that Submit copies into each request, and Stop drains the pipes and drops the handles.
 * Each submission takes a slot from its pipe. The slot returns through GiveBack, at once when the
 * bus refuses the transfer, otherwise at the end of OnTransferComplete, after the ending has been
 * counted and the consumer told.
 */
#include "driver/engine/iso_transport.h"

#include <cstring>

#include "driver/core/stream_formats.h"
#include "driver/core/usb_configuration.h"
#include "driver/core/usb_device.h"
#include "driver/engine/packet_arithmetic.h"
#include "platform/kernel/contracts.h"

namespace quill::driver {

using namespace kernel;

// Each pipe gets this transport as its owner, which is how the static completion routine gets from
// a slot back to the consumer.
void IsoTransport::Initialize(TransferConsumer& consumer, usb::UsbTarget* target) {
    consumer_ = &consumer;
    target_ = target;
    capture_.Initialize(StreamDirection::Capture, this);
    playback_.Initialize(StreamDirection::Playback, this);
}

NtStatus IsoTransport::AllocateBuffers() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    NtStatus status = capture_.AllocateBuffers();
    if (NtSuccess(status)) status = playback_.AllocateBuffers();
    if (!NtSuccess(status)) capture_.FreeBuffers();
    return status;
}

void IsoTransport::FreeBuffers() {
    capture_.FreeBuffers();
    playback_.FreeBuffers();
}

NtStatus IsoTransport::Prepare(std::uint32_t packets, std::uint32_t captureStride) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (target_ == nullptr) return STATUS_NO_SUCH_DEVICE;
    capture_.packetStride = captureStride;
    capture_.packetsPerTransfer = packets;
    // Playback has no fixed stride: SubmitPlayback lays out its packets for each transfer from the
    // frame count.
    playback_.packetStride = 0;
    playback_.packetsPerTransfer = packets;
    capture_.ResetForStart();
    playback_.ResetForStart();
    NtStatus status = capture_.AllocateRequests(*target_, packets);
    if (NtSuccess(status)) status = playback_.AllocateRequests(*target_, packets);
    if (!NtSuccess(status)) FreeRequests();
    return status;
}

void IsoTransport::FreeRequests() {
    // Prepare refuses to run without a target, so there are no requests to free here.
    if (target_ == nullptr) return;
    capture_.FreeRequests(*target_);
    playback_.FreeRequests(*target_);
}

NtStatus IsoTransport::SelectSetting(UsbDevice& usb, StreamDirection direction, std::uint8_t alternate) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    const bool capture = direction == StreamDirection::Capture;
    const std::uint8_t interfaceNumber = capture ? kCaptureInterface : kPlaybackInterface;
    PipeRecord& record = capture ? usb.capturePipe : usb.playbackPipe;
    NtStatus status = SelectAlternateSetting(usb, interfaceNumber, alternate);
    if (NtSuccess(status)) status = SetUpPipeRecord(usb, record, interfaceNumber, alternate);
    if (!NtSuccess(status)) return status;
    if (record.handle == nullptr || record.type != usb::PipeType::Isochronous) return STATUS_NOT_SUPPORTED;
    (capture ? capture_ : playback_).handle = record.handle;
    return STATUS_SUCCESS;
}

void IsoTransport::ReturnToZeroBandwidth(UsbDevice& usb, StreamDirection direction) {
    const bool capture = direction == StreamDirection::Capture;
    const std::uint8_t interfaceNumber = capture ? kCaptureInterface : kPlaybackInterface;
    // A device that is gone refuses; its pipes are closed either way.
    if (NtSuccess(SelectAlternateSetting(usb, interfaceNumber, 0)))
        (void)SetUpPipeRecord(usb, capture ? usb.capturePipe : usb.playbackPipe, interfaceNumber, 0);  // just selected
    (capture ? capture_ : playback_).handle = nullptr;
}

NtStatus IsoTransport::Open(UsbDevice& usb, std::uint8_t alternate) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    NtStatus status = SelectSetting(usb, StreamDirection::Capture, alternate);
    if (!NtSuccess(status)) return status;
    status = SelectSetting(usb, StreamDirection::Playback, alternate);
    // Capture was already selected, so it goes back to setting 0, while the caller still gets the
    // playback error.
    if (!NtSuccess(status)) ReturnToZeroBandwidth(usb, StreamDirection::Capture);
    return status;
}

void IsoTransport::Stop(UsbDevice& usb) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (target_ == nullptr) return;
    // Capture goes first because its completions are what queue playback: once it is drained, none
    // is left to add transfers to the pipe drained next. Each interface leaves its setting only
    // after its own pipe is drained.
    capture_.StopAndDrain(*target_);
    ReturnToZeroBandwidth(usb, StreamDirection::Capture);
    playback_.StopAndDrain(*target_);
    ReturnToZeroBandwidth(usb, StreamDirection::Playback);
}

std::uint32_t IsoTransport::inFlight(StreamDirection direction) {
    return direction == StreamDirection::Capture ? capture_.inFlight() : playback_.inFlight();
}

bool IsoTransport::SubmitCapture(std::uint32_t packets) {
    if (packets == 0 || packets > capture_.packetsPerTransfer) return false;
    TransferSlot* slot = capture_.TakeSlot();
    if (slot == nullptr) return false;
    const std::uint32_t stride = capture_.packetStride;
    usb::TransferRequest& r = *slot->request;
    for (std::uint32_t i = 0; i < packets; ++i) {
        // With 8 packets and a stride of 100 bytes the offsets run from 0 to 700 and the transfer
        // asks for 800 bytes. Length and status are reset so that a packet the bus skips does not
        // show the result of the slot's previous use.
        r.packets[i].offset = i * stride;
        r.packets[i].length = 0;
        r.packets[i].actualLength = 0;
        r.packets[i].status = usb::USBD_STATUS_NOT_ACCESSED;
    }
    // Clears audio left from the slot's previous use, so bytes that a short packet does not fill
    // read as zero.
    std::memset(slot->data, 0, static_cast<std::size_t>(packets) * stride);
    return Submit(capture_, *slot, packets * stride, packets, 0);
}

TransferSlot* IsoTransport::TakePlaybackSlot(std::uint32_t frames, std::uint32_t packets) {
    // The product is taken in 64 bits so that a huge frame count cannot wrap and pass the size
    // check. SubmitPlayback multiplies in 32 bits and relies on getting the same frame count that
    // was checked here.
    if (frames == 0 || packets == 0 || packets > playback_.packetsPerTransfer ||
        static_cast<std::uint64_t>(frames) * kStreamFrameBytes > kTransferBufferBytes)
        return nullptr;
    return playback_.TakeSlot();
}

bool IsoTransport::SubmitPlayback(TransferSlot* slot, std::uint32_t frames, std::uint32_t packets) {
    DistributeFrames(frames, packets, slot->request->packets);
    return Submit(playback_, *slot, frames * kStreamFrameBytes, packets, frames);
}

bool IsoTransport::Submit(IsoPipe& pipe, TransferSlot& slot, std::uint32_t bytes, std::uint32_t packets,
                          std::uint32_t frames) {
    usb::TransferRequest& r = *slot.request;
    r.pipe = pipe.handle;
    r.buffer = slot.data;
    r.bufferLength = bytes;
    r.packetCount = packets;
    r.completion = &IsoTransport::OnTransferComplete;
    r.context = &slot;
    slot.frames = frames;
    // Everything the completion reads is set before this call, because the transfer may complete
    // on another processor before it returns. Any status but STATUS_PENDING counts as a refusal.
    if (target_->SubmitIsochronous(&r) == STATUS_PENDING) return true;
    pipe.GiveBack(&slot);
    return false;
}

void IsoTransport::OnTransferComplete(usb::TransferRequest* request, void* context) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    auto* slot = static_cast<TransferSlot*>(context);
    IsoPipe& pipe = *slot->pipe;
    IsoTransport& self = pipe.owner();
    const bool stopping = pipe.stopping();
    const TransferEnd end = ClassifyTransfer(*request, stopping);
    self.ended_[static_cast<std::uint32_t>(end)].fetch_add(1, std::memory_order_relaxed);
    if (end != TransferEnd::Completed) {
        // Whatever ends while our stop drains the pipe is part of the stop.
        if (!stopping) self.consumer_->TransferFailed(pipe.direction(), end);
        pipe.GiveBack(slot);
        return;
    }
    // Held until the slot is back, so that a stop that has set the stopping flag knows no
    // completion of this pipe is being processed.
    pipe.completionLock().AcquireAtDpcLevel();
    // Read again under the lock: a stop may have set the flag since the first read, and then the
    // slot goes back without the consumer seeing it, so no further transfer is queued from here.
    if (!pipe.stopping()) {
        if (pipe.direction() == StreamDirection::Capture)
            self.consumer_->CaptureCompleted(*slot);
        else
            self.consumer_->PlaybackCompleted(*slot);
    }
    pipe.GiveBack(slot);
    pipe.completionLock().ReleaseFromDpcLevel();
}

}  // namespace quill::driver
