// Answers of the rate controller and the ASIO client while neither exists: the device
// runs at its client-side rate, nothing streams, no ASIO client is attached. The rate
// controller and the ASIO client replace these handlers.
#include "driver/control/control_router.h"
#include "driver/core/device_context.h"
#include "driver/core/stream_formats.h"
#include "shared/control_codes.h"

namespace quill::driver {

using namespace kernel;

namespace {

bool RateOffered(const UsbDevice& usb, std::uint32_t rate) {
    const std::size_t slot = RateSlot(rate);
    return usb.format.highSpeed != 0 && slot != 0 && usb.streamFormats.alternateForRate[slot] != 0;
}

NtStatus CompleteAsio(Irp* irp, NtStatus status) {
    irp->ioStatus.status = status;
    irp->ioStatus.information = irp->parameters.deviceIoControl.outputBufferLength;
    CompleteRequest(irp);
    return status;
}

}  // namespace

NtStatus HandleRateRequest(DeviceContext& context, std::uint32_t code, ControlRecord& record) {
    FormatController& format = context.usb.format;
    switch (code) {
        case IOCTL_QDRV_GET_SELECTED_RATE:
        case IOCTL_QDRV_GET_SELECTED_RATE_ALT:
        case IOCTL_QDRV_GET_CURRENT_RATE: record.Write32(4, format.clientRate); return STATUS_SUCCESS;
        case IOCTL_QDRV_SET_SAMPLE_RATE: {
            const std::uint32_t rate = record.Read32(4);
            if (!RateOffered(context.usb, rate)) return STATUS_INVALID_HANDLE;
            format.clientRate = format.pendingRate = rate;
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_CAN_SAMPLE_RATE:
            record.Write32(8, RateOffered(context.usb, record.Read32(4)) ? 1 : 0);
            return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_CLOCK_STATUS:
            record.Write32(4, format.clientRate);
            record.Write32(8, format.clientRate);
            record.Write8(12, 0);  // external clock
            record.Write8(13, 0);  // external clock locked
            record.Write32(16, 0);  // not locked by activity
            return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_ASIO_ATTACHED:
        case IOCTL_QDRV_GET_WAVE_ACTIVE: record.Write32(0, 0); return STATUS_SUCCESS;
        default: return STATUS_INVALID_PARAMETER;
    }
}

NtStatus HandleAsioRequest(DeviceContext&, std::uint32_t, Irp* irp) {
    // No ASIO client can attach yet: the device refuses the requests for now.
    return CompleteAsio(irp, STATUS_INVALID_DEVICE_STATE);
}

}  // namespace quill::driver
