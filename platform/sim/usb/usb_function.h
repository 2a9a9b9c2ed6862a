// What the simulated bus asks of a device plugged into one of its ports. The bus calls
// these with its own lock held, so a device must never call back into the bus from them;
// to announce bulk IN data it calls Port::bulkInReady, which only queues an event.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb/transfer.h"
#include "platform/usb/usb_types.h"

namespace quill::sim::usb {

class Port;

struct IsoPacketResult {
    std::uint32_t bytes = 0;
    quill::usb::UsbdStatus status = quill::usb::USBD_STATUS_SUCCESS;
};

class UsbFunction {
public:
    virtual ~UsbFunction() = default;

    virtual quill::usb::Speed maximumSpeed() const = 0;
    virtual std::vector<std::uint8_t> deviceDescriptor() = 0;
    // The whole descriptor set of a configuration; empty if there is none.
    virtual std::vector<std::uint8_t> configurationDescriptor(std::uint8_t index) = 0;
    // 0 deconfigures.
    virtual bool setConfiguration(std::uint8_t value) = 0;
    virtual bool setInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) = 0;
    // A vendor request; false stalls it. IN requests fill data (setup.length bytes).
    virtual bool vendorRequest(const quill::usb::ControlSetup& setup, std::uint8_t* data,
                               std::uint32_t* transferred) = 0;

    // One isochronous packet in the (micro)frame [begin, end) of bus time (100-ns units).
    virtual IsoPacketResult isoIn(std::uint8_t endpoint, std::uint64_t begin, std::uint64_t end,
                                  std::uint8_t* data, std::uint32_t capacity) = 0;
    virtual quill::usb::UsbdStatus isoOut(std::uint8_t endpoint, std::uint64_t begin,
                                          std::uint64_t end, const std::uint8_t* data,
                                          std::uint32_t length) = 0;
    // (Micro)frames in which a streaming isochronous endpoint had no transfer; hostLate when
    // the simulated machine itself fell behind the wall clock just before (realtime mode).
    virtual void isoGap(std::uint8_t endpoint, std::uint64_t intervals, bool hostLate) = 0;

    virtual void bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) = 0;
    // Bytes the device has for a bulk IN endpoint, up to capacity; 0 while it has none.
    virtual std::uint32_t bulkIn(std::uint8_t endpoint, std::uint8_t* data,
                                 std::uint32_t capacity) = 0;

    // The port the device is plugged into, or nullptr once unplugged.
    virtual void attached(Port* port) = 0;
};

}  // namespace quill::sim::usb
