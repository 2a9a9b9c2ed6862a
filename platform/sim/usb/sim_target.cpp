#include "platform/sim/usb/sim_target.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/sim/irql_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/usb/host_controller.h"
#include "platform/usb/descriptors.h"

namespace quill::sim::usb {

using namespace quill::kernel;
using quill::usb::PipeObject;
using quill::usb::PipeType;
using quill::usb::TransferRequest;
using quill::usb::UsbdStatus;

namespace {
// The most packets one isochronous request may carry.
constexpr std::uint32_t kMaximumIsoPackets = 1024;
// A gap is the host's when some event in the time the deepest transfer queue covers (four
// 4 ms transfers) before the queue ran dry ran this late: half the shortest transfer, far
// above anything the driver's own work takes.
constexpr std::uint64_t kHostLateWindow = 160'000;   // 16 ms
constexpr std::uint64_t kHostLateThreshold = 5'000;  // 500 µs

// The interface descriptor of (number, alternate) in a descriptor set and its endpoints.
bool FindAlternate(const std::vector<std::uint8_t>& set, std::uint8_t number,
                   std::uint8_t alternate, quill::usb::InterfaceDescriptor* found,
                   std::vector<quill::usb::EndpointDescriptor>* endpoints) {
    quill::usb::DescriptorWalker walker(set.data(), set.size());
    quill::usb::DescriptorView view;
    bool inside = false;
    while (walker.Next(&view)) {
        quill::usb::InterfaceDescriptor iface;
        if (quill::usb::ParseInterfaceDescriptor(view, &iface)) {
            if (inside) break;
            inside = iface.interfaceNumber == number && iface.alternateSetting == alternate;
            if (inside) *found = iface;
            continue;
        }
        quill::usb::EndpointDescriptor endpoint;
        if (inside && endpoints->size() < found->numEndpoints &&
            quill::usb::ParseEndpointDescriptor(view, &endpoint))
            endpoints->push_back(endpoint);
    }
    return inside;
}

// Interface numbers of a descriptor set, each once.
std::vector<std::uint8_t> InterfaceNumbers(const std::vector<std::uint8_t>& set) {
    std::vector<std::uint8_t> numbers;
    quill::usb::DescriptorWalker walker(set.data(), set.size());
    quill::usb::DescriptorView view;
    while (walker.Next(&view)) {
        quill::usb::InterfaceDescriptor iface;
        if (quill::usb::ParseInterfaceDescriptor(view, &iface) &&
            std::find(numbers.begin(), numbers.end(), iface.interfaceNumber) == numbers.end())
            numbers.push_back(iface.interfaceNumber);
    }
    return numbers;
}
}  // namespace

struct SimTarget::RequestState {
    enum class Phase { Idle, Pending, Completing } phase = Phase::Idle;
    PipeObject* pipe = nullptr;
    std::uint64_t firstInterval = 0;
    std::uint32_t delivered = 0;  // OUT packets already handed to the device
    EventKey dueKey = 0;
    bool failing = false;  // completes with failStatus when due
    UsbdStatus failStatus = quill::usb::USBD_STATUS_SUCCESS;
};

SimTarget::SimTarget(Machine& machine, HostController& controller,
                     std::shared_ptr<UsbFunction> device, quill::usb::Speed speed)
    : machine_(machine),
      controller_(controller),
      device_(std::move(device)),
      speed_(speed),
      intervalUnits_(IntervalUnits(speed)) {}

SimTarget::~SimTarget() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [request, state] : requests_)
        if (state->dueKey != 0) machine_.scheduler().cancel(state->dueKey);
}

bool SimTarget::passiveCheck(const char* what) {
    if (CurrentIrqlRef() < DISPATCH_LEVEL) return true;
    machine_.verifier().report(std::string("USB request '") + what + "' sent at DISPATCH_LEVEL");
    return false;
}

std::uint64_t SimTarget::currentIntervalLocked() const {
    return machine_.scheduler().now() / intervalUnits_;
}

SimTarget::RequestState* SimTarget::stateOfLocked(TransferRequest* request) {
    auto it = requests_.find(request);
    return it == requests_.end() ? nullptr : it->second.get();
}

PipeObject* SimTarget::pipeOfLocked(quill::usb::PipeHandle handle) {
    // Only handles this target gave out are dereferenced.
    if (handle == nullptr || pipeSet_.count(handle) == 0) return nullptr;
    return handle;
}

PipeObject* SimTarget::pipeForLocked(std::uint8_t interfaceNumber, std::uint8_t alternate,
                                     std::uint8_t address) {
    const std::uint32_t key =
        (std::uint32_t{interfaceNumber} << 16) | (std::uint32_t{alternate} << 8) | address;
    auto& slot = pipes_[key];
    if (!slot) {
        slot = std::make_unique<PipeObject>();
        slot->interfaceNumber = interfaceNumber;
        slot->alternateSetting = alternate;
        slot->address = address;
        pipeSet_.insert(slot.get());
    }
    return slot.get();
}

void SimTarget::scheduleLocked(std::uint64_t time, void (SimTarget::*handler)(void*),
                               void* argument) {
    std::weak_ptr<SimTarget> weak = weak_from_this();
    const EventKey key = machine_.scheduler().scheduleAt(time, [weak, handler, argument] {
        if (auto self = weak.lock()) ((*self).*handler)(argument);
    });
    if (handler == &SimTarget::onIsoDue || handler == &SimTarget::onBulkOutDue) {
        if (RequestState* state = stateOfLocked(static_cast<TransferRequest*>(argument)))
            state->dueKey = key;
    }
}

void SimTarget::removeFromPipeLocked(TransferRequest* request) {
    RequestState* state = stateOfLocked(request);
    if (state == nullptr || state->pipe == nullptr) return;
    auto& queue = state->pipe->queue;
    queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
}

void SimTarget::finishLocked(TransferRequest* request, NtStatus status, UsbdStatus usbdStatus) {
    RequestState* state = stateOfLocked(request);
    if (state->dueKey != 0) {
        machine_.scheduler().cancel(state->dueKey);
        state->dueKey = 0;
    }
    removeFromPipeLocked(request);
    state->phase = RequestState::Phase::Completing;
    request->status = status;
    request->usbdStatus = usbdStatus;
    if (status == STATUS_CANCELLED) ++stats_.cancelled;
    else if (!NtSuccess(status)) ++stats_.failed;
    else ++stats_.completed;
}

void SimTarget::runCompletions(std::vector<TransferRequest*>& done) {
    for (TransferRequest* request : done) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            RequestState* state = stateOfLocked(request);
            if (state == nullptr || state->phase != RequestState::Phase::Completing) continue;
            state->phase = RequestState::Phase::Idle;
        }
        if (request->completion != nullptr) {
            IrqlScope dispatch(DISPATCH_LEVEL);
            request->completion(request, request->context);
        }
    }
}

void SimTarget::onDeliver(void*) {
    std::vector<TransferRequest*> done;
    {
        std::lock_guard<std::mutex> guard(lock_);
        done.swap(readyToDeliver_);
    }
    runCompletions(done);
}

// --- synchronous requests -------------------------------------------------------------

NtStatus SimTarget::ReadDeviceDescriptor(void* buffer, std::uint32_t length,
                                         std::uint32_t* returned) {
    if (!passiveCheck("read device descriptor")) return STATUS_INVALID_DEVICE_STATE;
    if (returned == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    *returned = 0;
    if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
    const std::vector<std::uint8_t> descriptor = device_->deviceDescriptor();
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, descriptor.size()));
    if (n != 0) std::memcpy(buffer, descriptor.data(), n);
    *returned = n;
    return STATUS_SUCCESS;
}

NtStatus SimTarget::ReadConfigurationDescriptor(std::uint8_t index, void* buffer,
                                                std::uint32_t length, std::uint32_t* returned) {
    if (!passiveCheck("read configuration descriptor")) return STATUS_INVALID_DEVICE_STATE;
    if (returned == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    *returned = 0;
    if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
    const std::vector<std::uint8_t> set = device_->configurationDescriptor(index);
    if (set.empty()) return STATUS_UNSUCCESSFUL;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, set.size()));
    if (n != 0) std::memcpy(buffer, set.data(), n);
    *returned = n;
    return STATUS_SUCCESS;
}

void SimTarget::closeInterfaceLocked(int interfaceNumber) {
    bool any = false;
    for (auto& [key, pipe] : pipes_) {
        if (!pipe->open || (interfaceNumber >= 0 && pipe->interfaceNumber != interfaceNumber))
            continue;
        pipe->open = false;
        pipe->streaming = false;
        while (!pipe->queue.empty()) {
            TransferRequest* request = pipe->queue.front();
            finishLocked(request, STATUS_CANCELLED, quill::usb::USBD_STATUS_CANCELED);
            readyToDeliver_.push_back(request);
            any = true;
        }
    }
    if (any) scheduleLocked(machine_.scheduler().now(), &SimTarget::onDeliver, nullptr);
}

NtStatus SimTarget::SelectConfiguration(const std::uint8_t* configuration, std::uint32_t length) {
    if (!passiveCheck("select configuration")) return STATUS_INVALID_DEVICE_STATE;
    std::lock_guard<std::mutex> guard(lock_);
    if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
    if (configuration == nullptr) {
        closeInterfaceLocked(-1);
        selectedAlternate_.clear();
        configuration_ = 0;
        device_->setConfiguration(0);
        return STATUS_SUCCESS;
    }
    if (length < quill::usb::kConfigurationDescriptorLength ||
        configuration[1] != quill::usb::kConfigurationDescriptorType)
        return STATUS_INVALID_PARAMETER;
    const std::uint8_t value = configuration[5];
    const std::vector<std::uint8_t> own = device_->configurationDescriptor(0);
    if (own.size() < quill::usb::kConfigurationDescriptorLength || own[5] != value || value == 0)
        return STATUS_INVALID_PARAMETER;
    if (!device_->setConfiguration(value)) return STATUS_UNSUCCESSFUL;
    closeInterfaceLocked(-1);
    selectedAlternate_.clear();
    configuration_ = value;
    // Every interface starts in alternate setting 0 with its pipes open.
    for (std::uint8_t number : InterfaceNumbers(own)) {
        quill::usb::InterfaceDescriptor iface;
        std::vector<quill::usb::EndpointDescriptor> endpoints;
        if (!FindAlternate(own, number, 0, &iface, &endpoints)) continue;
        selectedAlternate_[number] = 0;
        for (const auto& e : endpoints) {
            PipeObject* pipe = pipeForLocked(number, 0, e.endpointAddress);
            pipe->type = static_cast<PipeType>(e.attributes & 3u);
            pipe->maximumPacketSize = e.maxPacketSize;
            pipe->open = true;
        }
    }
    return STATUS_SUCCESS;
}

NtStatus SimTarget::SelectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                                    quill::usb::InterfaceInfo* info) {
    if (!passiveCheck("select interface")) return STATUS_INVALID_DEVICE_STATE;
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
    if (configuration_ == 0) return STATUS_INVALID_DEVICE_STATE;
    const std::vector<std::uint8_t> own = device_->configurationDescriptor(0);
    quill::usb::InterfaceDescriptor iface;
    std::vector<quill::usb::EndpointDescriptor> endpoints;
    if (!FindAlternate(own, interfaceNumber, alternateSetting, &iface, &endpoints))
        return STATUS_INVALID_PARAMETER;
    if (endpoints.size() > quill::usb::kMaximumPipesPerInterface) return STATUS_NOT_SUPPORTED;
    if (!device_->setInterface(interfaceNumber, alternateSetting)) return STATUS_UNSUCCESSFUL;
    closeInterfaceLocked(interfaceNumber);
    selectedAlternate_[interfaceNumber] = alternateSetting;
    *info = quill::usb::InterfaceInfo{};
    info->interfaceNumber = interfaceNumber;
    info->alternateSetting = alternateSetting;
    info->interfaceClass = iface.interfaceClass;
    info->interfaceSubClass = iface.interfaceSubClass;
    info->interfaceProtocol = iface.interfaceProtocol;
    info->numberOfPipes = static_cast<std::uint8_t>(endpoints.size());
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& e = endpoints[i];
        PipeObject* pipe = pipeForLocked(interfaceNumber, alternateSetting, e.endpointAddress);
        pipe->type = static_cast<PipeType>(e.attributes & 3u);
        pipe->maximumPacketSize = e.maxPacketSize;
        pipe->open = true;
        pipe->streaming = false;
        // SetInterface clears an endpoint's Halt feature (USB 2.0, 9.4.5).
        endpoints_[e.endpointAddress].halted = false;
        info->pipes[i] = {e.maxPacketSize, e.endpointAddress, e.interval, pipe->type, pipe};
    }
    return STATUS_SUCCESS;
}

NtStatus SimTarget::ResetPipe(quill::usb::PipeHandle handle) {
    if (!passiveCheck("reset pipe")) return STATUS_INVALID_DEVICE_STATE;
    std::lock_guard<std::mutex> guard(lock_);
    PipeObject* pipe = pipeOfLocked(handle);
    if (pipe == nullptr || !pipe->open) return STATUS_INVALID_PARAMETER;
    if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
    bool any = false;
    while (!pipe->queue.empty()) {
        TransferRequest* request = pipe->queue.front();
        finishLocked(request, STATUS_CANCELLED, quill::usb::USBD_STATUS_CANCELED);
        readyToDeliver_.push_back(request);
        any = true;
    }
    if (any) scheduleLocked(machine_.scheduler().now(), &SimTarget::onDeliver, nullptr);
    endpoints_[pipe->address].halted = false;
    pipe->streaming = false;
    return STATUS_SUCCESS;
}

NtStatus SimTarget::GetPortStatus(std::uint32_t* status) {
    if (!passiveCheck("get port status")) return STATUS_INVALID_DEVICE_STATE;
    if (status == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    *status = connected_ ? (quill::usb::USBD_PORT_ENABLED | quill::usb::USBD_PORT_CONNECTED) : 0u;
    return STATUS_SUCCESS;
}

NtStatus SimTarget::GetControllerName(char16_t* name, std::uint32_t capacityBytes,
                                      std::uint32_t* nameBytes) {
    if (!passiveCheck("get controller name")) return STATUS_INVALID_DEVICE_STATE;
    if (nameBytes == nullptr || (name == nullptr && capacityBytes != 0))
        return STATUS_INVALID_PARAMETER;
    *nameBytes = 0;
    if (controller_.controllerNameRefused()) return STATUS_UNSUCCESSFUL;
    const std::u16string text = controller_.name();
    const auto bytes = static_cast<std::uint32_t>(text.size() * sizeof(char16_t));
    *nameBytes = bytes;
    if (capacityBytes < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(name, text.data(), bytes);
    return STATUS_SUCCESS;
}

NtStatus SimTarget::VendorRequest(const quill::usb::ControlSetup& setup, void* data,
                                  std::uint32_t* transferred) {
    if (!passiveCheck("vendor request")) return STATUS_INVALID_DEVICE_STATE;
    if (transferred == nullptr || (setup.length != 0 && data == nullptr) ||
        (setup.requestType != quill::usb::kRequestTypeVendorDeviceOut &&
         setup.requestType != quill::usb::kRequestTypeVendorDeviceIn))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    *transferred = 0;
    if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
    if (!device_->vendorRequest(setup, static_cast<std::uint8_t*>(data), transferred))
        return STATUS_UNSUCCESSFUL;
    *transferred = std::min<std::uint32_t>(*transferred, setup.length);
    return STATUS_SUCCESS;
}

// --- requests ----------------------------------------------------------------------------

NtStatus SimTarget::AllocateRequest(std::uint32_t maximumPackets, TransferRequest** request) {
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    *request = nullptr;
    if (maximumPackets > kMaximumIsoPackets) return STATUS_INVALID_PARAMETER;
    const std::size_t bytes =
        sizeof(TransferRequest) + std::size_t{maximumPackets} * sizeof(quill::usb::IsoPacket);
    void* memory = machine_.pool().allocate(PoolType::NonPagedNx, bytes, kUntagged, __FILE__,
                                            __LINE__);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* r = new (memory) TransferRequest();
    r->maximumPackets = maximumPackets;
    if (maximumPackets != 0) {
        auto* packets = reinterpret_cast<quill::usb::IsoPacket*>(static_cast<char*>(memory) +
                                                                 sizeof(TransferRequest));
        r->packets = new (packets) quill::usb::IsoPacket[maximumPackets]();
    }
    std::lock_guard<std::mutex> guard(lock_);
    requests_.emplace(r, std::make_unique<RequestState>());
    *request = r;
    return STATUS_SUCCESS;
}

void SimTarget::FreeRequest(TransferRequest* request) {
    if (request == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        RequestState* state = stateOfLocked(request);
        if (state == nullptr) {
            machine_.verifier().report("USB request freed that the target did not allocate");
            return;
        }
        if (state->phase != RequestState::Phase::Idle) {
            // Its completion will never run; the memory must not be touched again.
            machine_.verifier().report("USB request freed while still pending");
            if (state->dueKey != 0) machine_.scheduler().cancel(state->dueKey);
            removeFromPipeLocked(request);
            readyToDeliver_.erase(
                std::remove(readyToDeliver_.begin(), readyToDeliver_.end(), request),
                readyToDeliver_.end());
        }
        requests_.erase(request);
    }
    request->~TransferRequest();
    machine_.pool().free(request);
}

NtStatus SimTarget::validateIsoLocked(TransferRequest* request, PipeObject* pipe) {
    const std::uint32_t n = request->packetCount;
    if (n == 0 || n > request->maximumPackets || request->buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::uint32_t perInterval = quill::usb::BytesPerInterval(pipe->maximumPacketSize);
    const bool in = quill::usb::EndpointIsIn(pipe->address);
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

NtStatus SimTarget::SubmitIsochronous(TransferRequest* request) {
    std::lock_guard<std::mutex> guard(lock_);
    RequestState* state = stateOfLocked(request);
    if (state == nullptr) return STATUS_INVALID_PARAMETER;
    if (state->phase != RequestState::Phase::Idle) return STATUS_INVALID_DEVICE_STATE;
    PipeObject* pipe = pipeOfLocked(request->pipe);
    if (pipe == nullptr || !pipe->open || pipe->type != PipeType::Isochronous)
        return STATUS_INVALID_PARAMETER;
    if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
    if (const NtStatus valid = validateIsoLocked(request, pipe); !NtSuccess(valid)) return valid;
    if (EndpointState& e = endpoints_[pipe->address]; e.refuseNext != 0) {
        --e.refuseNext;  // a bus short of resources refuses the request outright
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ++stats_.isochronousSubmitted;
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
    const std::uint64_t perFrame = kFrameUnits / intervalUnits_;
    const std::uint64_t earliest = (currentIntervalLocked() / perFrame + 1) * perFrame;
    EndpointState& endpoint = endpoints_[pipe->address];
    if (endpoint.halted || endpoint.failNext != 0) {
        // The transfer never reaches the device; it fails in the next (micro)frame.
        state->failing = true;
        state->failStatus = endpoint.halted ? quill::usb::USBD_STATUS_ENDPOINT_HALTED
                                            : quill::usb::USBD_STATUS_ISOCH_REQUEST_FAILED;
        if (!endpoint.halted) --endpoint.failNext;
        state->firstInterval = earliest;
        request->startFrame = static_cast<std::uint32_t>(earliest * intervalUnits_ / kFrameUnits);
        request->startMicroframe = 0;
        pipe->queue.push_back(request);
        scheduleLocked(earliest * intervalUnits_, &SimTarget::onIsoDue, request);
        return STATUS_PENDING;
    }
    std::uint64_t start = earliest;
    if (!pipe->streaming) {
        pipe->leadToRegain = 0;
    } else if (pipe->nextFreeInterval >= earliest) {
        start = pipe->nextFreeInterval;  // right after the previous transfer
        const std::uint64_t lead = start - earliest;
        if (pipe->leadToRegain != 0 && 2 * lead >= pipe->leadToRegain) pipe->leadToRegain = 0;
        if (pipe->leadToRegain == 0) pipe->steadyLead = lead;
    } else {
        // In realtime mode the host can fall behind the wall clock; a gap that follows such a
        // moment is the host's, not the driver's. So is one that comes before the stream got
        // back at least half the lead the host's delay took from it: the stream resumes right
        // behind the bus, and from there any ordinary dispatch delay is a gap.
        const std::uint64_t dryAt = pipe->nextFreeInterval * intervalUnits_;
        const std::uint64_t since = dryAt > kHostLateWindow ? dryAt - kHostLateWindow : 0;
        const std::uint64_t lateBy = machine_.scheduler().latenessSince(since);
        const bool hostLate = lateBy >= kHostLateThreshold || pipe->leadToRegain != 0;
        if (lateBy >= kHostLateThreshold && pipe->leadToRegain == 0)
            pipe->leadToRegain = std::max<std::uint64_t>(pipe->steadyLead, 1);
        device_->isoGap(pipe->address, earliest - pipe->nextFreeInterval, hostLate);
    }
    pipe->streaming = true;
    pipe->nextFreeInterval = start + request->packetCount;
    state->firstInterval = start;
    const std::uint64_t startUnits = start * intervalUnits_;
    request->startFrame = static_cast<std::uint32_t>(startUnits / kFrameUnits);
    request->startMicroframe =
        static_cast<std::uint32_t>((startUnits % kFrameUnits) / kMicroframeUnits);
    pipe->queue.push_back(request);
    scheduleLocked(pipe->nextFreeInterval * intervalUnits_, &SimTarget::onIsoDue, request);
    return STATUS_PENDING;
}

void SimTarget::deliverOutLocked(PipeObject* pipe, std::uint64_t untilInterval) {
    for (TransferRequest* request : pipe->queue) {
        RequestState* state = stateOfLocked(request);
        if (state->failing) continue;
        auto* data = static_cast<const std::uint8_t*>(request->buffer);
        while (state->delivered < request->packetCount &&
               state->firstInterval + state->delivered < untilInterval) {
            quill::usb::IsoPacket& p = request->packets[state->delivered];
            const std::uint64_t begin = (state->firstInterval + state->delivered) * intervalUnits_;
            p.status = connected_ ? device_->isoOut(pipe->address, begin, begin + intervalUnits_,
                                                    data + p.offset, p.length)
                                  : quill::usb::USBD_STATUS_DEVICE_GONE;
            p.actualLength = quill::usb::UsbdSuccess(p.status) ? p.length : 0;
            ++state->delivered;
        }
    }
}

void SimTarget::produceInLocked(TransferRequest* request, RequestState* state,
                                std::uint32_t packets) {
    // What the device plays up to the end of these (micro)frames comes first.
    for (auto& [key, pipe] : pipes_)
        if (pipe->open && pipe->type == PipeType::Isochronous &&
            !quill::usb::EndpointIsIn(pipe->address))
            deliverOutLocked(pipe.get(), state->firstInterval + packets);
    auto* data = static_cast<std::uint8_t*>(request->buffer);
    const std::uint32_t perInterval =
        quill::usb::BytesPerInterval(state->pipe->maximumPacketSize);
    for (std::uint32_t i = 0; i < packets; ++i) {
        quill::usb::IsoPacket& p = request->packets[i];
        const std::uint32_t end =
            i + 1 < request->packetCount ? request->packets[i + 1].offset : request->bufferLength;
        const std::uint32_t capacity = std::min(end - p.offset, perInterval);
        const std::uint64_t begin = (state->firstInterval + i) * intervalUnits_;
        const IsoPacketResult result = device_->isoIn(state->pipe->address, begin,
                                                      begin + intervalUnits_, data + p.offset,
                                                      capacity);
        p.status = result.status;
        p.actualLength = std::min(result.bytes, capacity);
    }
}

void SimTarget::finishDue(void* argument, void (SimTarget::*complete)(TransferRequest*, RequestState*)) {
    auto* request = static_cast<TransferRequest*>(argument);
    std::vector<TransferRequest*> done;
    {
        std::lock_guard<std::mutex> guard(lock_);
        RequestState* state = stateOfLocked(request);
        if (state == nullptr || state->phase != RequestState::Phase::Pending) return;
        state->dueKey = 0;
        if (state->failing) {
            finishLocked(request, STATUS_UNSUCCESSFUL, state->failStatus);
            if (state->pipe->type == PipeType::Isochronous) request->errorCount = request->packetCount;
        } else {
            (this->*complete)(request, state);
        }
        done.push_back(request);
    }
    runCompletions(done);
}

void SimTarget::completeIsoLocked(TransferRequest* request, RequestState* state) {
    if (quill::usb::EndpointIsIn(state->pipe->address))
        produceInLocked(request, state, request->packetCount);
    else
        deliverOutLocked(state->pipe, state->firstInterval + request->packetCount);
    std::uint32_t errors = 0, bytes = 0;
    for (std::uint32_t i = 0; i < request->packetCount; ++i) {
        if (!quill::usb::UsbdSuccess(request->packets[i].status)) ++errors;
        bytes += request->packets[i].actualLength;
    }
    const bool allFailed = errors == request->packetCount;
    finishLocked(request, allFailed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                 allFailed ? quill::usb::USBD_STATUS_ISOCH_REQUEST_FAILED : quill::usb::USBD_STATUS_SUCCESS);
    request->errorCount = errors;
    request->actualLength = bytes;
}

NtStatus SimTarget::SubmitBulk(TransferRequest* request) {
    std::lock_guard<std::mutex> guard(lock_);
    RequestState* state = stateOfLocked(request);
    if (state == nullptr) return STATUS_INVALID_PARAMETER;
    if (state->phase != RequestState::Phase::Idle) return STATUS_INVALID_DEVICE_STATE;
    PipeObject* pipe = pipeOfLocked(request->pipe);
    if (pipe == nullptr || !pipe->open || pipe->type != PipeType::Bulk)
        return STATUS_INVALID_PARAMETER;
    if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
    const bool in = quill::usb::EndpointIsIn(pipe->address);
    if (request->buffer == nullptr && (in || request->bufferLength != 0))
        return STATUS_INVALID_PARAMETER;
    if (in && request->bufferLength == 0) return STATUS_INVALID_PARAMETER;

    ++stats_.bulkSubmitted;
    request->status = STATUS_PENDING;
    request->usbdStatus = quill::usb::USBD_STATUS_PENDING;
    request->actualLength = 0;
    request->errorCount = 0;
    state->phase = RequestState::Phase::Pending;
    state->pipe = pipe;
    state->failing = false;
    const std::uint64_t next = (currentIntervalLocked() + 1) * intervalUnits_;
    EndpointState& endpoint = endpoints_[pipe->address];
    if (endpoint.halted || endpoint.failNext != 0) {
        state->failing = true;
        state->failStatus = endpoint.halted ? quill::usb::USBD_STATUS_ENDPOINT_HALTED
                                            : quill::usb::USBD_STATUS_CRC;
        if (!endpoint.halted) --endpoint.failNext;
        pipe->queue.push_back(request);
        scheduleLocked(next, &SimTarget::onBulkOutDue, request);
        return STATUS_PENDING;
    }
    pipe->queue.push_back(request);
    if (!in) {
        scheduleLocked(next, &SimTarget::onBulkOutDue, request);
    } else if (!pipe->pollQueued) {
        pipe->pollQueued = true;
        scheduleLocked(next, &SimTarget::onBulkInPoll, pipe);
    }
    return STATUS_PENDING;
}

void SimTarget::completeBulkOutLocked(TransferRequest* request, RequestState* state) {
    device_->bulkOut(state->pipe->address, static_cast<const std::uint8_t*>(request->buffer),
                     request->bufferLength);
    finishLocked(request, STATUS_SUCCESS, quill::usb::USBD_STATUS_SUCCESS);
    request->actualLength = request->bufferLength;
}

void SimTarget::onBulkInPoll(void* argument) {
    std::vector<TransferRequest*> done;
    {
        std::lock_guard<std::mutex> guard(lock_);
        PipeObject* pipe = pipeOfLocked(static_cast<PipeObject*>(argument));
        if (pipe == nullptr) return;
        pipe->pollQueued = false;
        while (!pipe->queue.empty() && connected_) {
            TransferRequest* request = pipe->queue.front();
            const std::uint32_t bytes = std::min(
                device_->bulkIn(pipe->address, static_cast<std::uint8_t*>(request->buffer),
                                request->bufferLength),
                request->bufferLength);
            if (bytes == 0) break;  // stays pending until the device has data
            finishLocked(request, STATUS_SUCCESS, quill::usb::USBD_STATUS_SUCCESS);
            request->actualLength = bytes;
            done.push_back(request);
        }
    }
    runCompletions(done);
}

void SimTarget::bulkInReady(std::uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint64_t next = (currentIntervalLocked() + 1) * intervalUnits_;
    for (auto& [key, pipe] : pipes_) {
        if (!pipe->open || pipe->address != endpoint || pipe->type != PipeType::Bulk ||
            pipe->queue.empty() || pipe->pollQueued)
            continue;
        pipe->pollQueued = true;
        scheduleLocked(next, &SimTarget::onBulkInPoll, pipe.get());
    }
}

bool SimTarget::Cancel(TransferRequest* request) {
    std::lock_guard<std::mutex> guard(lock_);
    RequestState* state = stateOfLocked(request);
    if (state == nullptr || state->phase != RequestState::Phase::Pending) return false;
    PipeObject* pipe = state->pipe;
    if (pipe->type == PipeType::Isochronous && !state->failing) {
        // Packets of (micro)frames that have already passed were transferred.
        const std::uint64_t now = currentIntervalLocked();
        const std::uint64_t passed = now > state->firstInterval ? now - state->firstInterval : 0;
        const auto done = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(passed, request->packetCount));
        if (quill::usb::EndpointIsIn(pipe->address))
            produceInLocked(request, state, done);
        else
            deliverOutLocked(pipe, state->firstInterval + done);
        for (std::uint32_t i = done; i < request->packetCount; ++i) {
            request->packets[i].actualLength = 0;
            request->packets[i].status = quill::usb::USBD_STATUS_CANCELED;
        }
        request->actualLength = 0;
        for (std::uint32_t i = 0; i < request->packetCount; ++i)
            request->actualLength += request->packets[i].actualLength;
        request->errorCount = request->packetCount - done;
        // The (micro)frames it leaves unused are free for the next transfer.
        if (!pipe->queue.empty() && pipe->queue.back() == request)
            pipe->nextFreeInterval = state->firstInterval + done;
    }
    finishLocked(request, STATUS_CANCELLED, quill::usb::USBD_STATUS_CANCELED);
    readyToDeliver_.push_back(request);
    scheduleLocked(machine_.scheduler().now(), &SimTarget::onDeliver, nullptr);
    return true;
}

// --- bus side ------------------------------------------------------------------------------

bool SimTarget::IsDeviceHighSpeed() { return speed_ == quill::usb::Speed::High; }

std::uint32_t SimTarget::QueryBusTime() { return controller_.frameNumber(); }

void SimTarget::disconnect() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!connected_) return;
    connected_ = false;
    bool any = false;
    for (auto& [request, state] : requests_) {
        if (state->phase != RequestState::Phase::Pending) continue;
        finishLocked(request, STATUS_DEVICE_NOT_CONNECTED, quill::usb::USBD_STATUS_DEVICE_GONE);
        readyToDeliver_.push_back(request);
        any = true;
    }
    if (any) scheduleLocked(machine_.scheduler().now(), &SimTarget::onDeliver, nullptr);
}

bool SimTarget::connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}

void SimTarget::failNextTransfers(std::uint8_t endpoint, std::uint32_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    endpoints_[endpoint].failNext = count;
}

void SimTarget::refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    endpoints_[endpoint].refuseNext = count;
}

void SimTarget::stallEndpoint(std::uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    endpoints_[endpoint].halted = true;
    bool any = false;
    for (auto& [key, pipe] : pipes_) {
        if (pipe->address != endpoint) continue;
        while (!pipe->queue.empty()) {
            TransferRequest* request = pipe->queue.front();
            finishLocked(request, STATUS_UNSUCCESSFUL, quill::usb::USBD_STATUS_STALL_PID);
            readyToDeliver_.push_back(request);
            any = true;
        }
    }
    if (any) scheduleLocked(machine_.scheduler().now(), &SimTarget::onDeliver, nullptr);
}

TargetStats SimTarget::stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

std::uint8_t SimTarget::configurationValue() const {
    std::lock_guard<std::mutex> guard(lock_);
    return configuration_;
}

}  // namespace quill::sim::usb
