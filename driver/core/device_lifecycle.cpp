/*
 * Carries a started device through power changes, the periodic tick and the final teardown.
 * Power-down stops the tick, marks the state, then suspends the engine and the MIDI side; power-up
 * runs the opposite way and restarts the tick last. The tick acts only while the shared device
 * state says running. Engine power commands are posted under the engine mutex, and the MIDI side
 * is changed under the USB configuration lock.
 */
#include "driver/core/device_lifecycle.h"

#include "driver/core/device_context.h"
#include "driver/core/usb_configuration.h"
#include "driver/ports/port_bringup.h"
#include "driver/settings/settings_store.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/trace.h"

namespace quill::driver {

using namespace kernel;

namespace {

void SaveDriverSettings() {
    // Without a current profile there is nothing to save, and power-down or teardown carries on.
    if (DeviceProfile* profile = CurrentDeviceProfile()) SaveSettings(*profile);
}

}  // namespace

void PowerUpDevice(DeviceContext& context) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    UsbDevice& usb = context.usb;
    if (!DeviceConnected(usb)) {
        QUILL_TRACE(Warning, Core, "dev%u: power up: the device is not connected", context.instance);
        return;
    }
    QUILL_TRACE(Info, Core, "dev%u: power up", context.instance);
    if (usb.format.highSpeed != 0) {
        WaitForSingleObject(&usb.configurationLock);
        // A MIDI input setting changed while powered down is selected before the pipes run.
        (void)usb.midi.ApplyInputSettingLocked(usb);
        usb.midi.PowerUp();
        usb.configurationLock.Set();
    }
    if (context.engineReady) {
        context.engine.engineMutex.Acquire();
        const std::uint32_t resumed = context.engine.PostPowerCommand(kPowerResume);
        context.engine.engineMutex.Release();
        // Zero means the engine did not resume, so it is suspended again; power-up still goes on,
        // and the tick can serve MIDI.
        if (resumed == 0) {
            QUILL_TRACE(Warning, Core, "dev%u: the engine did not resume: suspended again", context.instance);
            context.engine.engineMutex.Acquire();
            context.engine.PostPowerCommand(kPowerSuspend);
            context.engine.engineMutex.Release();
        }
    }
    // Resuming (2) or powered down (3) becomes running (1). A surprise removal (4) that came in
    // meanwhile stays 4, so the restarted tick finds nothing to do.
    ApplyStateEvent(usb.deviceState, StateEvent::DevicePowerUp);
    StartTick(context.engineTick);
}

void PowerDownDevice(DeviceContext& context) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    UsbDevice& usb = context.usb;
    QUILL_TRACE(Info, Core, "dev%u: power down", context.instance);
    StopTick(context.engineTick);
    SaveDriverSettings();
    // The state changes before the engine and the pipes are suspended, so a tick that reads it
    // from here on returns at once.
    ApplyStateEvent(usb.deviceState, StateEvent::DevicePowerDown);
    if (context.engineReady) {
        context.engine.engineMutex.Acquire();
        context.engine.PostPowerCommand(kPowerSuspend);
        context.engine.engineMutex.Release();
    }
    if (usb.format.highSpeed != 0) {
        WaitForSingleObject(&usb.configurationLock);
        usb.midi.PowerDown();
        usb.configurationLock.Set();
    }
}

void DeviceTick(DeviceContext* context, std::uint64_t) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    UsbDevice& usb = context->usb;
    if (usb.format.highSpeed == 0 || usb.deviceState != kStateRunning) return;
    usb.midi.Tick();
    // The state is read again because a power-down or surprise removal may change it while the
    // MIDI tick runs.
    if (context->engineReady && usb.deviceState == kStateRunning) context->engine.Tick();
}

void TearDownDevice(DeviceContext& context) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    UsbDevice& usb = context.usb;
    // Control requests on handles kept open wait here and afterwards meet a device that
    // says it is gone: no bus target, no worker, no ports.
    WaitForSingleObject(&context.controlLock);
    QUILL_TRACE(Info, Core, "dev%u: removal: stopping the engine and the ports", context.instance);
    StopTick(context.engineTick);
    SaveDriverSettings();
    ApplyStateEvent(usb.deviceState, StateEvent::Removal);
    // The engine first: once its worker has ended, no rate change can re-register a port.
    if (context.engineReady) context.engine.Shutdown();
    TearDownPorts(context);
    context.adapter = nullptr;
    // The bus target is cleared under the same lock that power changes and MIDI resumes take, so
    // none of them sees a half-unconfigured device.
    WaitForSingleObject(&usb.configurationLock);
    usb.midi.TearDown();
    Unconfigure(usb);
    usb.target = nullptr;
    usb.targetDevice = nullptr;
    usb.configurationLock.Set();
    context.driver = nullptr;
    context.physicalDevice = nullptr;
    context.usbTargetDevice = nullptr;
    UnhookAdapterDevice(&context);
    QUILL_TRACE(Info, Core, "dev%u: removed", context.instance);
    // The lock lives inside the context, so it must be set before the release below, which may
    // free that memory.
    context.controlLock.Set();
    ReleaseContext(&context);  // the start reference
}

}  // namespace quill::driver
