#include "platform/sim/usb/iso_scheduler.h"

#include <algorithm>

#include "platform/sim/machine.h"
#include "platform/sim/usb/host_controller.h"

namespace quill::sim::usb {

using namespace quill::kernel;
using quill::usb::PipeObject;
using quill::usb::PipeType;
using quill::usb::TransferRequest;

namespace {
// A gap is the host's when some event in the time the deepest transfer queue covers (four
// 4 ms transfers) before the queue ran dry ran this late: half the shortest transfer, far
// above anything the driver's own work takes.
constexpr std::uint64_t kHostLateWindow = 160'000;   // 16 ms
constexpr std::uint64_t kHostLateThreshold = 5'000;  // 500 µs
}  // namespace

NtStatus IsoScheduler::validateLocked(const TransferRequest* request,
                                      const PipeObject& pipe) const {
    const std::uint32_t n = request->packetCount;
    if (n == 0 || n > request->maximumPackets || request->buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::uint32_t perInterval = quill::usb::BytesPerInterval(pipe.maximumPacketSize);
    const bool in = quill::usb::EndpointIsIn(pipe.address);
    for (std::uint32_t i = 0; i < n; ++i) {
        const quill::usb::IsoPacket& p = request->packets[i];
        if (p.offset > request->bufferLength) return STATUS_INVALID_PARAMETER;
        if (in) {
            if (i + 1 < n && request->packets[i + 1].offset < p.offset)
                return STATUS_INVALID_PARAMETER;
        } else if (p.length > perInterval ||
                   std::uint64_t{p.offset} + p.length > request->bufferLength) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

NtStatus IsoScheduler::submit(TransferRequest* request) {
    std::lock_guard<std::mutex> guard(target_.lock);
    RequestState* state = target_.stateOfLocked(request);
    if (state == nullptr) return STATUS_INVALID_PARAMETER;
    if (state->phase != RequestState::Phase::Idle) return STATUS_INVALID_DEVICE_STATE;
    PipeObject* pipe = target_.pipeOfLocked(request->pipe);
    if (pipe == nullptr || !pipe->open || pipe->type != PipeType::Isochronous)
        return STATUS_INVALID_PARAMETER;
    if (!target_.connected) return STATUS_DEVICE_NOT_CONNECTED;
    if (const NtStatus valid = validateLocked(request, *pipe); !NtSuccess(valid)) return valid;
    // A bus short of resources refuses the request outright.
    if (faults_.refuseSubmissionLocked(pipe->address)) return STATUS_INSUFFICIENT_RESOURCES;

    ++target_.stats.isochronousSubmitted;
    for (std::uint32_t i = 0; i < request->packetCount; ++i) {
        request->packets[i].actualLength = 0;
        request->packets[i].status = quill::usb::USBD_STATUS_NOT_ACCESSED;
    }
    request->actualLength = 0;
    request->errorCount = 0;
    request->status = STATUS_PENDING;
    request->usbdStatus = quill::usb::USBD_STATUS_PENDING;
    state->phase = RequestState::Phase::Pending;
    state->pipe = pipe;
    state->delivered = 0;
    state->failing = false;

    // As soon as possible means the next frame: a high-speed transfer starts on a frame's
    // first microframe, so that transfers of different pipes and devices share frames.
    const std::uint64_t perFrame = kFrameUnits / target_.intervalUnits;
    const std::uint64_t earliest = (target_.currentIntervalLocked() / perFrame + 1) * perFrame;
    std::uint64_t start = earliest;
    std::uint64_t due = 0;
    if (faults_.injectFailureLocked(pipe->address, quill::usb::USBD_STATUS_ISOCH_REQUEST_FAILED,
                                    *state)) {
        // The transfer never reaches the device; it fails in the next (micro)frame.
        due = earliest * target_.intervalUnits;
    } else {
        start = startIntervalLocked(*pipe, earliest);
        pipe->streaming = true;
        pipe->nextFreeInterval = start + request->packetCount;
        due = pipe->nextFreeInterval * target_.intervalUnits;
    }
    state->firstInterval = start;
    const std::uint64_t startUnits = start * target_.intervalUnits;
    request->startFrame = static_cast<std::uint32_t>(startUnits / kFrameUnits);
    request->startMicroframe =
        static_cast<std::uint32_t>((startUnits % kFrameUnits) / kMicroframeUnits);
    pipe->queue.push_back(request);
    state->dueKey = target_.scheduleLocked(due, [this, request] { onDue(request); });
    return STATUS_PENDING;
}

std::uint64_t IsoScheduler::startIntervalLocked(PipeObject& pipe, std::uint64_t earliest) {
    if (!pipe.streaming) {
        pipe.leadToRegain = 0;
        return earliest;
    }
    if (pipe.nextFreeInterval >= earliest) {
        const std::uint64_t start = pipe.nextFreeInterval;  // right after the previous transfer
        const std::uint64_t lead = start - earliest;
        if (pipe.leadToRegain != 0 && 2 * lead >= pipe.leadToRegain) pipe.leadToRegain = 0;
        if (pipe.leadToRegain == 0) pipe.steadyLead = lead;
        return start;
    }
    // In realtime mode the host can fall behind the wall clock; a gap that follows such a
    // moment is the host's, not the driver's. So is one that comes before the stream got
    // back at least half the lead the host's delay took from it: the stream resumes right
    // behind the bus, and from there any ordinary dispatch delay is a gap.
    const std::uint64_t dryAt = pipe.nextFreeInterval * target_.intervalUnits;
    const std::uint64_t since = dryAt > kHostLateWindow ? dryAt - kHostLateWindow : 0;
    const std::uint64_t lateBy = target_.machine.scheduler().latenessSince(since);
    const bool hostLate = lateBy >= kHostLateThreshold || pipe.leadToRegain != 0;
    if (lateBy >= kHostLateThreshold && pipe.leadToRegain == 0)
        pipe.leadToRegain = std::max<std::uint64_t>(pipe.steadyLead, 1);
    target_.device->isoGap(pipe.address, earliest - pipe.nextFreeInterval, hostLate);
    return earliest;
}

void IsoScheduler::deliverOutLocked(PipeObject& pipe, std::uint64_t untilInterval) {
    for (TransferRequest* request : pipe.queue) {
        RequestState* state = target_.stateOfLocked(request);
        if (state->failing) continue;
        auto* data = static_cast<const std::uint8_t*>(request->buffer);
        while (state->delivered < request->packetCount &&
               state->firstInterval + state->delivered < untilInterval) {
            quill::usb::IsoPacket& p = request->packets[state->delivered];
            const std::uint64_t begin =
                (state->firstInterval + state->delivered) * target_.intervalUnits;
            p.status = target_.connected
                           ? target_.device->isoOut(pipe.address, begin,
                                                    begin + target_.intervalUnits,
                                                    data + p.offset, p.length)
                           : quill::usb::USBD_STATUS_DEVICE_GONE;
            p.actualLength = quill::usb::UsbdSuccess(p.status) ? p.length : 0;
            ++state->delivered;
        }
    }
}

void IsoScheduler::produceInLocked(TransferRequest* request, RequestState& state,
                                   std::uint32_t packets) {
    // What the device plays up to the end of these (micro)frames comes first.
    for (auto& [key, pipe] : target_.pipes)
        if (pipe->open && pipe->type == PipeType::Isochronous &&
            !quill::usb::EndpointIsIn(pipe->address))
            deliverOutLocked(*pipe, state.firstInterval + packets);
    auto* data = static_cast<std::uint8_t*>(request->buffer);
    const std::uint32_t perInterval = quill::usb::BytesPerInterval(state.pipe->maximumPacketSize);
    for (std::uint32_t i = 0; i < packets; ++i) {
        quill::usb::IsoPacket& p = request->packets[i];
        const std::uint32_t end =
            i + 1 < request->packetCount ? request->packets[i + 1].offset : request->bufferLength;
        const std::uint32_t capacity = std::min(end - p.offset, perInterval);
        const std::uint64_t begin = (state.firstInterval + i) * target_.intervalUnits;
        const IsoPacketResult result =
            target_.device->isoIn(state.pipe->address, begin, begin + target_.intervalUnits,
                                  data + p.offset, capacity);
        p.status = result.status;
        p.actualLength = std::min(result.bytes, capacity);
    }
}

void IsoScheduler::onDue(TransferRequest* request) {
    delivery_.finishDue(request, [this](TransferRequest* due, RequestState& state,
                                        FinishedRequests& finished) {
        completeLocked(due, state, finished);
    });
}

void IsoScheduler::completeLocked(TransferRequest* request, RequestState& state,
                                  FinishedRequests& finished) {
    if (quill::usb::EndpointIsIn(state.pipe->address))
        produceInLocked(request, state, request->packetCount);
    else
        deliverOutLocked(*state.pipe, state.firstInterval + request->packetCount);
    std::uint32_t errors = 0, bytes = 0;
    for (std::uint32_t i = 0; i < request->packetCount; ++i) {
        if (!quill::usb::UsbdSuccess(request->packets[i].status)) ++errors;
        bytes += request->packets[i].actualLength;
    }
    const bool allFailed = errors == request->packetCount;
    delivery_.finishLocked(request, allFailed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                           allFailed ? quill::usb::USBD_STATUS_ISOCH_REQUEST_FAILED
                                     : quill::usb::USBD_STATUS_SUCCESS,
                           finished);
    request->errorCount = errors;
    request->actualLength = bytes;
}

void IsoScheduler::cancelLocked(TransferRequest* request, RequestState& state) {
    PipeObject& pipe = *state.pipe;
    // Packets of (micro)frames that have already passed were transferred.
    const std::uint64_t now = target_.currentIntervalLocked();
    const std::uint64_t passed = now > state.firstInterval ? now - state.firstInterval : 0;
    const auto done =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(passed, request->packetCount));
    if (quill::usb::EndpointIsIn(pipe.address))
        produceInLocked(request, state, done);
    else
        deliverOutLocked(pipe, state.firstInterval + done);
    for (std::uint32_t i = done; i < request->packetCount; ++i) {
        request->packets[i].actualLength = 0;
        request->packets[i].status = quill::usb::USBD_STATUS_CANCELED;
    }
    request->actualLength = 0;
    for (std::uint32_t i = 0; i < request->packetCount; ++i)
        request->actualLength += request->packets[i].actualLength;
    request->errorCount = request->packetCount - done;
    // The (micro)frames it leaves unused are free for the next transfer.
    if (!pipe.queue.empty() && pipe.queue.back() == request)
        pipe.nextFreeInterval = state.firstInterval + done;
}

}  // namespace quill::sim::usb
