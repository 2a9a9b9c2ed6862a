// The USB target of one device, as a client driver uses it.
//
// Driver code gets the target of its device from the physical device object it received
// in AddDevice, with TargetOf. The target stays usable until the driver has handled
// IRP_MN_REMOVE_DEVICE; after the device is gone its requests fail with
// STATUS_DEVICE_NOT_CONNECTED instead of touching the hardware.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/status.h"
#include "platform/usb/transfer.h"
#include "platform/usb/usb_types.h"

namespace quill::usb {

class UsbTarget {
public:
    virtual ~UsbTarget() = default;

    // Synchronous requests, PASSIVE_LEVEL only.

    // Copies up to length bytes of the device descriptor; *returned tells how many.
    [[nodiscard]] virtual kernel::NtStatus ReadDeviceDescriptor(void* buffer, std::uint32_t length,
                                                                std::uint32_t* returned) = 0;
    // Copies up to length bytes of configuration index's descriptor set (wTotalLength
    // bytes in all; read the first 9 to learn it).
    [[nodiscard]] virtual kernel::NtStatus ReadConfigurationDescriptor(std::uint8_t index, void* buffer,
                                                                       std::uint32_t length,
                                                                       std::uint32_t* returned) = 0;
    // Selects the configuration whose descriptor set is given (alternate setting 0 of
    // every interface); nullptr deconfigures the device and closes every pipe.
    [[nodiscard]] virtual kernel::NtStatus SelectConfiguration(const std::uint8_t* configuration,
                                                               std::uint32_t length) = 0;
    // Selects an interface's alternate setting and describes its pipes. Transfers still
    // pending on the interface's previous pipes complete with STATUS_CANCELLED.
    [[nodiscard]] virtual kernel::NtStatus SelectInterface(std::uint8_t interfaceNumber,
                                                           std::uint8_t alternateSetting,
                                                           InterfaceInfo* info) = 0;
    // Clears a halted pipe; pending transfers on it complete with STATUS_CANCELLED.
    [[nodiscard]] virtual kernel::NtStatus ResetPipe(PipeHandle pipe) = 0;
    // USBD_PORT_ENABLED and USBD_PORT_CONNECTED bits.
    [[nodiscard]] virtual kernel::NtStatus GetPortStatus(std::uint32_t* status) = 0;
    // The host controller's name in UTF-16 without terminator. *nameBytes receives the
    // name's full length; STATUS_BUFFER_TOO_SMALL (nothing copied) when it does not fit.
    [[nodiscard]] virtual kernel::NtStatus GetControllerName(char16_t* name, std::uint32_t capacityBytes,
                                                             std::uint32_t* nameBytes) = 0;
    // A vendor request to the device (requestType 0x40 or 0xC0) with setup.length bytes
    // of data in or out of data.
    [[nodiscard]] virtual kernel::NtStatus VendorRequest(const ControlSetup& setup, void* data,
                                                         std::uint32_t* transferred) = 0;

    // Requests, any level up to DISPATCH_LEVEL.

    // A request for up to maximumPackets isochronous packets (0 for bulk), from pool.
    [[nodiscard]] virtual kernel::NtStatus AllocateRequest(std::uint32_t maximumPackets,
                                                           TransferRequest** request) = 0;
    virtual void FreeRequest(TransferRequest* request) = 0;
    // Queues an isochronous transfer as soon as possible after the pipe's previous one.
    // STATUS_PENDING: the completion routine will run. Any other status: it will not.
    [[nodiscard]] virtual kernel::NtStatus SubmitIsochronous(TransferRequest* request) = 0;
    // Queues a bulk transfer. An IN transfer stays pending until the device has data.
    [[nodiscard]] virtual kernel::NtStatus SubmitBulk(TransferRequest* request) = 0;
    // Completes a pending request with STATUS_CANCELLED; false if it was not pending.
    virtual bool Cancel(TransferRequest* request) = 0;

    // The bus interface.
    virtual bool IsDeviceHighSpeed() = 0;
    // The current 1 ms bus frame number.
    virtual std::uint32_t QueryBusTime() = 0;
};

// The target of a device the USB bus driver enumerated; nullptr for any other device
// object.
UsbTarget* TargetOf(kernel::DeviceObject* physicalDevice);

}  // namespace quill::usb
