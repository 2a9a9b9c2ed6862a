// UsbDevice: the USB and device-core part of a device's context — the format controller's
// device facts, the USB configuration, the pipe records, the device state and the locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/core/device_state.h"
#include "driver/core/stream_formats.h"
#include "driver/engine/midi/midi_transport.h"
#include "driver/engine/profile_command.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/locks.h"
#include "platform/usb/target.h"

namespace quill::driver {

struct UsbDevice;

inline constexpr std::uint32_t kClientRateDefault = 44100;
inline constexpr std::size_t kInterfaceTableEntries = 8;

// The per-device link to the driver-wide profile and the device facts the engine reads.
struct FormatController {
    DeviceProfile* profile = nullptr;
    ProfileLink link;  // every profile operation of this device, under its command lock
    std::uint32_t highSpeed = 0;  // 1 when the bus reports high speed
    // Device streaming rate, client-side rate and the client-side rate a change waits for.
    std::uint32_t deviceRate = kClientRateDefault;
    std::uint32_t clientRate = kClientRateDefault;
    std::uint32_t pendingRate = kClientRateDefault;
    kernel::SpinLock lock;
};

// One pipe the engine or the MIDI transport uses: which pipe of which interface, and, once
// set up, its handle and description.
struct PipeRecord {
    std::uint8_t pipeIndex = 0;
    std::uint8_t interfaceNumber = 0;
    UsbDevice* owner = nullptr;
    usb::PipeHandle handle = nullptr;
    std::uint16_t maximumPacketSize = 0;
    std::uint8_t endpointAddress = 0;
    std::uint8_t interval = 0;
    usb::PipeType type = usb::PipeType::Control;
};

// The selected alternate setting of one interface, as the bus described it (pool copy).
struct InterfaceEntry {
    usb::InterfaceInfo* info = nullptr;
    std::uint32_t size = 0;
};

struct UsbDevice {
    FormatController format;
    StreamFormatRecord streamFormats;
    InterfaceEntry interfaces[kInterfaceTableEntries];

    std::uint8_t* deviceDescriptor = nullptr;  // 18 bytes, pool
    std::uint32_t deviceDescriptorSize = 0;
    std::uint8_t* configurationDescriptor = nullptr;  // wTotalLength bytes, pool
    std::uint32_t configurationSize = 0;
    std::uint32_t configurationRequested = 0;
    const std::uint8_t* selectedConfiguration = nullptr;  // empty when unconfigured
    std::uint32_t selectedLength = 0;

    kernel::DeviceObject* targetDevice = nullptr;  // the physical device object
    usb::UsbTarget* target = nullptr;
    std::uint32_t midiInputMode = 0;  // alternate setting of the MIDI interface

    PipeRecord midiPipeA;
    PipeRecord midiPipeB;
    PipeRecord playbackPipe;
    PipeRecord capturePipe;
    engine::MidiTransport midi;  // high-speed devices only (midi.ready())

    // Written by start, power and removal, read by every control request.
    std::atomic<std::int32_t> deviceState{kStateNotStarted};
    std::uint16_t instance = 0;

    // Serialises MIDI start and stop, system resume handling and power changes.
    kernel::Event configurationLock;
    kernel::SpinLock lock;
};

}  // namespace quill::driver
