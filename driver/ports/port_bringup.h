// The device's ports at bring-up and teardown: the topology subdevice, then the wave
// subdevices with their physical connections (the MIDI subdevice joins ahead of them).
#pragma once

#include "platform/audio/portcls.h"
#include "platform/kernel/io.h"

namespace quill::driver {

struct DeviceContext;

// Registers "Topology" for the supported rates, then the wave ports for the device's rate
// and connects them. A failure fails the device's start.
[[nodiscard]] kernel::NtStatus BringUpPorts(DeviceContext& context, kernel::DeviceObject* device, kernel::Irp* irp,
                                            audio::IUnknown* adapter);
// Lets go of what the driver kept of its registrations (the port class library drops the
// registrations themselves at removal).
void TearDownPorts(DeviceContext& context);

}  // namespace quill::driver
