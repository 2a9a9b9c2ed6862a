// IsoTransport: the isochronous transfers of one device and nothing of their audio. It
// selects the streaming alternate settings, submits capture and playback transfers from
// its slots, takes every completion, sorts how a transfer ended, and hands successful
// completions and real failures to its consumer; it cancels and drains at stop. The
// consumer (the alignment machine and the audio step) decides what transfers carry and
// never touches the transport's fields.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/engine/iso_pipe.h"
#include "driver/engine/transfer_end.h"

namespace quill::driver {

struct UsbDevice;

class TransferConsumer {
public:
    // A transfer completed successfully (DISPATCH_LEVEL, the pipe's completion lock held).
    virtual void CaptureCompleted(TransferSlot& slot) = 0;
    virtual void PlaybackCompleted(TransferSlot& slot) = 0;
    // A transfer failed while its pipe was not being stopped (DISPATCH_LEVEL).
    virtual void TransferFailed(StreamDirection direction, TransferEnd end) = 0;

protected:
    ~TransferConsumer() = default;
};

class IsoTransport {
public:
    void Initialize(TransferConsumer& consumer, usb::UsbTarget* target);

    // Data buffers for the device's lifetime; STATUS_INSUFFICIENT_RESOURCES frees them all.
    [[nodiscard]] kernel::NtStatus AllocateBuffers();
    void FreeBuffers();

    // Before a start: `packets` per transfer, capture packets `captureStride` bytes apart;
    // allocates every slot's request. Fails without a USB target.
    [[nodiscard]] kernel::NtStatus Prepare(std::uint32_t packets, std::uint32_t captureStride);
    void FreeRequests();
    // Selects `alternate` on both streaming interfaces (capture first); on failure nothing
    // stays selected.
    [[nodiscard]] kernel::NtStatus Open(UsbDevice& usb, std::uint8_t alternate);
    // Cancels and drains each pipe, capture first, and returns its interface to setting 0.
    // PASSIVE_LEVEL.
    void Stop(UsbDevice& usb);

    // A capture transfer of `packets` packets (at most the prepared count); false when no
    // slot is free or the bus refused it.
    bool SubmitCapture(std::uint32_t packets);
    // A free playback slot whose data the caller fills with `frames` device frames, or
    // nullptr when none is free or the transfer would not fit (at most the prepared packets).
    TransferSlot* TakePlaybackSlot(std::uint32_t frames, std::uint32_t packets);
    // Submits the filled slot with its frames spread over `packets` packets; false (the
    // slot given back) when the bus refused it.
    bool SubmitPlayback(TransferSlot* slot, std::uint32_t frames, std::uint32_t packets);

    std::uint32_t inFlight(StreamDirection direction);
    std::uint32_t captureStride() const { return capture_.packetStride; }
    // How many transfers ended each way (TransferEnd order); any time, any thread.
    std::uint64_t ended(TransferEnd end) const {
        return ended_[static_cast<std::uint32_t>(end)].load(std::memory_order_relaxed);
    }

    // Completion routine of every transfer (DISPATCH_LEVEL).
    static void OnTransferComplete(usb::TransferRequest* request, void* context);

private:
    // Submits the slot's request with the fields every transfer sets (its packets are set by
    // the caller); false, the slot given back, when the bus refused it.
    bool Submit(IsoPipe& pipe, TransferSlot& slot, std::uint32_t bytes, std::uint32_t packets, std::uint32_t frames);
    [[nodiscard]] kernel::NtStatus SelectSetting(UsbDevice& usb, StreamDirection direction, std::uint8_t alternate);
    void ReturnToZeroBandwidth(UsbDevice& usb, StreamDirection direction);

    // Set at initialisation.
    TransferConsumer* consumer_ = nullptr;
    usb::UsbTarget* target_ = nullptr;
    // Each pipe guards its own slots (see IsoPipe); geometry and handles are written only
    // by start and stop on the engine worker, while no transfer of the pipe is in flight.
    IsoPipe capture_;
    IsoPipe playback_;
    std::atomic<std::uint64_t> ended_[kTransferEndKinds] = {};
};

}  // namespace quill::driver
