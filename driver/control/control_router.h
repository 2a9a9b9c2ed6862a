// The control-request router: picks the handler of a control code, checks the record's
// size before anything reads or writes it, and completes the request with information =
// the bytes of the record that go back to the caller: the whole record on success, nothing
// on failure or for requests without a record.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"

namespace quill::driver {

struct DeviceContext;

// Runs under the device's ControlLock; completes the request and returns its status.
[[nodiscard]] kernel::NtStatus RouteControlRequest(DeviceContext& context, kernel::Irp* irp);
// Completes a control request; `information` bytes of the system buffer go back to the
// caller, and only when the status is a success.
[[nodiscard]] kernel::NtStatus CompleteControlRequest(kernel::Irp* irp, kernel::NtStatus status, std::uint32_t information = 0);

// A request's record as the handlers see it: the system buffer, known to hold at least
// the record's size.
struct ControlRecord {
    std::uint8_t* data;
    std::uint32_t size;

    std::uint32_t Read32(std::uint32_t offset) const;
    void Write32(std::uint32_t offset, std::uint32_t value);
    std::uint64_t Read64(std::uint32_t offset) const;
    void Write64(std::uint32_t offset, std::uint64_t value);
    void Write8(std::uint32_t offset, std::uint8_t value) { data[offset] = value; }
};

// The handlers of each component; each returns the request's status.
[[nodiscard]] kernel::NtStatus HandleDeviceCoreRequest(DeviceContext& context, std::uint32_t code, ControlRecord& record);
[[nodiscard]] kernel::NtStatus HandleRateRequest(DeviceContext& context, std::uint32_t code, ControlRecord& record);
[[nodiscard]] kernel::NtStatus HandleAsioRequest(DeviceContext& context, std::uint32_t code, kernel::Irp* irp);
// A control handle closed: what it registered with or mapped for the device's ASIO client
// goes with it. Takes ControlLock.
void ReleaseAsioRegistrations(DeviceContext& context, const kernel::FileObject* file);

}  // namespace quill::driver
