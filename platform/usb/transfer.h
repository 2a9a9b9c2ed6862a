// Transfer requests: allocated once through the target before streaming and reused for
// every submission. The caller fills the "in" fields, submits, and reads the "out" fields
// in its completion routine, which the bus calls at DISPATCH_LEVEL and from which the
// request may be submitted again.
#pragma once

#include <cstdint>

#include "platform/kernel/status.h"
#include "platform/usb/usb_types.h"

namespace quill::usb {

struct IsoPacket {
    std::uint32_t offset = 0;        // in: where the packet's bytes start in the buffer
    std::uint32_t length = 0;        // in (OUT only): bytes to send
    std::uint32_t actualLength = 0;  // out: bytes moved
    UsbdStatus status = USBD_STATUS_NOT_ACCESSED;  // out
};

struct TransferRequest;
using TransferCompletion = void (*)(TransferRequest* request, void* context);

struct TransferRequest {
    // In, before each submission.
    PipeHandle pipe = nullptr;
    void* buffer = nullptr;
    std::uint32_t bufferLength = 0;  // OUT: bytes to send; IN: room in the buffer
    std::uint32_t packetCount = 0;   // isochronous: packets[0..packetCount) are used
    TransferCompletion completion = nullptr;
    void* context = nullptr;

    // Out, valid in the completion routine.
    kernel::NtStatus status = kernel::STATUS_SUCCESS;
    UsbdStatus usbdStatus = USBD_STATUS_SUCCESS;
    std::uint32_t actualLength = 0;  // bytes moved in all
    std::uint32_t startFrame = 0;    // 1 ms bus frame in which the first packet ran
    std::uint32_t startMicroframe = 0;  // 0..7 within that frame (0 at full speed)
    std::uint32_t errorCount = 0;    // packets that failed

    // Fixed at allocation.
    std::uint32_t maximumPackets = 0;
    IsoPacket* packets = nullptr;  // maximumPackets entries, stored behind the request
    void* backend = nullptr;       // owned by the bus
};

// A control transfer's setup stage.
struct ControlSetup {
    std::uint8_t requestType = 0;  // bit 7 direction, bits 5-6 type, bits 0-4 recipient
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;  // bytes of the data stage
};

inline constexpr std::uint8_t kRequestTypeVendorDeviceOut = 0x40;
inline constexpr std::uint8_t kRequestTypeVendorDeviceIn = 0xC0;

}  // namespace quill::usb
