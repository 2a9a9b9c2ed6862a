// Value types of the USB target: speeds, pipes, interface information and the status codes
// the bus reports per transfer and per packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::usb {

enum class Speed : std::uint8_t { Full, High };

// Status of a transfer or packet as the bus reports it (negative values are errors).
using UsbdStatus = std::uint32_t;
inline constexpr UsbdStatus USBD_STATUS_SUCCESS = 0x00000000;
inline constexpr UsbdStatus USBD_STATUS_PENDING = 0x40000000;
inline constexpr UsbdStatus USBD_STATUS_CRC = 0xC0000001;
inline constexpr UsbdStatus USBD_STATUS_STALL_PID = 0xC0000004;
inline constexpr UsbdStatus USBD_STATUS_DATA_OVERRUN = 0xC0000008;
inline constexpr UsbdStatus USBD_STATUS_NOT_ACCESSED = 0xC000000F;
inline constexpr UsbdStatus USBD_STATUS_ENDPOINT_HALTED = 0xC0000030;
inline constexpr UsbdStatus USBD_STATUS_INVALID_PARAMETER = 0x80000300;
inline constexpr UsbdStatus USBD_STATUS_ISOCH_REQUEST_FAILED = 0xC0000B00;
inline constexpr UsbdStatus USBD_STATUS_DEVICE_GONE = 0xC0007000;
inline constexpr UsbdStatus USBD_STATUS_CANCELED = 0xC0010000;
constexpr bool UsbdSuccess(UsbdStatus status) { return (status & 0xC0000000u) != 0xC0000000u; }

// Bits of the port status.
inline constexpr std::uint32_t USBD_PORT_ENABLED = 0x00000001;
inline constexpr std::uint32_t USBD_PORT_CONNECTED = 0x00000002;

enum class PipeType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// Names an open endpoint of the selected configuration; valid until its interface's
// alternate setting changes or the device is deconfigured.
struct PipeObject;
using PipeHandle = PipeObject*;

struct PipeInfo {
    std::uint16_t maximumPacketSize = 0;  // bytes per (micro)frame, transactions included
    std::uint8_t endpointAddress = 0;     // bit 7 set: device-to-host
    std::uint8_t interval = 0;            // bInterval as the endpoint descriptor gives it
    PipeType type = PipeType::Control;
    PipeHandle handle = nullptr;
};

inline constexpr std::size_t kMaximumPipesPerInterface = 16;

struct InterfaceInfo {
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::uint8_t numberOfPipes = 0;
    PipeInfo pipes[kMaximumPipesPerInterface] = {};
};

constexpr bool EndpointIsIn(std::uint8_t endpointAddress) { return (endpointAddress & 0x80u) != 0; }

// Bytes an endpoint moves per (micro)frame: wMaxPacketSize bits 0-10 times the number of
// transactions in bits 11-12 (high-speed isochronous and interrupt endpoints).
constexpr std::uint32_t BytesPerInterval(std::uint16_t wMaxPacketSize) {
    const std::uint32_t transactions = 1u + ((wMaxPacketSize >> 11) & 3u);
    return (wMaxPacketSize & 0x7FFu) * (transactions > 3u ? 3u : transactions);
}

}  // namespace quill::usb
