// The driver's entry points as the system sees them.
#pragma once

#include "platform/audio/portcls.h"
#include "platform/kernel/io.h"

namespace quill::driver {

[[nodiscard]] kernel::NtStatus DriverEntry(kernel::DriverObject* driver, const kernel::UnicodeString* registryPath);
[[nodiscard]] kernel::NtStatus AddDevice(kernel::DriverObject* driver, kernel::DeviceObject* physicalDevice);
[[nodiscard]] kernel::NtStatus StartDevice(kernel::DeviceObject* device, kernel::Irp* irp, audio::ResourceList* resources);
void DriverUnload(kernel::DriverObject* driver);
[[nodiscard]] kernel::NtStatus DispatchShutdown(kernel::DeviceObject* device, kernel::Irp* irp);
// Create, close, device control, power and plug-and-play for both kinds of device.
[[nodiscard]] kernel::NtStatus Dispatch(kernel::DeviceObject* device, kernel::Irp* irp);

}  // namespace quill::driver
