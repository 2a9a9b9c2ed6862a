// Request dispatch for the driver's two kinds of device: the adapter device, whose requests
// the port class library handles after the driver has looked at a few, and the control
// device, which the driver answers itself.
#include "driver/control/control_router.h"
#include "driver/core/device_context.h"
#include "driver/core/driver_entry.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/trace.h"

namespace quill::driver {

using namespace kernel;

namespace {

NtStatus Complete(Irp* irp, NtStatus status) {
    irp->ioStatus.status = status;
    irp->ioStatus.information = 0;
    CompleteRequest(irp);
    return status;
}

NtStatus DispatchAdapterDevice(DeviceObject* device, Irp* irp, DeviceContext* context) {
    switch (irp->majorFunction) {
        case IRP_MJ_CREATE: {
            const NtStatus status = audio::PcDispatchIrp(device, irp);
            if (NtSuccess(status)) AcquireContextForOpen(RecordOf(device), false);
            return status;
        }
        case IRP_MJ_CLOSE:
            if (context != nullptr) ReleaseContext(context);
            break;
        case IRP_MJ_POWER:
            if (context != nullptr && irp->minorFunction == IRP_MN_SET_POWER &&
                irp->parameters.power.type == PowerStateType::SystemPowerState &&
                irp->parameters.power.state == PowerSystemWorking) {
                if (context->usb.format.highSpeed != 0) {
                    WaitForSingleObject(&context->usb.configurationLock);
                    context->usb.midi.ResumePending();
                    context->usb.configurationLock.Set();
                }
                ApplyStateEvent(context->usb.deviceState, StateEvent::SystemWorking);
            }
            break;
        case IRP_MJ_PNP:
            if (context != nullptr && irp->minorFunction == IRP_MN_SURPRISE_REMOVAL) {
                ApplyStateEvent(context->usb.deviceState, StateEvent::SurpriseRemoval);
                QUILL_TRACE(Info, Core, "dev%u: surprise removal", context->instance);
            } else if (context != nullptr && irp->minorFunction == IRP_MN_QUERY_REMOVE_DEVICE &&
                       context->usb.format.highSpeed != 0 && DeviceBusy(*context)) {
                QUILL_TRACE(Info, Core, "dev%u: removal refused: the device is busy", context->instance);
                return Complete(irp, STATUS_DEVICE_BUSY);
            }
            break;
        default:
            break;
    }
    return audio::PcDispatchIrp(device, irp);
}

NtStatus DispatchControlDevice(DeviceObject* device, Irp* irp, DeviceContext* context) {
    if (context == nullptr) {
        QUILL_TRACE(Error, Control, "removed device: request of major function %u refused", irp->majorFunction);
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    switch (irp->majorFunction) {
        case IRP_MJ_DEVICE_CONTROL: {
            // The request is completed (and may be gone) once routed: what the lines say is
            // read before.
            const auto& p = irp->parameters.deviceIoControl;
            const std::uint32_t code = p.ioControlCode;
            QUILL_TRACE(Verbose, Control, "dev%u: request 0x%08X, %u bytes in, %u out", context->instance, code,
                        p.inputBufferLength, p.outputBufferLength);
            WaitForSingleObject(&context->controlLock);
            const NtStatus status = RouteControlRequest(*context, irp);
            context->controlLock.Set();
            if (!NtSuccess(status))
                QUILL_TRACE(Error, Control, "dev%u: request 0x%08X failed: 0x%08X", context->instance, code,
                            static_cast<unsigned>(status));
            return status;
        }
        case IRP_MJ_CREATE:
            // Requests and closes come through a handle, which holds a reference; a create
            // holds none yet, so the context may be on its way out.
            if (AcquireContextForOpen(RecordOf(device), true) == nullptr)
                return Complete(irp, STATUS_DELETE_PENDING);
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE:
            // No request of the handle is in flight any more; a host that died or closed
            // without releasing leaves nothing registered, mapped or attached.
            ReleaseAsioRegistrations(*context, irp->fileObject);
            // The context may go with this reference: complete first.
            Complete(irp, STATUS_SUCCESS);
            ReleaseContext(context);
            return STATUS_SUCCESS;
        default:
            return Complete(irp, STATUS_NOT_IMPLEMENTED);
    }
}

}  // namespace

NtStatus Dispatch(DeviceObject* device, Irp* irp) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    DeviceRecord* record = RecordOf(device);
    if (record == nullptr || record->kind == nullptr) return STATUS_INVALID_PARAMETER;
    if (record->kind->IsAdapterDevice()) return DispatchAdapterDevice(device, irp, record->context);
    return DispatchControlDevice(device, irp, record->context);
}

}  // namespace quill::driver
