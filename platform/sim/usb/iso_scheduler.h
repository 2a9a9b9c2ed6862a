// The isochronous transfers of a simulated USB target, scheduled in virtual time.
//
// Transfers of one pipe run back to back: one queued while the previous one is still running
// starts right after it; one queued after a gap starts at the next frame, and the device is
// told how many (micro)frames went without a transfer. Each transfer costs one scheduler event
// at its completion time, when the packets of all its (micro)frames are computed at once. OUT
// packets reach the device in bus-time order before any IN packet of the same (micro)frame is
// produced, so a loopback in the device sees what was played.
//
// submit() comes from client drivers at IRQL <= DISPATCH_LEVEL and takes the target's lock;
// cancelLocked() expects it held. Completions go through the target's CompletionDelivery.
#pragma once

#include <cstdint>

#include "platform/sim/usb/completion_delivery.h"
#include "platform/sim/usb/fault_injector.h"
#include "platform/sim/usb/target_state.h"

namespace quill::sim::usb {

class IsoScheduler {
public:
    IsoScheduler(TargetState& target, CompletionDelivery& delivery, FaultInjector& faults)
        : target_(target), delivery_(delivery), faults_(faults) {}

    kernel::NtStatus submit(quill::usb::TransferRequest* request);
    // Lock held, for a pending transfer being cancelled that was not injected to fail: the
    // packets of (micro)frames that have passed were transferred, the others are cancelled,
    // and the (micro)frames it leaves unused are free for the next transfer. The caller then
    // finishes it.
    void cancelLocked(quill::usb::TransferRequest* request, RequestState& state);

private:
    kernel::NtStatus validateLocked(const quill::usb::TransferRequest* request,
                                    const quill::usb::PipeObject& pipe) const;
    // The start (micro)frame of a transfer on a pipe that is not failing; tells the device
    // about a gap before it.
    std::uint64_t startIntervalLocked(quill::usb::PipeObject& pipe, std::uint64_t earliest);
    // Hands the pipe's queued OUT packets of (micro)frames before `untilInterval` to the
    // device, each once.
    void deliverOutLocked(quill::usb::PipeObject& pipe, std::uint64_t untilInterval);
    // Fills the first `packets` IN packets of a transfer, after what is played up to their end.
    void produceInLocked(quill::usb::TransferRequest* request, RequestState& state,
                         std::uint32_t packets);
    void completeLocked(quill::usb::TransferRequest* request, RequestState& state,
                        FinishedRequests& finished);
    void onDue(quill::usb::TransferRequest* request);

    TargetState& target_;
    CompletionDelivery& delivery_;
    FaultInjector& faults_;
};

}  // namespace quill::sim::usb
