/*
 * Queues the output streams' events in one shared ring and sends them in bulk transfers, one at a
 * time. Write fills the ring and starts a transfer when the pipe is running and idle; from there
 * each completion sends what has gathered meanwhile. The run state decides whether a write's
 * events are discarded, kept or sent, and RestartQueue sets off the kept ones. Ring, run state and
 * stream mask are all guarded by the pipe lock.
 */
#include "driver/engine/midi/midi_out_pipe.h"

#include <algorithm>
#include <new>

#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"

namespace quill::engine {

using namespace kernel;

NtStatus MidiOutPipe::Initialize(usb::UsbTarget* target, usb::PipeHandle pipe,
                                 std::uint16_t maximumPacketSize) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    const NtStatus status = MidiPipe::Initialize(target, pipe, maximumPacketSize);
    if (!NtSuccess(status)) {
        ReleaseTransfer();
        return status;
    }
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(MidiEventRing), kUntagged);
    if (memory == nullptr) {
        ReleaseTransfer();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Built in raw pool memory, so Release has to call the destructor itself before it frees the
    // block.
    ring_ = new (memory) MidiEventRing();
    return STATUS_SUCCESS;
}

void MidiOutPipe::Release() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    ReleaseTransfer();
    if (ring_ != nullptr) {
        ring_->~MidiEventRing();
        FreePool(ring_);
    }
    ring_ = nullptr;
}

std::size_t MidiOutPipe::Write(MidiPacketizer& packetizer, const std::uint8_t* bytes,
                               std::size_t count) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (bytes == nullptr || count == 0) return 0;
    Irql previous = lock_.Acquire();
    if (ring_ == nullptr) {
        lock_.Release(previous);
        return 0;
    }
    // Runs in every run state, so the packetizer's running status and pending bytes keep up with
    // the stream even while its events are discarded.
    const std::size_t taken = packetizer.Packetize(bytes, count, *ring_);
    // Relies on the order of the enum values: only stopped (2) is above resume pending (1). Resume
    // pending matches neither branch, so its events stay queued.
    if (runState_ > kMidiResumePending)
        ring_->Clear();
    else if (runState_ == kMidiRunning && !ring_->Empty() && inFlight_ == 0)
        SendLocked(previous);
    lock_.Release(previous);
    return taken;
}

// With 64-byte packets and a buffer at least as large, a transfer carries 16 events; 40 queued
// events go out as 16, 16 and 8. SubmitSlotLocked releases the lock, so the loop checks the flags
// and the ring afresh on each turn.
void MidiOutPipe::SendLocked(Irql& previous) {
    // The most events one transfer carries: a maximum packet, and never more than the buffer.
    const std::uint32_t perTransfer =
        std::min(maximumPacketSize_, kMidiTransferBytes) / kMidiEventBytes;
    while (!halted_ && !stopping_.load() && !ring_->Empty()) {
        // Fewer than a packet's worth wait for the next transfer.
        if (inFlight_ != 0 && ring_->Count() < perTransfer) return;
        if (!MayStartTransferLocked()) return;
        const std::uint32_t events = ring_->Read(slot_.data, kMidiTransferBytes, perTransfer);
        if (events == 0) return;
        if (!SubmitSlotLocked(previous, events * kMidiEventBytes, &MidiOutPipe::OnTransferComplete)) return;
    }
}

void MidiOutPipe::OnTransferComplete(usb::TransferRequest* request, void* context) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    auto& self = static_cast<MidiOutPipe&>(*static_cast<MidiPipe*>(context));
    Irql previous = self.lock_.Acquire();
    self.EndTransferLocked(*request, true);
    // Must come before SendLocked, which holds back less than a full packet while a transfer is in
    // flight; no later completion would come to send it.
    self.FreeSlotLocked();
    // Resume pending keeps events queued; only a running pipe sends on.
    if (!self.stopping_.load() && !self.halted_ && self.runState_ == kMidiRunning)
        self.SendLocked(previous);
    self.lock_.Release(previous);
}

// If a transfer is still in flight, its completion finds the running state and sends the rest.
void MidiOutPipe::RestartQueue() {
    Irql previous = lock_.Acquire();
    runState_ = kMidiRunning;
    if (ring_ != nullptr && !ring_->Empty() && inFlight_ == 0) SendLocked(previous);
    lock_.Release(previous);
}

void MidiOutPipe::MarkResumePending() {
    SpinLockGuard guard(lock_);
    if (runState_ != kMidiRunning) runState_ = kMidiResumePending;
}

// Events already queued stay in the ring until a write in this state clears it.
void MidiOutPipe::MarkStopped() {
    SpinLockGuard guard(lock_);
    runState_ = kMidiStopped;
}

std::uint32_t MidiOutPipe::runState() {
    SpinLockGuard guard(lock_);
    return runState_;
}

// Submits nothing itself: the ring ends up empty, and the next write starts sending again. After a
// failed reset the queued events are kept.
void MidiOutPipe::Restart() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!CancelAndReset()) return;
    SpinLockGuard guard(lock_);
    if (ring_ != nullptr) ring_->Clear();
}

// Hands out the lowest free number: with streams 0 and 1 open (mask 3) it returns 2 and the mask
// becomes 7.
NtStatus MidiOutPipe::OpenOutputStream(std::uint32_t* streamNumber) {
    if (streamNumber == nullptr) return STATUS_INVALID_PARAMETER;
    SpinLockGuard guard(lock_);
    for (std::uint32_t number = 0; number < kMaximumMidiStreams; ++number) {
        if ((openStreams_ & (1u << number)) != 0) continue;
        openStreams_ |= 1u << number;
        *streamNumber = number;
        return STATUS_SUCCESS;
    }
    return STATUS_DEVICE_BUSY;
}

void MidiOutPipe::CloseOutputStream(std::uint32_t streamNumber) {
    // Checked before the shift, since shifting a 32-bit value by 32 or more is undefined.
    if (streamNumber >= kMaximumMidiStreams) return;
    SpinLockGuard guard(lock_);
    openStreams_ &= ~(1u << streamNumber);
}

std::uint32_t MidiOutPipe::openOutputStreams() {
    SpinLockGuard guard(lock_);
    std::uint32_t open = 0;
    for (std::uint32_t number = 0; number < kMaximumMidiStreams; ++number)
        open += (openStreams_ >> number) & 1u;
    return open;
}

// Events already moved into the transfer buffer no longer count.
std::uint32_t MidiOutPipe::queuedEvents() {
    SpinLockGuard guard(lock_);
    return ring_ != nullptr ? ring_->Count() : 0;
}

}  // namespace quill::engine
