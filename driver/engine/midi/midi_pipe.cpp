/*
 * Runs the single transfer slot that the input and output pipes build on: its memory, submission,
 * completion, draining and recovery. A derived pipe submits through SubmitSlotLocked, and its
 * completion calls EndTransferLocked and then FreeSlotLocked. A refused or failed transfer halts
 * the pipe unless a stop is draining it; OnTick then counts until a restart is due. Stop and
 * CancelAndReset first drain the slot through stopping_ and drained_, then reset the endpoint
 * without holding the lock.
 */
#include "driver/engine/midi/midi_pipe.h"

#include <cstring>

#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace.h"

namespace quill::engine {

using namespace kernel;

NtStatus MidiPipe::Initialize(usb::UsbTarget* target, usb::PipeHandle pipe,
                              std::uint16_t maximumPacketSize) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // Set up before the first check, so the lock and the event exist even when Initialize fails.
    lock_.Initialize();
    drained_.Initialize(Event::Type::Notification, false);
    if (target == nullptr || !UsableMidiPipe(pipe, maximumPacketSize)) return STATUS_INVALID_PARAMETER;
    target_ = target;
    pipe_ = pipe;
    maximumPacketSize_ = maximumPacketSize;
    slot_.data = static_cast<std::uint8_t*>(
        AllocatePool(PoolType::NonPagedNx, kMidiTransferBytes, kUntagged));
    if (slot_.data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(slot_.data, 0, kMidiTransferBytes);
    const NtStatus status = target_->AllocateRequest(0, &slot_.request);
    // Success without a request counts as a failure too. The pointer is cleared so that
    // ReleaseTransfer frees only the buffer.
    if (!NtSuccess(status) || slot_.request == nullptr) {
        slot_.request = nullptr;
        ReleaseTransfer();
        return NtSuccess(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    return STATUS_SUCCESS;
}

// Clears both pointers, so a second call, or one after a partly failed Initialize, does nothing
// more. target_ is used only when there is a request to free.
void MidiPipe::ReleaseTransfer() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (slot_.request != nullptr) target_->FreeRequest(slot_.request);
    if (slot_.data != nullptr) FreePool(slot_.data);
    slot_.request = nullptr;
    slot_.data = nullptr;
}

// Takes effect with the next submission; a request already sent keeps the handle copied into it.
void MidiPipe::Retarget(usb::PipeHandle pipe, std::uint16_t maximumPacketSize) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    SpinLockGuard guard(lock_);
    pipe_ = pipe;
    maximumPacketSize_ = maximumPacketSize;
}

// Returns true on one tick only, when the count reaches the limit. The count then stays there
// until Stop or CancelAndReset sets it back to zero, which keeps a slow restart from being asked
// for twice.
bool MidiPipe::OnTick() {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    SpinLockGuard guard(lock_);
    if (!halted_ || stopping_.load() || haltedTicks_ >= kMidiHaltedTicksBeforeRestart)
        return false;
    ++haltedTicks_;
    return haltedTicks_ == kMidiHaltedTicksBeforeRestart;
}

void MidiPipe::Stop() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    CancelAndWait();
    bool wasHalted = false;
    {
        SpinLockGuard guard(lock_);
        wasHalted = halted_;
    }
    // A failed reset leaves the endpoint as it was; the next restart tries again.
    if (wasHalted && DeviceConnected()) (void)target_->ResetPipe(pipe_);
    SpinLockGuard guard(lock_);
    halted_ = false;
    haltedTicks_ = 0;
}

// A failed reset on a connected device starts the tick count again, so OnTick asks for another
// restart later. On a disconnected device halted_ and the count stay as they are.
bool MidiPipe::CancelAndReset() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    CancelAndWait();
    const bool connected = DeviceConnected();
    const bool reset = connected && NtSuccess(target_->ResetPipe(pipe_));
    SpinLockGuard guard(lock_);
    if (reset) {
        halted_ = false;
        haltedTicks_ = 0;
    } else if (connected) {
        // Halted, whatever the pipe was before (a restart at D0 comes to a pipe that is not):
        // neither reading nor halted, nothing would ever try again.
        halted_ = true;
        haltedTicks_ = 0;
        QUILL_TRACE(Warning, Midi, "midi %s pipe halted: the pipe reset failed", name_);
    }
    return reset;
}

void MidiPipe::CancelAndWait() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    usb::TransferRequest* pending = nullptr;
    {
        SpinLockGuard guard(lock_);
        // A signal left from an earlier stop would end the wait at once. Reset and flag change
        // under one lock hold, because the code that sets drained_ checks stopping_ under the same
        // lock.
        drained_.Reset();
        stopping_.store(true);
        if (inFlight_ != 0) pending = slot_.request;
    }
    if (pending != nullptr) {
        // Not pending yet (a submission on its way down) is covered by the submitter, which
        // cancels its own request when it sees the stopping flag.
        (void)target_->Cancel(pending);
        (void)WaitForSingleObject(&drained_);
    }
    SpinLockGuard guard(lock_);
    // Cleared only after the drain, so the pipe can be used again.
    stopping_.store(false);
}

// A port status that cannot be read counts as disconnected.
bool MidiPipe::DeviceConnected() {
    std::uint32_t status = 0;
    return NtSuccess(target_->GetPortStatus(&status)) && (status & usb::USBD_PORT_CONNECTED) != 0;
}

bool MidiPipe::SubmitSlotLocked(Irql& previous, std::uint32_t length, usb::TransferCompletion completion) {
    usb::TransferRequest& r = *slot_.request;
    r.pipe = pipe_;
    r.buffer = slot_.data;
    r.bufferLength = length;
    r.packetCount = 0;
    r.completion = completion;
    r.context = this;
    // Set before the lock is released, so a stop arriving during the submission knows there is a
    // request to wait for.
    inFlight_ = 1;
    lock_.Release(previous);
    const NtStatus status = target_->SubmitBulk(slot_.request);
    // A stop that came while the request went down may have found nothing to cancel yet.
    if (status == STATUS_PENDING && stopping_.load()) (void)target_->Cancel(slot_.request);
    previous = lock_.Acquire();
    // The completion may already have run while the lock was released, so inFlight_ is not touched
    // here.
    if (status == STATUS_PENDING) return true;
    inFlight_ = 0;
    // A refused request gets no completion, so a waiting stop has to be released from here. A
    // refusal during a stop does not halt the pipe.
    if (stopping_.load()) {
        drained_.Set();
    } else {
        halted_ = true;
        QUILL_TRACE(Warning, Midi, "midi %s pipe halted: request refused (0x%08X)", name_,
                    static_cast<unsigned>(status));
    }
    return false;
}

TransferEnd MidiPipe::EndTransferLocked(const usb::TransferRequest& request, bool emptyIsFailure) {
    // Read once, so the classification and the halt decision below use the same answer even if a
    // stop begins in between.
    const bool stopping = stopping_.load();
    TransferEnd end = driver::ClassifyTransfer(request, stopping);
    if (end == TransferEnd::Completed && emptyIsFailure &&
        (request.buffer == nullptr || request.actualLength == 0))
        end = TransferEnd::Failed;
    // Only a tally, so relaxed ordering is enough.
    ended_[static_cast<std::uint32_t>(end)].fetch_add(1, std::memory_order_relaxed);
    // Whatever ends while a stop drains the pipe is part of the stop.
    if (end != TransferEnd::Completed && !stopping) {
        halted_ = true;
        QUILL_TRACE(Warning, Midi, "midi %s pipe halted: %s", name_, driver::TransferEndName(end));
    }
    return end;
}

// Must be the completion's last use of the slot, since it lets a waiting stop go on. The stop
// still needs the lock to finish, so it cannot pass the completion before that releases it.
void MidiPipe::FreeSlotLocked() {
    inFlight_ = 0;
    if (stopping_.load()) drained_.Set();
}

bool MidiPipe::halted() {
    SpinLockGuard guard(lock_);
    return halted_;
}

std::uint32_t MidiPipe::haltedTicks() {
    SpinLockGuard guard(lock_);
    return haltedTicks_;
}

std::uint32_t MidiPipe::inFlight() {
    SpinLockGuard guard(lock_);
    return inFlight_;
}

}  // namespace quill::engine
