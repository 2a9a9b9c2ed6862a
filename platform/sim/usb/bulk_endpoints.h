// The bulk transfers of a simulated USB target. A bulk OUT transfer reaches the device and
// completes at the next (micro)frame. Bulk IN reads wait on their pipe, oldest first; the pipe
// is polled at the next (micro)frame after a read is queued or the device announces data,
// and each poll serves reads while the device has bytes for them.
//
// submit() comes from client drivers at IRQL <= DISPATCH_LEVEL and inReady() from the bus
// side (an event the device queued); both take the target's lock. Completions go through
// the target's CompletionDelivery.
#pragma once

#include <cstdint>

#include "platform/sim/usb/completion_delivery.h"
#include "platform/sim/usb/fault_injector.h"
#include "platform/sim/usb/target_state.h"

namespace quill::sim::usb {

class BulkEndpoints {
public:
    BulkEndpoints(TargetState& target, CompletionDelivery& delivery, FaultInjector& faults)
        : target_(target), delivery_(delivery), faults_(faults) {}

    kernel::NtStatus submit(quill::usb::TransferRequest* request);
    // The device has data for the bulk IN endpoint: pipes with waiting reads are polled.
    void inReady(std::uint8_t endpoint);

private:
    // Lock held. Runs `handler` at the start of the next (micro)frame.
    EventKey atNextIntervalLocked(std::function<void()> handler);
    void pollLaterLocked(quill::usb::PipeObject* pipe);
    // An OUT transfer, or a transfer set to fail, is due.
    void onDue(quill::usb::TransferRequest* request, quill::usb::PipeObject* pipe);
    void onInPoll(quill::usb::PipeObject* pipe);

    TargetState& target_;
    CompletionDelivery& delivery_;
    FaultInjector& faults_;
};

}  // namespace quill::sim::usb
