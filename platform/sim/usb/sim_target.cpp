/*
 * Implements the driver-facing USB target mostly by forwarding: each call goes to the part that
 * owns the work, and this code adds the IRQL check, request memory, cancellation and a few direct
 * answers. A request is allocated and registered here, submitted through the isochronous or bulk
 * part, ended through the completion delivery, and finally freed here. The request table in the
 * shared state ties these steps together, because a request missing from it is neither cancelled
 * nor freed. The shared lock is not recursive, so methods that forward to a part do not take it
 * first.
 */
#include "platform/sim/usb/sim_target.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/sim/irql_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/usb/host_controller.h"

namespace quill::sim::usb {

using namespace quill::kernel;
using quill::usb::PipeType;
using quill::usb::TransferRequest;

namespace {
// The most packets one isochronous request may carry.
constexpr std::uint32_t kMaximumIsoPackets = 1024;
}  // namespace

// Members are initialized in the order the header declares them, so state_ must stay ahead of the
// parts that receive references to it, and delivery_ and faults_ ahead of the parts that use them.
// Passing *this here only binds a reference; no shared_ptr owns the target yet, so nothing may be
// scheduled during construction.
SimTarget::SimTarget(Machine& machine, HostController& controller,
                     std::shared_ptr<UsbFunction> device, quill::usb::Speed speed)
    : controller_(controller),
      speed_(speed),
      state_(machine, *this, std::move(device), speed),
      delivery_(state_),
      faults_(state_, delivery_),
      selection_(state_, delivery_, faults_),
      isochronous_(state_, delivery_, faults_),
      bulk_(state_, delivery_, faults_) {}

// Takes the due events of unfinished requests out of the scheduler, which outlives this target. A
// dueKey of 0 means there is no event to cancel.
SimTarget::~SimTarget() {
    std::lock_guard<std::mutex> guard(state_.lock);
    for (auto& [request, state] : state_.requests)
        if (state->dueKey != 0) state_.machine.scheduler().cancel(state->dueKey);
}

// Passes any level below DISPATCH_LEVEL, so APC_LEVEL is accepted as well as PASSIVE_LEVEL. On
// failure it reports the misuse to the verifier, and the caller returns before it takes the lock
// or reaches the device.
bool SimTarget::passiveCheck(const char* what) {
    if (CurrentIrqlRef() < DISPATCH_LEVEL) return true;
    state_.machine.verifier().report(std::string("USB request '") + what +
                                     "' sent at DISPATCH_LEVEL");
    return false;
}

// --- synchronous requests -------------------------------------------------------------

NtStatus SimTarget::ReadDeviceDescriptor(void* buffer, std::uint32_t length,
                                         std::uint32_t* returned) {
    if (!passiveCheck("read device descriptor")) return STATUS_INVALID_DEVICE_STATE;
    return selection_.readDeviceDescriptor(buffer, length, returned);
}

NtStatus SimTarget::ReadConfigurationDescriptor(std::uint8_t index, void* buffer,
                                                std::uint32_t length, std::uint32_t* returned) {
    if (!passiveCheck("read configuration descriptor")) return STATUS_INVALID_DEVICE_STATE;
    return selection_.readConfigurationDescriptor(index, buffer, length, returned);
}

NtStatus SimTarget::SelectConfiguration(const std::uint8_t* configuration, std::uint32_t length) {
    if (!passiveCheck("select configuration")) return STATUS_INVALID_DEVICE_STATE;
    return selection_.selectConfiguration(configuration, length);
}

NtStatus SimTarget::SelectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                                    quill::usb::InterfaceInfo* info) {
    if (!passiveCheck("select interface")) return STATUS_INVALID_DEVICE_STATE;
    return selection_.selectInterface(interfaceNumber, alternateSetting, info);
}

NtStatus SimTarget::ResetPipe(quill::usb::PipeHandle handle) {
    if (!passiveCheck("reset pipe")) return STATUS_INVALID_DEVICE_STATE;
    return selection_.resetPipe(handle);
}

// A disconnected device is not an error here: the call succeeds with a status of 0, and a
// connected one shows both the enabled and the connected flag.
NtStatus SimTarget::GetPortStatus(std::uint32_t* status) {
    if (!passiveCheck("get port status")) return STATUS_INVALID_DEVICE_STATE;
    if (status == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(state_.lock);
    *status = state_.connected ? (quill::usb::USBD_PORT_ENABLED | quill::usb::USBD_PORT_CONNECTED)
                               : 0u;
    return STATUS_SUCCESS;
}

NtStatus SimTarget::GetControllerName(char16_t* name, std::uint32_t capacityBytes,
                                      std::uint32_t* nameBytes) {
    if (!passiveCheck("get controller name")) return STATUS_INVALID_DEVICE_STATE;
    // A null name is allowed with a capacity of 0, which lets a caller ask for the size first. For
    // a four-character name that call sets nameBytes to 8 and returns STATUS_BUFFER_TOO_SMALL; a
    // second call with 8 bytes gets the text.
    if (nameBytes == nullptr || (name == nullptr && capacityBytes != 0))
        return STATUS_INVALID_PARAMETER;
    *nameBytes = 0;
    if (controller_.controllerNameRefused()) return STATUS_UNSUCCESSFUL;
    const std::u16string text = controller_.name();
    // The size is in bytes, not characters, and includes no terminator, so the caller must not
    // treat the copied name as a null-terminated string.
    const auto bytes = static_cast<std::uint32_t>(text.size() * sizeof(char16_t));
    *nameBytes = bytes;
    if (capacityBytes < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(name, text.data(), bytes);
    return STATUS_SUCCESS;
}

NtStatus SimTarget::VendorRequest(const quill::usb::ControlSetup& setup, void* data,
                                  std::uint32_t* transferred) {
    if (!passiveCheck("vendor request")) return STATUS_INVALID_DEVICE_STATE;
    return selection_.vendorRequest(setup, data, transferred);
}

// --- requests ----------------------------------------------------------------------------

NtStatus SimTarget::AllocateRequest(std::uint32_t maximumPackets, TransferRequest** request) {
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    *request = nullptr;
    // Checked before the size is computed, so the multiplication below works on at most 1024
    // packets.
    if (maximumPackets > kMaximumIsoPackets) return STATUS_INVALID_PARAMETER;
    // The request and its packet array share one block, with the array starting right after the
    // request, so a single pool free releases both. IsoPacket must therefore not need a stricter
    // alignment than TransferRequest.
    const std::size_t bytes =
        sizeof(TransferRequest) + std::size_t{maximumPackets} * sizeof(quill::usb::IsoPacket);
    void* memory = state_.machine.pool().allocate(PoolType::NonPagedNx, bytes, kUntagged,
                                                  __FILE__, __LINE__);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* r = new (memory) TransferRequest();
    r->maximumPackets = maximumPackets;
    if (maximumPackets != 0) {
        auto* packets = reinterpret_cast<quill::usb::IsoPacket*>(static_cast<char*>(memory) +
                                                                 sizeof(TransferRequest));
        r->packets = new (packets) quill::usb::IsoPacket[maximumPackets]();
    }
    // Registration comes last, once the request is fully built, and starts it in the Idle phase.
    // From here on stateOfLocked() recognizes the pointer.
    std::lock_guard<std::mutex> guard(state_.lock);
    state_.requests.emplace(r, std::make_unique<RequestState>());
    *request = r;
    return STATUS_SUCCESS;
}

void SimTarget::FreeRequest(TransferRequest* request) {
    if (request == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(state_.lock);
        RequestState* state = state_.stateOfLocked(request);
        // Memory from elsewhere is left alone: destroying it or handing it to this pool could
        // corrupt its real owner.
        if (state == nullptr) {
            state_.machine.verifier().report("USB request freed that the target did not allocate");
            return;
        }
        // This covers Completing as well as Pending, since in both phases other parts may still
        // hold the pointer. The event, the pipe's queue and the delivery must all let go of it
        // before the memory is released.
        if (state->phase != RequestState::Phase::Idle) {
            // Its completion will never run; the memory must not be touched again.
            state_.machine.verifier().report("USB request freed while still pending");
            if (state->dueKey != 0) state_.machine.scheduler().cancel(state->dueKey);
            if (state->pipe != nullptr) {
                auto& queue = state->pipe->queue;
                queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
            }
            delivery_.forgetLocked(request);
        }
        // The entry must go before the memory does. The pool may hand out the same address again,
        // and emplace() in AllocateRequest would then keep the stale entry instead of adding a
        // fresh Idle one.
        state_.requests.erase(request);
    }
    // The object was built with placement new, so its destructor is called by hand and the block
    // goes back to the pool. The lock is no longer needed, as the request can't be found in the
    // table any more.
    request->~TransferRequest();
    state_.machine.pool().free(request);
}

NtStatus SimTarget::SubmitIsochronous(TransferRequest* request) {
    return isochronous_.submit(request);
}

NtStatus SimTarget::SubmitBulk(TransferRequest* request) { return bulk_.submit(request); }

// True means this call ended the transfer and its completion will report STATUS_CANCELLED. False
// means there was nothing to cancel: the request is unknown, idle, or already finished and waiting
// for its completion, which then keeps its original result.
bool SimTarget::Cancel(TransferRequest* request) {
    std::lock_guard<std::mutex> guard(state_.lock);
    RequestState* state = state_.stateOfLocked(request);
    if (state == nullptr || state->phase != RequestState::Phase::Pending) return false;
    // The isochronous part gets to settle its side while the request is still Pending, so this
    // must precede finishLocked(). A transfer already marked as failing skips the step.
    if (state->pipe->type == PipeType::Isochronous && !state->failing)
        isochronous_.cancelLocked(request, *state);
    // The completion is handed over for later delivery rather than run here, because the lock is
    // held and a completion routine may call back into this target.
    FinishedRequests finished;
    delivery_.finishLocked(request, STATUS_CANCELLED, quill::usb::USBD_STATUS_CANCELED, finished);
    delivery_.deliverLaterLocked(finished);
    return true;
}

// --- bus side ------------------------------------------------------------------------------

bool SimTarget::IsDeviceHighSpeed() { return speed_ == quill::usb::Speed::High; }

std::uint32_t SimTarget::QueryBusTime() { return controller_.frameNumber(); }

void SimTarget::disconnect() { faults_.disconnect(); }

bool SimTarget::connected() const {
    std::lock_guard<std::mutex> guard(state_.lock);
    return state_.connected;
}

void SimTarget::failNextTransfers(std::uint8_t endpoint, std::uint32_t count) {
    faults_.failNextTransfers(endpoint, count);
}

void SimTarget::refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count) {
    faults_.refuseNextSubmissions(endpoint, count);
}

void SimTarget::failNextPipeResets(std::uint8_t endpoint, std::uint32_t count) {
    faults_.failNextPipeResets(endpoint, count);
}

void SimTarget::stallEndpoint(std::uint8_t endpoint) { faults_.stallEndpoint(endpoint); }

void SimTarget::bulkInReady(std::uint8_t endpoint) { bulk_.inReady(endpoint); }

// Returns a copy made under the lock, so the counters belong to one moment and do not change in
// the caller's hands.
TargetStats SimTarget::stats() const {
    std::lock_guard<std::mutex> guard(state_.lock);
    return state_.stats;
}

std::uint8_t SimTarget::configurationValue() const { return selection_.configurationValue(); }

}  // namespace quill::sim::usb
