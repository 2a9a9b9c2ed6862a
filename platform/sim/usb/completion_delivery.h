// The one way a simulated USB target ends transfers: requests are finished under the
// target's lock, collected in the order they finished, and their completion routines run
// afterwards at DISPATCH_LEVEL with the lock released, so a routine may submit again.
//
// A scheduler event that finishes requests (a transfer falls due, bulk IN data is served)
// delivers them itself once it lets go of the lock. Anything else that finishes requests
// (cancel, pipe reset or close, stall, disconnect) comes from a caller that must not see a
// completion run inside its call; it hands them over and an event at the current time
// delivers them.
#pragma once

#include <vector>

#include "platform/sim/usb/target_state.h"

namespace quill::sim::usb {

// Requests finished in one step of the bus, in the order their completions run.
using FinishedRequests = std::vector<quill::usb::TransferRequest*>;

class CompletionDelivery {
public:
    explicit CompletionDelivery(TargetState& target) : target_(target) {}

    // Lock held. Ends a pending request's transfer with these statuses and counts it.
    void finishLocked(quill::usb::TransferRequest* request, kernel::NtStatus status,
                      quill::usb::UsbdStatus usbdStatus, FinishedRequests& finished);
    // Lock held. Finishes every transfer queued on the pipe, oldest first.
    void finishQueueLocked(quill::usb::PipeObject& pipe, kernel::NtStatus status,
                           quill::usb::UsbdStatus usbdStatus, FinishedRequests& finished);
    // Lock held, outside a scheduler event: the completions run in an event at the current
    // time (one event per call that hands over any).
    void deliverLaterLocked(const FinishedRequests& finished);
    // Lock not held, in the event that finished them: runs the completions now. One whose
    // request was freed meanwhile is skipped.
    void deliver(const FinishedRequests& finished);
    // Lock held. A request freed before its completion ran is never delivered.
    void forgetLocked(quill::usb::TransferRequest* request);

    // The event at a pending transfer's due time: a transfer injected to fail fails,
    // otherwise complete(request, state, finished) finishes it under the lock; then it is
    // delivered.
    template <class Complete>
    void finishDue(quill::usb::TransferRequest* request, Complete complete) {
        FinishedRequests finished;
        {
            std::lock_guard<std::mutex> guard(target_.lock);
            RequestState* state = target_.stateOfLocked(request);
            if (state == nullptr || state->phase != RequestState::Phase::Pending) return;
            state->dueKey = 0;
            if (state->failing)
                finishInjectedFailureLocked(request, *state, finished);
            else
                complete(request, *state, finished);
        }
        deliver(finished);
    }

private:
    void finishInjectedFailureLocked(quill::usb::TransferRequest* request, RequestState& state,
                                     FinishedRequests& finished);
    void onDeliver();

    TargetState& target_;
    // Finished outside a due event, delivered by the next deliver event.
    FinishedRequests deferred_;
};

}  // namespace quill::sim::usb
