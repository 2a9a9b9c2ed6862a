#include "driver/core/device_lifecycle.h"

#include "driver/core/device_context.h"
#include "driver/core/usb_configuration.h"
#include "driver/settings/settings_store.h"

namespace quill::driver {

using namespace kernel;

namespace {

void SaveDriverSettings() {
    if (DeviceProfile* profile = CurrentDeviceProfile()) SaveSettings(*profile);
}

}  // namespace

void PowerUpDevice(DeviceContext& context) {
    UsbDevice& usb = context.usb;
    if (!DeviceConnected(usb)) return;
    // The MIDI restart and the engine's resume join here with their subsystems.
    const std::int32_t s = usb.deviceState;
    if ((s < 0 || s > kStateRunning) && s != kStateSurpriseRemoved && s != kStateRemoved)
        usb.deviceState = kStateRunning;
    // The engine tick restarts here once the engine exists.
}

void PowerDownDevice(DeviceContext& context) {
    UsbDevice& usb = context.usb;
    // The engine tick stops here once the engine exists.
    SaveDriverSettings();
    const std::int32_t s = usb.deviceState;
    if (s != kStateNotStarted && s != kStatePoweredDown && s != kStateSurpriseRemoved && s != kStateRemoved)
        usb.deviceState = kStatePoweredDown;
    // The engine's suspend and the MIDI stop join here with their subsystems.
}

void DeviceTick(DeviceContext* context, std::uint64_t) {
    // MIDI pipe service and the engine tick run here for a running high-speed device.
    (void)context;
}

void TearDownDevice(DeviceContext& context) {
    UsbDevice& usb = context.usb;
    SaveDriverSettings();
    if (usb.deviceState != kStateNotStarted && usb.deviceState != kStateRemoved) usb.deviceState = kStateRemoved;
    // The engine shutdown and the MIDI pipes' release join here with their subsystems.
    context.adapter = nullptr;
    Unconfigure(usb);
    context.driver = nullptr;
    context.physicalDevice = nullptr;
    context.usbTargetDevice = nullptr;
    ReleaseContext(&context);  // the start reference
}

}  // namespace quill::driver
