/*
 * Drives bulk transfers with scheduler events. submit() validates a request and queues it on its
 * pipe, then either schedules onDue() for that one request or makes sure the pipe has a poll
 * coming. onInPoll() fills waiting reads from the device; submit(), inReady() and onDue() arm it
 * again when there may be more to do. The queues and request states are shared under the target's
 * lock, and the events look their pipe or request up again because it may be gone by the time they
 * run.
 */
#include "platform/sim/usb/bulk_endpoints.h"

#include <algorithm>

namespace quill::sim::usb {

using namespace quill::kernel;
using quill::usb::PipeObject;
using quill::usb::PipeType;
using quill::usb::TransferRequest;

EventKey BulkEndpoints::atNextIntervalLocked(std::function<void()> handler) {
    // Adding one puts the event in a later interval, never the current one: in interval 7, with
    // 125 units per interval, it is set for 8 * 125 = 1000.
    const std::uint64_t next = (target_.currentIntervalLocked() + 1) * target_.intervalUnits;
    return target_.scheduleLocked(next, std::move(handler));
}

// Callers check pollQueued first, which keeps a pipe to one outstanding poll; onInPoll clears the
// flag.
void BulkEndpoints::pollLaterLocked(PipeObject* pipe) {
    pipe->pollQueued = true;
    atNextIntervalLocked([this, pipe] { onInPoll(pipe); });
}

// The checks come before any change, so a refused request keeps its status and phase and is not
// counted. A request must be Idle, which stops it from being queued twice.
NtStatus BulkEndpoints::submit(TransferRequest* request) {
    std::lock_guard<std::mutex> guard(target_.lock);
    RequestState* state = target_.stateOfLocked(request);
    if (state == nullptr) return STATUS_INVALID_PARAMETER;
    if (state->phase != RequestState::Phase::Idle) return STATUS_INVALID_DEVICE_STATE;
    PipeObject* pipe = target_.pipeOfLocked(request->pipe);
    if (pipe == nullptr || !pipe->open || pipe->type != PipeType::Bulk)
        return STATUS_INVALID_PARAMETER;
    if (!target_.connected) return STATUS_DEVICE_NOT_CONNECTED;
    const bool in = quill::usb::EndpointIsIn(pipe->address);
    // An OUT transfer of length zero needs no buffer; a read does.
    if (request->buffer == nullptr && (in || request->bufferLength != 0))
        return STATUS_INVALID_PARAMETER;
    // A read of length zero could never finish, since onInPoll takes zero bytes to mean that the
    // device has no data.
    if (in && request->bufferLength == 0) return STATUS_INVALID_PARAMETER;

    ++target_.stats.bulkSubmitted;
    request->status = STATUS_PENDING;
    request->usbdStatus = quill::usb::USBD_STATUS_PENDING;
    request->actualLength = 0;
    request->errorCount = 0;
    state->phase = RequestState::Phase::Pending;
    state->pipe = pipe;
    state->failing = false;
    // OUT transfers join the queue as well, so finishing the whole pipe reaches them too.
    pipe->queue.push_back(request);
    // A failing transfer, IN or OUT, fails at the next (micro)frame without reaching the
    // device; a good OUT transfer reaches it then.
    if (faults_.injectFailureLocked(pipe->address, quill::usb::USBD_STATUS_CRC, *state) || !in)
        state->dueKey = atNextIntervalLocked([this, request, pipe] { onDue(request, pipe); });
    else if (!pipe->pollQueued)
        pollLaterLocked(pipe);
    return STATUS_PENDING;
}

void BulkEndpoints::onDue(TransferRequest* request, PipeObject* handle) {
    delivery_.finishDue(request, [this](TransferRequest* due, RequestState& state,
                                        FinishedRequests& finished) {
        // The device is called with the target's lock held, so it must not call inReady() from
        // inside this; that would lock the same mutex again.
        target_.device->bulkOut(state.pipe->address, static_cast<const std::uint8_t*>(due->buffer),
                                due->bufferLength);
        delivery_.finishLocked(due, STATUS_SUCCESS, quill::usb::USBD_STATUS_SUCCESS, finished);
        due->actualLength = due->bufferLength;
    });
    // The reads queued behind a failed one were held back by it.
    std::lock_guard<std::mutex> guard(target_.lock);
    // Looked up again because completions have just run without the lock and may have closed the
    // pipe.
    PipeObject* pipe = target_.pipeOfLocked(handle);
    if (pipe != nullptr && quill::usb::EndpointIsIn(pipe->address) && !pipe->queue.empty() &&
        !pipe->pollQueued && target_.connected)
        pollLaterLocked(pipe);
}

void BulkEndpoints::onInPoll(PipeObject* handle) {
    FinishedRequests finished;
    {
        std::lock_guard<std::mutex> guard(target_.lock);
        PipeObject* pipe = target_.pipeOfLocked(handle);
        if (pipe == nullptr) return;
        // Cleared before serving, so a read submitted from a completion, or data announced later,
        // can queue the next poll.
        pipe->pollQueued = false;
        while (!pipe->queue.empty() && target_.connected) {
            TransferRequest* request = pipe->queue.front();
            // A read set to fail fails when due without reaching the device; the reads
            // behind it wait, so that the device's data keeps its order.
            if (target_.stateOfLocked(request)->failing) break;
            // The result is capped at the buffer length before it is recorded as the actual
            // length. A short read still completes its request.
            const std::uint32_t bytes = std::min(
                target_.device->bulkIn(pipe->address, static_cast<std::uint8_t*>(request->buffer),
                                       request->bufferLength),
                request->bufferLength);
            if (bytes == 0) break;  // stays pending until the device has data
            // This also takes the request off the pipe's queue, which is what moves the loop on to
            // the next read.
            delivery_.finishLocked(request, STATUS_SUCCESS, quill::usb::USBD_STATUS_SUCCESS,
                                   finished);
            request->actualLength = bytes;
        }
    }
    delivery_.deliver(finished);
}

void BulkEndpoints::inReady(std::uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(target_.lock);
    for (auto& [key, pipe] : target_.pipes) {
        if (!pipe->open || pipe->address != endpoint || pipe->type != PipeType::Bulk ||
            pipe->queue.empty() || pipe->pollQueued)
            continue;
        // A pipe without waiting reads was skipped above; its data is fetched once submit() queues
        // a read and a poll.
        pollLaterLocked(pipe.get());
    }
}

}  // namespace quill::sim::usb
