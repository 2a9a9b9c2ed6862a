/*
 * Takes requests from Pending through Completing to Idle. The finish functions record the outcome
 * under the lock and collect the requests; deliver() then runs their completion routines without
 * it. Requests finished outside a scheduler event wait in deferred_ until onDeliver() picks them
 * up.
 */
#include "platform/sim/usb/completion_delivery.h"

#include <algorithm>

#include "platform/sim/irql_state.h"
#include "platform/sim/machine.h"

namespace quill::sim::usb {

using namespace quill::kernel;
using quill::usb::PipeObject;
using quill::usb::TransferRequest;
using quill::usb::UsbdStatus;

void CompletionDelivery::finishLocked(TransferRequest* request, NtStatus status,
                                      UsbdStatus usbdStatus, FinishedRequests& finished) {
    RequestState* state = target_.stateOfLocked(request);
    // Zero means no event is outstanding: reads served by a poll have none, and finishDue clears
    // the key because its event is already running.
    if (state->dueKey != 0) {
        target_.machine.scheduler().cancel(state->dueKey);
        state->dueKey = 0;
    }
    if (state->pipe != nullptr) {
        auto& queue = state->pipe->queue;
        queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
    }
    state->phase = RequestState::Phase::Completing;
    request->status = status;
    request->usbdStatus = usbdStatus;
    // Tested first because STATUS_CANCELLED is itself an error code and would otherwise count as a
    // failure.
    if (status == STATUS_CANCELLED) ++target_.stats.cancelled;
    else if (!NtSuccess(status)) ++target_.stats.failed;
    else ++target_.stats.completed;
    finished.push_back(request);
}

void CompletionDelivery::finishQueueLocked(PipeObject& pipe, NtStatus status,
                                           UsbdStatus usbdStatus, FinishedRequests& finished) {
    while (!pipe.queue.empty()) finishLocked(pipe.queue.front(), status, usbdStatus, finished);
}

void CompletionDelivery::finishInjectedFailureLocked(TransferRequest* request,
                                                     RequestState& state,
                                                     FinishedRequests& finished) {
    // For an isochronous pipe all packets count as failed: 8 packets give an errorCount of 8.
    finishLocked(request, STATUS_UNSUCCESSFUL, state.failStatus, finished);
    if (state.pipe->type == quill::usb::PipeType::Isochronous)
        request->errorCount = request->packetCount;
}

void CompletionDelivery::deliverLaterLocked(const FinishedRequests& finished) {
    if (finished.empty()) return;
    deferred_.insert(deferred_.end(), finished.begin(), finished.end());
    target_.scheduleLocked(target_.now(), [this] { onDeliver(); });
}

void CompletionDelivery::onDeliver() {
    FinishedRequests finished;
    {
        std::lock_guard<std::mutex> guard(target_.lock);
        // Takes everything handed over so far. If two calls each scheduled an event, the first
        // delivers both batches and the second finds the list empty.
        finished.swap(deferred_);
    }
    deliver(finished);
}

void CompletionDelivery::deliver(const FinishedRequests& finished) {
    for (TransferRequest* request : finished) {
        {
            // The lock is taken anew for each request because an earlier completion may have freed
            // a later one.
            std::lock_guard<std::mutex> guard(target_.lock);
            RequestState* state = target_.stateOfLocked(request);
            if (state == nullptr || state->phase != RequestState::Phase::Completing) continue;
            // Set before the routine runs, so that the routine can submit the same request again.
            state->phase = RequestState::Phase::Idle;
        }
        if (request->completion != nullptr) {
            IrqlScope dispatch(DISPATCH_LEVEL);
            request->completion(request, request->context);
        }
    }
}

// Removing the pointer also keeps a new request at the same address from being mistaken for the
// freed one.
void CompletionDelivery::forgetLocked(TransferRequest* request) {
    deferred_.erase(std::remove(deferred_.begin(), deferred_.end(), request), deferred_.end());
}

}  // namespace quill::sim::usb
