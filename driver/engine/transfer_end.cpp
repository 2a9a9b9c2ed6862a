/*
 * Reduces the two status codes of a finished USB request to one TransferEnd, and gives each kind a
 * name for display.
 */
#include "driver/engine/transfer_end.h"

namespace quill::driver {

using namespace kernel;

TransferEnd ClassifyTransfer(const usb::TransferRequest& request, bool stopping) {
    // USBD error codes have the top bit set and so are negative as signed values. Both statuses
    // must be good for a transfer to count as completed.
    const bool failed = static_cast<std::int32_t>(request.usbdStatus) < 0 || request.status != STATUS_SUCCESS;
    if (!failed) return TransferEnd::Completed;
    switch (request.usbdStatus) {
    case usb::USBD_STATUS_CANCELED:
        return stopping ? TransferEnd::CancelledByStop : TransferEnd::Failed;
    case usb::USBD_STATUS_DEVICE_GONE:
        return TransferEnd::DeviceGone;
    case usb::USBD_STATUS_STALL_PID:
    case usb::USBD_STATUS_ENDPOINT_HALTED:
        return TransferEnd::Stalled;
    default:
        // The USBD code was not specific, so the NT status decides whether the device is gone.
        return request.status == STATUS_DEVICE_NOT_CONNECTED ? TransferEnd::DeviceGone : TransferEnd::Failed;
    }
}

const char* TransferEndName(TransferEnd end) {
    switch (end) {
    case TransferEnd::Completed: return "completed";
    case TransferEnd::CancelledByStop: return "cancelled by stop";
    case TransferEnd::DeviceGone: return "device gone";
    case TransferEnd::Stalled: return "stalled";
    case TransferEnd::Failed: return "failed";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

}  // namespace quill::driver
