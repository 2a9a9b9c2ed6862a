// The USB side of device start and stop: descriptors, configuration, bus speed, stream
// formats, the MIDI interface's alternate setting and the pipe records.
#pragma once

#include <cstdint>

#include "driver/core/usb_device.h"
#include "platform/kernel/status.h"

namespace quill::driver {

// Prepares the record for a device whose USB target is the given physical device object.
void InitializeUsbDevice(UsbDevice& usb, kernel::DeviceObject* physicalDevice);

// Reads the device and configuration descriptors and selects the configuration.
[[nodiscard]] kernel::NtStatus ReadDescriptorsAndSelectConfiguration(UsbDevice& usb);
// Asks the bus whether the device runs at high speed and records the answer.
void QueryBusInterface(UsbDevice& usb);
// On a high-speed device: builds the stream format record and selects the MIDI interface's
// alternate setting from the settings (midiInputMode).
[[nodiscard]] kernel::NtStatus ChooseInterfaces(UsbDevice& usb, std::uint32_t midiInputMode);
// Selects an interface's alternate setting and keeps the bus's description of it. Any
// failure, a failed allocation included, leaves the interface, its entry and its pipes as
// they were. Interface numbers of 8 or more have no entry and are refused.
[[nodiscard]] kernel::NtStatus SelectAlternateSetting(UsbDevice& usb, std::uint8_t interfaceNumber,
                                                      std::uint8_t alternateSetting);
// Fills a pipe record from its interface's selected setting, selecting alternateSetting
// first when the interface has none yet. A setting without the pipe leaves the handle empty.
[[nodiscard]] kernel::NtStatus SetUpPipeRecord(UsbDevice& usb, PipeRecord& record, std::uint8_t interfaceNumber,
                                               std::uint8_t alternateSetting);
// The four pipe records of a high-speed device.
[[nodiscard]] kernel::NtStatus SetUpPipeRecords(UsbDevice& usb);
[[nodiscard]] kernel::NtStatus ChangeMidiInputMode(UsbDevice& usb, std::uint32_t mode);
// Deconfigures the device and frees every copy the configuration made.
void Unconfigure(UsbDevice& usb);

// Whether the bus still reports the device as connected.
bool DeviceConnected(UsbDevice& usb);

// bcdDevice and idProduct from the held device descriptor; 0 without one.
std::uint16_t DeviceRelease(const UsbDevice& usb);
std::uint16_t ProductId(const UsbDevice& usb);

}  // namespace quill::driver
