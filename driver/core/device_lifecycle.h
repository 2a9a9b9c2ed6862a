// A started device's life after start: power changes, the tick, and the teardown when the
// adapter object goes.
#pragma once

#include <cstdint>

namespace quill::driver {

struct DeviceContext;

// Device power D0: if the device is still connected, resume it and restart its tick.
void PowerUpDevice(DeviceContext& context);
// Device power D1 to D3: stop the tick, save the settings, mark the device powered down.
void PowerDownDevice(DeviceContext& context);
// The device core's tick routine, called by the engine tick at DISPATCH_LEVEL.
void DeviceTick(DeviceContext* context, std::uint64_t elapsed);
// The adapter object's destruction: stop, save, mark removed, unconfigure and release the
// start reference.
void TearDownDevice(DeviceContext& context);

}  // namespace quill::driver
