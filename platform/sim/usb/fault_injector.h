// The faults tests and tools inject into a simulated USB target, by endpoint address:
// transfers that fail, submissions the bus refuses, a stalled (halted) endpoint, pipe resets
// the device refuses, and the device dropping off the bus.
//
// The bus-side calls take the target's lock themselves (callers never hold it); the ...Locked
// queries come from the transfer units at submission with it held. Transfers a fault ends
// are delivered through the target's CompletionDelivery.
#pragma once

#include <cstdint>
#include <map>

#include "platform/sim/usb/completion_delivery.h"
#include "platform/sim/usb/target_state.h"

namespace quill::sim::usb {

class FaultInjector {
public:
    FaultInjector(TargetState& target, CompletionDelivery& delivery)
        : target_(target), delivery_(delivery) {}

    // The next `count` transfers of the endpoint fail when due.
    void failNextTransfers(std::uint8_t endpoint, std::uint32_t count);
    // The next `count` isochronous submissions are refused outright.
    void refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count);
    // The next `count` pipe resets of the endpoint fail: the device stalls the clear of its
    // halt, and the endpoint stays as it was.
    void failNextPipeResets(std::uint8_t endpoint, std::uint32_t count);
    // The endpoint halts: its queued transfers fail with a stall and later ones fail when due
    // until a pipe reset or an interface selection clears the halt.
    void stallEndpoint(std::uint8_t endpoint);
    // The connection drops: every pending transfer ends with STATUS_DEVICE_NOT_CONNECTED.
    void disconnect();

    // Lock held. Whether the bus, short of resources, refuses this submission (uses one up).
    bool refuseSubmissionLocked(std::uint8_t endpoint);
    // Lock held, for a transfer about to be queued: if the endpoint is halted or a failure is
    // pending (which it uses up), marks the transfer to fail when due, with
    // USBD_STATUS_ENDPOINT_HALTED or `injected`, and returns true.
    bool injectFailureLocked(std::uint8_t endpoint, quill::usb::UsbdStatus injected,
                             RequestState& state);
    // Lock held. Whether this pipe reset fails (uses one up).
    bool failPipeResetLocked(std::uint8_t endpoint);
    // Lock held. Selecting the interface or resetting the pipe clears the endpoint's halt.
    void clearHaltLocked(std::uint8_t endpoint);

private:
    struct EndpointFaults {
        std::uint32_t failNext = 0;
        std::uint32_t refuseNext = 0;
        std::uint32_t failResets = 0;
        bool halted = false;
    };

    TargetState& target_;
    CompletionDelivery& delivery_;
    std::map<std::uint8_t, EndpointFaults> endpoints_;  // guarded by the target's lock
};

}  // namespace quill::sim::usb
