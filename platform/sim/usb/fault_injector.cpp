/*
 * Keeps a set of failure counters and a halt flag per endpoint address, all guarded by the
 * target's lock. Tests arm them through calls that take the lock, and the transfer code spends
 * them through the Locked queries, one unit per hit. Stalling and disconnecting also end transfers
 * that are already waiting, gathering them in a local list that is passed on for delivery before
 * the lock is released.
 */
#include "platform/sim/usb/fault_injector.h"

namespace quill::sim::usb {

using namespace quill::kernel;

void FaultInjector::failNextTransfers(std::uint8_t endpoint, std::uint32_t count) {
    std::lock_guard<std::mutex> guard(target_.lock);
    // The count replaces what is left of an earlier one: arming 3 and then 2 leaves 2, and 0
    // disarms the fault.
    endpoints_[endpoint].failNext = count;
}

void FaultInjector::refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count) {
    std::lock_guard<std::mutex> guard(target_.lock);
    endpoints_[endpoint].refuseNext = count;
}

void FaultInjector::failNextPipeResets(std::uint8_t endpoint, std::uint32_t count) {
    std::lock_guard<std::mutex> guard(target_.lock);
    endpoints_[endpoint].failResets = count;
}

void FaultInjector::stallEndpoint(std::uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(target_.lock);
    endpoints_[endpoint].halted = true;
    FinishedRequests finished;
    // Pipes are kept per interface, alternate setting and address, so the scan goes on after a
    // match.
    for (auto& [key, pipe] : target_.pipes)
        if (pipe->address == endpoint)
            delivery_.finishQueueLocked(*pipe, STATUS_UNSUCCESSFUL,
                                        quill::usb::USBD_STATUS_STALL_PID, finished);
    delivery_.deliverLaterLocked(finished);
}

void FaultInjector::disconnect() {
    std::lock_guard<std::mutex> guard(target_.lock);
    if (!target_.connected) return;
    target_.connected = false;
    FinishedRequests finished;
    for (auto& [request, state] : target_.requests)
        if (state->phase == RequestState::Phase::Pending)
            delivery_.finishLocked(request, STATUS_DEVICE_NOT_CONNECTED,
                                   quill::usb::USBD_STATUS_DEVICE_GONE, finished);
    delivery_.deliverLaterLocked(finished);
}

bool FaultInjector::refuseSubmissionLocked(std::uint8_t endpoint) {
    EndpointFaults& faults = endpoints_[endpoint];
    if (faults.refuseNext == 0) return false;
    --faults.refuseNext;
    return true;
}

bool FaultInjector::failPipeResetLocked(std::uint8_t endpoint) {
    EndpointFaults& faults = endpoints_[endpoint];
    if (faults.failResets == 0) return false;
    --faults.failResets;
    return true;
}

bool FaultInjector::injectFailureLocked(std::uint8_t endpoint, quill::usb::UsbdStatus injected,
                                        RequestState& state) {
    EndpointFaults& faults = endpoints_[endpoint];
    if (!faults.halted && faults.failNext == 0) return false;
    state.failing = true;
    // A halt wins over an armed failure and does not spend it: with failNext at 2, transfers fail
    // as halted and both failures remain once the halt clears.
    state.failStatus = faults.halted ? quill::usb::USBD_STATUS_ENDPOINT_HALTED : injected;
    if (!faults.halted) --faults.failNext;
    return true;
}

void FaultInjector::clearHaltLocked(std::uint8_t endpoint) { endpoints_[endpoint].halted = false; }

}  // namespace quill::sim::usb
