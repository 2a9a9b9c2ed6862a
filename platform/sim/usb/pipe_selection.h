// Descriptors, configuration and interface selection, pipe resets and vendor requests of a
// simulated USB target: the requests a client driver sends at PASSIVE_LEVEL (the target
// checks the IRQL before it comes here).
//
// Each call takes the target's lock for its whole work, device calls included. Selecting a
// configuration or an alternate setting opens the pipes of the new setting and closes those
// it replaces; closing or resetting a pipe cancels its queued transfers, which are delivered
// through the target's CompletionDelivery.
#pragma once

#include <cstdint>

#include "platform/sim/usb/completion_delivery.h"
#include "platform/sim/usb/fault_injector.h"
#include "platform/sim/usb/target_state.h"

namespace quill::sim::usb {

class PipeSelection {
public:
    PipeSelection(TargetState& target, CompletionDelivery& delivery, FaultInjector& faults)
        : target_(target), delivery_(delivery), faults_(faults) {}

    kernel::NtStatus readDeviceDescriptor(void* buffer, std::uint32_t length,
                                          std::uint32_t* returned);
    kernel::NtStatus readConfigurationDescriptor(std::uint8_t index, void* buffer,
                                                 std::uint32_t length, std::uint32_t* returned);
    // nullptr deconfigures the device.
    kernel::NtStatus selectConfiguration(const std::uint8_t* configuration, std::uint32_t length);
    kernel::NtStatus selectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                                     quill::usb::InterfaceInfo* info);
    kernel::NtStatus resetPipe(quill::usb::PipeHandle pipe);
    kernel::NtStatus vendorRequest(const quill::usb::ControlSetup& setup, void* data,
                                   std::uint32_t* transferred);
    std::uint8_t configurationValue() const;

private:
    // Closes the open pipes of an interface (-1: of every interface).
    void closeInterfaceLocked(int interfaceNumber);

    TargetState& target_;
    CompletionDelivery& delivery_;
    FaultInjector& faults_;
    std::uint8_t configuration_ = 0;  // guarded by the target's lock
};

}  // namespace quill::sim::usb
