/*
 * Carries one control request from its code to its completion. Streaming and ping codes are
 * recognised by range before any table lookup; the rest are found in kRoutes, which gives each
 * code its component, its record size and its answer for a missing buffer. Handlers reached
 * through the table only fill the record and return a status, and the router then completes the
 * request. The streaming handler gets the request itself and takes over its completion. Once a
 * request is completed, nothing here touches it again.
 */
#include "driver/control/control_router.h"

#include <cstring>

#include "driver/core/device_context.h"
#include "platform/kernel/contracts.h"
#include "shared/control_codes.h"

namespace quill::driver {

using namespace kernel;

namespace {

enum class Handler : std::uint8_t { DeviceCore, Rate, Asio, Ping };

struct Route {
    std::uint32_t code;
    Handler handler;
    // Bytes needed in the input and the output buffer alike, and the count reported on success.
    // With 0 the buffer checks are skipped, so withoutBuffer plays no part.
    std::uint32_t recordBytes;
    // What a request without any buffer gets; requests that have a buffer shorter than the
    // record get STATUS_BUFFER_TOO_SMALL.
    NtStatus withoutBuffer;
};

constexpr NtStatus kTooSmall = STATUS_BUFFER_TOO_SMALL;

// Codes here must also have a case in the component's switch. A new Rate code needs one in
// IdleRateRequest too, because the default there answers success with a zero word.
constexpr Route kRoutes[] = {
    {IOCTL_QDRV_GET_INF_PATH, Handler::DeviceCore, kInfPathRecordBytes, STATUS_INVALID_HANDLE},
    {IOCTL_QDRV_GET_BUSY, Handler::DeviceCore, kWordRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, Handler::DeviceCore, kHostControllerNameRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_CHANNEL_COUNTS, Handler::DeviceCore, kChannelCountsRecordBytes, STATUS_INVALID_HANDLE},
    {IOCTL_QDRV_GET_DEVICE_READY, Handler::DeviceCore, kWordRecordBytes, STATUS_INVALID_HANDLE},
    {IOCTL_QDRV_SET_DEVICE_PARAM, Handler::DeviceCore, 0, STATUS_INVALID_PARAMETER},
    {IOCTL_QDRV_GET_RESERVED_FLAG, Handler::DeviceCore, kWordRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_SETTINGS, Handler::DeviceCore, kSettingsRecordBytes, STATUS_INVALID_HANDLE},
    {IOCTL_QDRV_SET_SETTINGS, Handler::DeviceCore, kSettingsRecordBytes, STATUS_INVALID_HANDLE},
    {IOCTL_QDRV_GET_SETTINGS_STATE, Handler::DeviceCore, kWordRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_DEVICE_RELEASE, Handler::DeviceCore, kWordRecordBytes, STATUS_INVALID_HANDLE},
    {IOCTL_QDRV_GET_FIRMWARE_VERSION, Handler::DeviceCore, kWordRecordBytes, STATUS_INVALID_HANDLE},
    {IOCTL_QDRV_GET_SELECTED_RATE_ALT, Handler::Rate, kRateRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_CURRENT_RATE, Handler::Rate, kRateRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_SELECTED_RATE, Handler::Rate, kRateRecordBytes, kTooSmall},
    {IOCTL_QDRV_SET_SAMPLE_RATE, Handler::Rate, kRateRecordBytes, kTooSmall},
    {IOCTL_QDRV_CAN_SAMPLE_RATE, Handler::Rate, kCanSampleRateRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_CLOCK_STATUS, Handler::Rate, kClockStatusRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_ASIO_ATTACHED, Handler::Rate, kWordRecordBytes, kTooSmall},
    {IOCTL_QDRV_GET_WAVE_ACTIVE, Handler::Rate, kWordRecordBytes, kTooSmall},
};

// The low two bits of a control code hold the transfer method, and 0 means buffered. Testing them
// keeps out values that fall inside a range but use another method, such as the start code plus 1.
bool IsAsioCode(std::uint32_t code) {
    if (code >= IOCTL_QDRV_ASIO_START && code <= IOCTL_QDRV_SEND_VENDOR_REQUEST) return (code & 3u) == 0;
    if (code >= IOCTL_QDRV_ASIO_OPEN && code <= IOCTL_QDRV_ASIO_GET_CONTROL) return (code & 3u) == 0;
    if (code >= IOCTL_QDRV_ASIO_SET_SAMPLE_RATE && code <= IOCTL_QDRV_ASIO_GET_SAMPLE_RATE) return (code & 3u) == 0;
    return code == IOCTL_QDRV_NOP || code == IOCTL_QDRV_GET_STREAM_ACTIVE;
}

bool IsPingCode(std::uint32_t code) {
    return code >= IOCTL_QDRV_PING_88C && code <= IOCTL_QDRV_PING_890 && (code & 3u) == 0;
}

// The result points into the static table, so it stays valid; nullptr means the code is unknown.
const Route* FindRoute(std::uint32_t code) {
    for (const Route& r : kRoutes)
        if (r.code == code) return &r;
    return nullptr;
}

// For answers that carry no record: information stays 0 even on success, as for a ping.
NtStatus Complete(Irp* irp, NtStatus status) { return CompleteControlRequest(irp, status); }

}  // namespace

NtStatus CompleteControlRequest(Irp* irp, NtStatus status, std::uint32_t information) {
    irp->ioStatus.status = status;
    // Never more than the caller's output buffer holds, and nothing for a failure: the
    // rest of the system buffer is pool the driver never wrote.
    const std::uint32_t room = irp->parameters.deviceIoControl.outputBufferLength;
    // A 40-byte record with room for 32 reports 32; a failed request reports 0 whatever was passed
    // in.
    irp->ioStatus.information = NtSuccess(status) ? (information < room ? information : room) : 0;
    // Both ioStatus fields must be set before this call, which gives the request up. The return
    // value therefore comes from the parameter, not from irp.
    CompleteRequest(irp);
    return status;
}

// memcpy lets offset be unaligned. The four bytes from offset must lie inside the record; the
// 64-bit accessors need eight.
std::uint32_t ControlRecord::Read32(std::uint32_t offset) const {
    std::uint32_t v;
    std::memcpy(&v, data + offset, sizeof v);
    return v;
}

void ControlRecord::Write32(std::uint32_t offset, std::uint32_t value) {
    std::memcpy(data + offset, &value, sizeof value);
}

std::uint64_t ControlRecord::Read64(std::uint32_t offset) const {
    std::uint64_t v;
    std::memcpy(&v, data + offset, sizeof v);
    return v;
}

void ControlRecord::Write64(std::uint32_t offset, std::uint64_t value) {
    std::memcpy(data + offset, &value, sizeof value);
}

NtStatus RouteControlRequest(DeviceContext& context, Irp* irp) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    const auto& p = irp->parameters.deviceIoControl;
    const std::uint32_t code = p.ioControlCode;
    const bool highSpeed = context.usb.format.highSpeed != 0;
    if (IsAsioCode(code)) {
        if (!highSpeed) return Complete(irp, STATUS_NOT_IMPLEMENTED);
        // No Complete here: the handler owns the request from this point, and a second completion
        // would corrupt it.
        return HandleAsioRequest(context, code, irp);
    }
    if (IsPingCode(code)) return Complete(irp, highSpeed ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED);
    const Route* route = FindRoute(code);
    if (route == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);

    // The record must be whole in both directions before anything touches it.
    ControlRecord record{static_cast<std::uint8_t*>(irp->systemBuffer), route->recordBytes};
    if (route->recordBytes != 0) {
        // Tested before the lengths so that the route's own status wins: a settings request with
        // no buffer gets STATUS_INVALID_HANDLE, one with a short buffer STATUS_BUFFER_TOO_SMALL.
        if (record.data == nullptr) return Complete(irp, route->withoutBuffer);
        // One system buffer serves as input and output, so both lengths must cover the record. A
        // 16-byte record sent with 16 bytes in and 8 out is refused.
        if (p.inputBufferLength < route->recordBytes || p.outputBufferLength < route->recordBytes)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    }
    // Anything that isn't DeviceCore goes to the rate handler, so a row with a third component
    // needs a new branch here.
    const NtStatus status = route->handler == Handler::DeviceCore ? HandleDeviceCoreRequest(context, code, record)
                                                                  : HandleRateRequest(context, code, record);
    return CompleteControlRequest(irp, status, route->recordBytes);
}

}  // namespace quill::driver
