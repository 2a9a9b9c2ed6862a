// Requests on their way through the I/O manager: calling a driver's dispatch routine,
// completion, and the synchronous sends of the system and of a driver to the one below,
// with the verifier's checks of what a dispatch routine returned.
//
// Contract: a request belongs to its sender until it completes; none of this takes lock_.
#include "platform/sim/io_manager.h"

#include "platform/sim/io_manager_internal.h"
#include "platform/sim/machine.h"

namespace quill::sim {

using namespace kernel;

NtStatus InvalidDeviceRequest(DeviceObject*, Irp* irp) {
    irp->ioStatus.status = STATUS_INVALID_DEVICE_REQUEST;
    irp->ioStatus.information = 0;
    CompleteRequest(irp);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NtStatus IoManager::callDriver(DeviceObject* device, Irp* irp) {
    if (device == nullptr || irp->majorFunction >= kMajorFunctionCount) return STATUS_INVALID_PARAMETER;
    DispatchRoutine dispatch = device->driverObject->majorFunction[irp->majorFunction];
    return dispatch(device, irp);
}

void IoManager::markPending(Irp* irp) { irp->pendingReturned = true; }

void IoManager::completeRequest(Irp* irp) {
    if (irp->completed) {
        machine_.verifier().report("request completed twice");
        return;
    }
    irp->completed = true;
    if (irp->backend != nullptr) static_cast<Event*>(irp->backend)->Set();
}

NtStatus IoManager::sendSynchronous(DeviceObject* device, Irp* irp) {
    Event done;
    done.Initialize(Event::Type::Notification, false);
    irp->backend = &done;
    irp->completed = false;
    const NtStatus returned = callDriver(device, irp);
    if (returned == STATUS_PENDING) {
        if (!irp->pendingReturned)
            machine_.verifier().report("dispatch returned STATUS_PENDING without marking the request pending");
        const NtStatus waited = WaitForSingleObject(&done);
        if (waited != STATUS_WAIT_0) {
            // The machine ended the wait; the request cannot be finished any more.
            irp->backend = nullptr;
            return waited;
        }
    } else if (!irp->completed) {
        machine_.verifier().report("dispatch of major function " + std::to_string(irp->majorFunction) +
                                   " returned " + HexCode(returned) + " without completing the request");
        irp->backend = nullptr;
        return returned;
    } else if (returned != irp->ioStatus.status) {
        machine_.verifier().report("dispatch returned " + HexCode(returned) +
                                   " but completed the request with " +
                                   HexCode(irp->ioStatus.status));
    }
    irp->backend = nullptr;
    return irp->ioStatus.status;
}

NtStatus IoManager::forwardSynchronously(DeviceObject* lower, Irp* irp) {
    void* const sender = irp->backend;
    const bool senderPending = irp->pendingReturned;
    irp->pendingReturned = false;
    const NtStatus status = sendSynchronous(lower, irp);
    irp->backend = sender;
    irp->completed = false;
    irp->pendingReturned = senderPending;
    return status;
}

}  // namespace quill::sim
