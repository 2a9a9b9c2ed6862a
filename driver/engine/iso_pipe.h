// IsoPipe: one direction of a device's isochronous stream — 32 transfer slots, each a
// reusable USB request and a data buffer, with the in-flight count, the slot lock, and the
// stopping flag, completion lock and drained event that let a stop wait for every transfer.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/status.h"
#include "platform/usb/target.h"

namespace quill::driver {

class IsoTransport;
class IsoPipe;

inline constexpr std::uint32_t kTransferSlots = 32;
// Holds the largest transfer: 80 packets (10 ms) of up to 1024 bytes; whole 4 KiB pages.
inline constexpr std::uint32_t kTransferBufferBytes = 81920;

enum class StreamDirection : std::uint8_t { Capture, Playback };

struct TransferSlot {
    usb::TransferRequest* request = nullptr;  // allocated at prepare, reused, freed at stop
    std::uint8_t* data = nullptr;             // allocated once at device start
    bool inUse = false;                       // guarded by the pipe's slot lock
    std::uint32_t frames = 0;                 // playback: frames the transfer carries
    IsoPipe* pipe = nullptr;
};

class IsoPipe {
public:
    void Initialize(StreamDirection direction, IsoTransport* owner);
    StreamDirection direction() const { return direction_; }
    IsoTransport& owner() const { return *owner_; }

    // Data buffers, zero-filled, for the device's lifetime. Frees what it got on failure.
    [[nodiscard]] kernel::NtStatus AllocateBuffers();
    void FreeBuffers();
    // One request of up to `packets` packets per slot; frees what it got on failure.
    [[nodiscard]] kernel::NtStatus AllocateRequests(usb::UsbTarget& target, std::uint32_t packets);
    void FreeRequests(usb::UsbTarget& target);

    // A free slot counted in flight, or nullptr when none is free or 32 are in flight.
    TransferSlot* TakeSlot();
    // The slot's transfer is over: free the slot; the last one out of a stopping pipe
    // signals the drained event.
    void GiveBack(TransferSlot* slot);
    std::uint32_t inFlight();

    // Before the first transfer of a start.
    void ResetForStart();
    // Sets the stopping flag under the completion lock (so no successful completion is
    // being processed once it is seen), cancels every transfer in flight and waits until
    // all have completed. PASSIVE_LEVEL.
    void StopAndDrain(usb::UsbTarget& target);
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // Held around the processing of a successful completion.
    kernel::SpinLock& completionLock() { return completionLock_; }

    // The selected alternate setting's pipe and the bytes each packet may occupy.
    usb::PipeHandle handle = nullptr;
    std::uint32_t packetStride = 0;
    std::uint32_t packetsPerTransfer = 0;

private:
    TransferSlot slots_[kTransferSlots];
    std::uint32_t inFlight_ = 0;  // guarded by slotLock_
    kernel::SpinLock slotLock_;
    std::atomic<bool> stopping_{false};
    kernel::Event drained_;  // notification, reset at each stop
    kernel::SpinLock completionLock_;
    StreamDirection direction_ = StreamDirection::Capture;
    IsoTransport* owner_ = nullptr;
};

}  // namespace quill::driver
