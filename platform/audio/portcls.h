// The port class library's adapter-driver surface: driver and device registration, its
// request dispatch, and adapter power management. Ports and subdevices come with the
// miniports that need them.
#pragma once

#include <cstdint>

#include "platform/audio/unknown.h"
#include "platform/kernel/io.h"

namespace quill::audio {

// The port class library keeps its own data in the first bytes of an adapter device's
// extension; the driver's record follows.
inline constexpr std::uint32_t PORT_CLASS_DEVICE_EXTENSION_SIZE = 512;

struct ResourceList;  // hardware resources at start; a USB device has none
using StartDeviceRoutine = kernel::NtStatus (*)(kernel::DeviceObject* device, kernel::Irp* irp,
                                                ResourceList* resources);

// Installs the library's dispatch for every major function and the add-device routine.
[[nodiscard]] kernel::NtStatus PcInitializeAdapterDriver(kernel::DriverObject* driver,
                                                         const kernel::UnicodeString* registryPath,
                                                         kernel::AddDeviceRoutine addDevice);
// Creates the adapter's functional device object on top of the physical device's stack;
// startDevice runs when the device is started.
[[nodiscard]] kernel::NtStatus PcAddAdapterDevice(kernel::DriverObject* driver, kernel::DeviceObject* physicalDevice,
                                                  StartDeviceRoutine startDevice, std::uint32_t maxObjects,
                                                  std::uint32_t extensionSize);
// The library's handling of a request to an adapter device.
[[nodiscard]] kernel::NtStatus PcDispatchIrp(kernel::DeviceObject* device, kernel::Irp* irp);

struct DeviceCapabilities {
    bool surpriseRemovalOk = false;
};

inline constexpr Guid IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};

class IAdapterPowerManagement : public IUnknown {
public:
    // Device power states: 1 is D0 (on) to 4 is D3 (off).
    virtual void PowerChangeState(std::uint32_t newState) = 0;
    [[nodiscard]] virtual kernel::NtStatus QueryPowerChangeState(std::uint32_t newState) = 0;
    [[nodiscard]] virtual kernel::NtStatus QueryDeviceCapabilities(DeviceCapabilities* capabilities) = 0;

protected:
    ~IAdapterPowerManagement() = default;
};

// The library keeps a reference to the object's power interface and calls it on device
// power changes; it releases it when the device is removed.
[[nodiscard]] kernel::NtStatus PcRegisterAdapterPowerManagement(IUnknown* unknown, kernel::DeviceObject* device);

}  // namespace quill::audio
