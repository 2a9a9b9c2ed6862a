// The port class library's adapter-driver surface in the simulated machine: it owns the
// adapter's functional device object, starts it, forwards power changes to the adapter's
// power management, routes pin opens to the audio stack and tears the device down at
// removal.
#include "platform/audio/portcls.h"

#include <map>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/sim/audio/audio_stack.h"

namespace quill::audio {

using namespace kernel;

namespace {

inline constexpr std::uint32_t kFileDeviceKs = 0x2f;

struct AdapterDevice {
    DeviceObject* lower = nullptr;
    StartDeviceRoutine start = nullptr;
    IAdapterPowerManagement* power = nullptr;
    std::uint32_t maxObjects = 0;
};

std::mutex gAdapterLock;
std::map<const DeviceObject*, AdapterDevice> gAdapters;

bool Find(const DeviceObject* device, AdapterDevice* out) {
    std::lock_guard<std::mutex> guard(gAdapterLock);
    auto it = gAdapters.find(device);
    if (it == gAdapters.end()) return false;
    *out = it->second;
    return true;
}

NtStatus Complete(Irp* irp, NtStatus status) {
    irp->ioStatus.status = status;
    CompleteRequest(irp);
    return status;
}

NtStatus DispatchPnp(DeviceObject* device, Irp* irp, const AdapterDevice& adapter) {
    switch (irp->minorFunction) {
        case IRP_MN_START_DEVICE: {
            // The bus starts the device first, then the adapter's own start runs.
            NtStatus status = ForwardIrpSynchronously(adapter.lower, irp);
            if (NtSuccess(status)) status = adapter.start(device, irp, nullptr);
            return Complete(irp, status);
        }
        case IRP_MN_REMOVE_DEVICE: {
            // The system has closed its pins by now; the subdevices go before the adapter,
            // whose last reference their miniports may hold.
            sim::audio::ClosePinsOfDevice(device);
            sim::audio::RemoveDeviceAudio(device);
            IAdapterPowerManagement* power = nullptr;
            {
                std::lock_guard<std::mutex> guard(gAdapterLock);
                power = gAdapters[device].power;
                gAdapters.erase(device);
            }
            // Dropping the power-management reference lets the adapter tear itself down.
            if (power != nullptr) power->Release();
            const NtStatus status = CallDriver(adapter.lower, irp);
            DetachDevice(adapter.lower);
            DeleteDevice(device);
            return status;
        }
        default:
            return CallDriver(adapter.lower, irp);
    }
}

NtStatus DispatchPower(Irp* irp, const AdapterDevice& adapter) {
    const auto& p = irp->parameters.power;
    if (p.type == PowerStateType::DevicePowerState && adapter.power != nullptr) {
        if (irp->minorFunction == IRP_MN_QUERY_POWER) {
            const NtStatus status = adapter.power->QueryPowerChangeState(p.state);
            if (!NtSuccess(status)) return Complete(irp, status);
        } else if (irp->minorFunction == IRP_MN_SET_POWER) {
            adapter.power->PowerChangeState(p.state);
        }
    }
    return CallDriver(adapter.lower, irp);
}

}  // namespace

NtStatus PcInitializeAdapterDriver(DriverObject* driver, const UnicodeString*, AddDeviceRoutine addDevice) {
    if (driver == nullptr || addDevice == nullptr) return STATUS_INVALID_PARAMETER;
    for (auto& dispatch : driver->majorFunction) dispatch = &PcDispatchIrp;
    driver->addDevice = addDevice;
    return STATUS_SUCCESS;
}

NtStatus PcAddAdapterDevice(DriverObject* driver, DeviceObject* physicalDevice, StartDeviceRoutine startDevice,
                            std::uint32_t maxObjects, std::uint32_t extensionSize) {
    if (driver == nullptr || physicalDevice == nullptr || startDevice == nullptr ||
        extensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER;
    DeviceObject* device = nullptr;
    const NtStatus status = CreateDevice(driver, extensionSize, nullptr, kFileDeviceKs, 0, false, &device);
    if (!NtSuccess(status)) return status;
    DeviceObject* lower = AttachDeviceToDeviceStack(device, physicalDevice);
    {
        std::lock_guard<std::mutex> guard(gAdapterLock);
        gAdapters[device] = AdapterDevice{lower, startDevice, nullptr, maxObjects};
    }
    device->flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NtStatus PcDispatchIrp(DeviceObject* device, Irp* irp) {
    AdapterDevice adapter;
    if (!Find(device, &adapter)) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (irp->majorFunction) {
        case IRP_MJ_PNP: return DispatchPnp(device, irp, adapter);
        case IRP_MJ_POWER: return DispatchPower(irp, adapter);
        case IRP_MJ_SYSTEM_CONTROL:
        case IRP_MJ_SHUTDOWN: return CallDriver(adapter.lower, irp);
        // Pins of the registered subdevices are the only things to open on the device.
        case IRP_MJ_CREATE: return Complete(irp, sim::audio::CreatePin(device, irp));
        case IRP_MJ_CLOSE: return Complete(irp, sim::audio::ClosePin(device, irp));
        default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NtStatus PcRegisterAdapterPowerManagement(IUnknown* unknown, DeviceObject* device) {
    if (unknown == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
    void* power = nullptr;
    const NtStatus status = unknown->QueryInterface(IID_IAdapterPowerManagement, &power);
    if (!NtSuccess(status)) return status;
    IAdapterPowerManagement* replaced = static_cast<IAdapterPowerManagement*>(power);
    NtStatus result = STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> guard(gAdapterLock);
        auto it = gAdapters.find(device);
        if (it != gAdapters.end()) {
            std::swap(replaced, it->second.power);
            result = STATUS_SUCCESS;
        }
    }
    // Released outside the lock: a last release runs the adapter's teardown.
    if (replaced != nullptr) replaced->Release();
    return result;
}

}  // namespace quill::audio
