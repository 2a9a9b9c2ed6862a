/*
 * Hands out a fixed set of transfer slots, takes them back, and lets a stop wait until none is in
 * flight. TakeSlot passes over slots without a request, so it yields nothing before
 * AllocateRequests or after FreeRequests. Each slot taken raises inFlight_ and GiveBack lowers it;
 * once StopAndDrain has set the stopping flag, the GiveBack that reaches zero sets the event it
 * waits on.
 */
#include "driver/engine/iso_pipe.h"

#include <cstring>

#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"

namespace quill::driver {

using namespace kernel;

void IsoPipe::Initialize(StreamDirection direction, IsoTransport* owner) {
    direction_ = direction;
    owner_ = owner;
    slotLock_.Initialize();
    completionLock_.Initialize();
    drained_.Initialize(Event::Type::Notification, false);
    for (TransferSlot& slot : slots_) slot.pipe = this;
}

NtStatus IsoPipe::AllocateBuffers() {
    for (TransferSlot& slot : slots_) {
        slot.data = static_cast<std::uint8_t*>(AllocatePool(PoolType::NonPagedNx, kTransferBufferBytes, kUntagged));
        if (slot.data == nullptr) {
            FreeBuffers();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(slot.data, 0, kTransferBufferBytes);
    }
    return STATUS_SUCCESS;
}

void IsoPipe::FreeBuffers() {
    for (TransferSlot& slot : slots_) {
        if (slot.data != nullptr) FreePool(slot.data);
        slot.data = nullptr;
    }
}

NtStatus IsoPipe::AllocateRequests(usb::UsbTarget& target, std::uint32_t packets) {
    for (TransferSlot& slot : slots_) {
        const NtStatus status = target.AllocateRequest(packets, &slot.request);
        // Success with a null request also counts as failure, reported as
        // STATUS_INSUFFICIENT_RESOURCES; nulling this slot makes FreeRequests skip it.
        if (!NtSuccess(status) || slot.request == nullptr) {
            slot.request = nullptr;
            FreeRequests(target);
            return NtSuccess(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
        }
    }
    return STATUS_SUCCESS;
}

void IsoPipe::FreeRequests(usb::UsbTarget& target) {
    for (TransferSlot& slot : slots_) {
        if (slot.request != nullptr) target.FreeRequest(slot.request);
        slot.request = nullptr;
    }
}

TransferSlot* IsoPipe::TakeSlot() {
    SpinLockGuard guard(slotLock_);
    if (inFlight_ >= kTransferSlots) return nullptr;
    for (TransferSlot& slot : slots_) {
        if (slot.inUse || slot.request == nullptr) continue;
        slot.inUse = true;
        ++inFlight_;
        return &slot;
    }
    return nullptr;
}

void IsoPipe::GiveBack(TransferSlot* slot) {
    bool drained = false;
    {
        SpinLockGuard guard(slotLock_);
        slot->inUse = false;
        if (inFlight_ > 0) --inFlight_;
        // Evaluated under the lock, so the count tested is the one this call left behind.
        drained = inFlight_ == 0 && stopping();
    }
    if (drained) drained_.Set();
}

std::uint32_t IsoPipe::inFlight() {
    SpinLockGuard guard(slotLock_);
    return inFlight_;
}

void IsoPipe::ResetForStart() {
    stopping_.store(false, std::memory_order_release);
    drained_.Reset();
}

void IsoPipe::StopAndDrain(usb::UsbTarget& target) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // The reset must precede the flag: once stopping is set, a GiveBack may signal at any moment,
    // and a later reset would erase that signal and leave the wait hanging.
    drained_.Reset();
    std::uint32_t pending = 0;
    {
        SpinLockGuard guard(completionLock_);
        stopping_.store(true, std::memory_order_release);
        // This takes slotLock_ inside completionLock_; taking them in the opposite order elsewhere
        // could deadlock.
        pending = inFlight();
    }
    // With nothing in flight, no GiveBack would come to set the event.
    if (pending == 0) return;
    // Collected under the lock, cancelled outside it: a cancel may complete the request
    // at once on some stacks, and the completion takes the slot lock.
    usb::TransferRequest* toCancel[kTransferSlots] = {};
    std::uint32_t count = 0;
    {
        SpinLockGuard guard(slotLock_);
        for (TransferSlot& slot : slots_)
            if (slot.inUse) toCancel[count++] = slot.request;
    }
    for (std::uint32_t i = 0; i < count; ++i) target.Cancel(toCancel[i]);
    WaitForSingleObject(&drained_);
}

}  // namespace quill::driver
