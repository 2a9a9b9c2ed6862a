#include "driver/core/driver_entry.h"

#include "driver/core/adapter_common.h"
#include "driver/core/control_device.h"
#include "driver/core/device_context.h"
#include "driver/core/device_lifecycle.h"
#include "driver/core/usb_configuration.h"
#include "driver/engine/device_profile.h"
#include "driver/ports/port_bringup.h"
#include "driver/engine/iso_streaming.h"
#include "driver/settings/settings_store.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/trace.h"

namespace quill::driver {

using namespace kernel;

namespace {

// The adapter device supports up to six subdevices: topology, two wave ports, MIDI.
constexpr std::uint32_t kMaximumSubdevices = 6;

// The MIDI input alternate setting the settings ask for: the pending one while a change is
// flagged, else the applied one.
std::uint32_t MidiInputModeFromSettings(DeviceProfile& profile) {
    std::int32_t mode = 0;
    {
        SpinLockGuard guard(profile.profileLock);
        const ProfileSettings& pending = profile.pending;
        const ProfileSettings& s = ProfileChangeCodeLocked(profile) != 0 ? pending : profile.current;
        mode = pending.midiInOverrideFlag != 0 ? pending.midiInOverrideValue : s.midiInLite;
    }
    return mode != 0 ? 1u : 0u;
}

// Creates the control device and configures the USB device; on failure everything it set
// up is undone except the context itself.
NtStatus ConfigureDevice(DeviceContext& context) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    UsbDevice& usb = context.usb;
    usb.format.profile = CurrentDeviceProfile();
    usb.format.link.Link(usb.format.profile);
    usb.format.highSpeed = 0;
    NtStatus status = ReadDescriptorsAndSelectConfiguration(usb);
    if (!NtSuccess(status)) {
        QUILL_TRACE(Error, Core, "new device: descriptors or configuration failed: 0x%08X",
                    static_cast<unsigned>(status));
        Unconfigure(usb);
        return status;
    }
    context.control.productId = ProductId(usb);
    status = CreateControlDevice(context);
    if (!NtSuccess(status)) {
        QUILL_TRACE(Error, Core, "new device: no free control device: 0x%08X", static_cast<unsigned>(status));
        return status;  // the caller unconfigures
    }
    if (usb.format.profile != nullptr) LoadDriverSettings(*usb.format.profile);
    QueryBusInterface(usb);
    const std::uint32_t mode = usb.format.profile != nullptr ? MidiInputModeFromSettings(*usb.format.profile) : 0;
    status = ChooseInterfaces(usb, mode);
    if (NtSuccess(status) && usb.format.highSpeed != 0) status = SetUpPipeRecords(usb);
    if (NtSuccess(status) && usb.format.highSpeed != 0) status = CreateControlLink(context);
    if (!NtSuccess(status)) {
        QUILL_TRACE(Error, Core, "dev%u: interfaces, pipes or control link failed: 0x%08X", context.instance,
                    static_cast<unsigned>(status));
        Unconfigure(usb);
        DeleteControlDevice(context);
    }
    return status;
}

// What a started high-speed device brings up: the stream engine with its worker and its
// isochronous streaming machinery, the MIDI pipes with their service thread, and the ports.
NtStatus BringUpDevice(DeviceContext& context, DeviceObject* device, Irp* irp, audio::IUnknown* adapter) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (context.usb.format.highSpeed != 0) {
        const NtStatus status = context.engine.Initialize(&context.usb, context.instance, context.instance);
        if (!NtSuccess(status)) {
            QUILL_TRACE(Error, Core, "dev%u: stream engine failed: 0x%08X", context.instance,
                        static_cast<unsigned>(status));
            return status;
        }
        context.engineReady = true;
        const engine::AsioClientOwner owner{&context.controlLock, &context,
                                            [](void* c) { AcquireContext(static_cast<DeviceContext*>(c)); },
                                            [](void* c) { ReleaseContext(static_cast<DeviceContext*>(c)); }};
        context.asioClient.Initialize(&context.engine, context.instance, &engine::TheAsioHub(), owner);
        context.engine.asio = &context.asioClient;
        // The transfer buffers live as long as the device. Without them the device runs but
        // cannot stream: a client's attach then fails.
        IsoStreaming* streaming = nullptr;
        if (NtSuccess(IsoStreaming::Create(context.engine, &streaming)))
            context.engine.machinery = streaming;
        else
            QUILL_TRACE(Warning, Core, "dev%u: no transfer buffers: the device cannot stream", context.instance);
        UsbDevice& usb = context.usb;
        // The MIDI side first, under the configuration lock: its pipes, then its port.
        WaitForSingleObject(&usb.configurationLock);
        NtStatus midi = usb.midi.BringUp(usb, context.instance);
        if (NtSuccess(midi)) {
            context.midiPort.out = &usb.midi.out;
            context.midiPort.in = &usb.midi.in;
            context.midiPort.engine = &context.engine;
            midi = ports::RegisterMidiSubdevice(context.midiPort, device, irp, adapter);
            if (!NtSuccess(midi))
                QUILL_TRACE(Error, Ports, "dev%u: MIDI port registration failed: 0x%08X", context.instance,
                            static_cast<unsigned>(midi));
        }
        usb.configurationLock.Set();
        if (!NtSuccess(midi)) return midi;
        const NtStatus ports = BringUpPorts(context, device, irp, adapter);
        if (!NtSuccess(ports)) return ports;
    }
    ApplyStateEvent(context.usb.deviceState, StateEvent::BringUpDone);
    return STATUS_SUCCESS;
}

}  // namespace

NtStatus DriverEntry(DriverObject* driver, const UnicodeString* registryPath) {
    QUILL_PAGED_CODE();
    const NtStatus status = audio::PcInitializeAdapterDriver(driver, registryPath, &AddDevice);
    for (std::uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_POWER, IRP_MJ_PNP})
        driver->majorFunction[major] = &Dispatch;
    driver->majorFunction[IRP_MJ_SHUTDOWN] = &DispatchShutdown;
    driver->driverUnload = &DriverUnload;
    SaveServiceKeyPath(registryPath);
    InitializeDeviceProfile();
    engine::TheAsioHub().Initialize();
    if (NtSuccess(status))
        QUILL_TRACE(Info, Core, "driver: loaded");
    else
        QUILL_TRACE(Error, Core, "driver: port class initialisation failed: 0x%08X", static_cast<unsigned>(status));
    return status;
}

void DriverUnload(DriverObject*) {
    QUILL_PAGED_CODE();
    FreeServiceKeyPath();
    ResetDeviceProfile();
    QUILL_TRACE(Info, Core, "driver: unloaded");
}

NtStatus AddDevice(DriverObject* driver, DeviceObject* physicalDevice) {
    QUILL_PAGED_CODE();
    NtStatus status =
        audio::PcAddAdapterDevice(driver, physicalDevice, &StartDevice, kMaximumSubdevices, kAdapterExtensionSize);
    if (!NtSuccess(status)) return status;
    DeviceObject* device = physicalDevice->attachedDevice;  // the new adapter device
    DeviceRecord* record = RecordOf(device);
    if (record == nullptr) return STATUS_UNSUCCESSFUL;
    record->kind = &AdapterDeviceKind();
    record->context = nullptr;
    record->driver = driver;
    record->physicalDevice = physicalDevice;
    // The shutdown dispatch runs only for a registered device.
    return RegisterShutdownNotification(device);
}

NtStatus StartDevice(DeviceObject* device, Irp* irp, audio::ResourceList* resources) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    DeviceRecord* record = RecordOf(device);
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    record->context = nullptr;
    DeviceContext* context = CreateDeviceContext();
    if (context == nullptr) {
        QUILL_TRACE(Error, Core, "new device: no memory for its context: it runs without ports or control device");
        return STATUS_SUCCESS;
    }
    context->tick = &DeviceTick;
    context->driver = record->driver;
    context->physicalDevice = record->physicalDevice;
    context->usbTargetDevice = record->physicalDevice;
    context->adapterDevice = device;
    InitializeUsbDevice(context->usb, record->physicalDevice);
    record->context = context;

    const NtStatus configured = ConfigureDevice(*context);
    AcquireContext(context);  // the start reference
    if (!NtSuccess(configured)) {
        context->adapter = nullptr;
        Unconfigure(context->usb);
        context->driver = nullptr;
        context->physicalDevice = context->usbTargetDevice = nullptr;
        ReleaseContext(context);
        record->context = nullptr;
        return STATUS_SUCCESS;
    }

    AdapterCommon* adapter = AdapterCommon::Create();
    if (adapter == nullptr) {
        QUILL_TRACE(Error, Core, "dev%u: no memory for the adapter object", context->instance);
        // No adapter destruction will follow: release what start set up here.
        Unconfigure(context->usb);
        record->context = nullptr;
        ReleaseContext(context);
        return STATUS_UNSUCCESSFUL;
    }
    void* common = nullptr;
    (void)adapter->QueryInterface(IID_IAdapterCommon, &common);  // its own interface: always answered
    adapter->Release();  // the creation reference; the interface reference remains
    auto* adapterCommon = static_cast<IAdapterCommon*>(common);
    // Without the power-management registration the adapter would go with start's last
    // reference, and the device with it, behind a start reported as successful.
    NtStatus registered = STATUS_SUCCESS;
    if (NtSuccess(adapterCommon->Init(resources, device)))
        registered = audio::PcRegisterAdapterPowerManagement(adapterCommon, device);
    context->adapter = adapter;

    const NtStatus broughtUp =
        NtSuccess(registered) ? BringUpDevice(*context, device, irp, adapterCommon) : registered;
    if (!NtSuccess(broughtUp)) {
        QUILL_TRACE(Error, Core, "dev%u: start failed: 0x%08X", context->instance, static_cast<unsigned>(broughtUp));
        adapterCommon->Release();
        return STATUS_UNSUCCESSFUL;
    }
    StartTick(context->engineTick);
    QUILL_TRACE(Info, Core, "dev%u: started: %s speed, product 0x%04X, release 0x%04X", context->instance,
                context->usb.format.highSpeed != 0 ? "high" : "full", context->control.productId,
                DeviceRelease(context->usb));
    // From here the power-management registration keeps the adapter alive.
    adapterCommon->Release();
    return STATUS_SUCCESS;
}

NtStatus DispatchShutdown(DeviceObject* device, Irp* irp) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (device == nullptr || device->deviceExtension == nullptr) return STATUS_INVALID_PARAMETER;
    irp->ioStatus.status = STATUS_SUCCESS;
    irp->ioStatus.information = 0;
    CompleteRequest(irp);
    return STATUS_SUCCESS;
}

}  // namespace quill::driver
