// The simulated audio stack's bookkeeping: subdevices and physical connections per adapter
// device, their views, and the pins the system opens through the adapter device.
#include "platform/sim/audio/audio_stack.h"

#include <algorithm>
#include <map>

#include "platform/kernel/kernel.h"
#include "platform/sim/audio/sim_port.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"

namespace quill::sim::audio {

using namespace kernel;

namespace {

struct Subdevice {
    std::u16string name;
    SimPort* port = nullptr;  // the registration's reference
};

struct Connection {
    SimPort* from = nullptr;
    std::uint32_t fromPin = 0;
    SimPort* to = nullptr;
    std::uint32_t toPin = 0;
};

struct DeviceAudio {
    DeviceAudio() : createsDone(std::make_shared<Event>()) { createsDone->Initialize(Event::Type::Notification, true); }

    std::vector<Subdevice> subdevices;
    std::vector<Connection> connections;
    std::vector<PinHandle*> pins;
    // The system removes a device only once no open of it is in flight: the removal waits
    // for the pins being created (signalled while there are none) and refuses new ones.
    std::uint32_t creates = 0;
    std::shared_ptr<Event> createsDone;
    bool removing = false;
};

std::mutex gLock;
std::map<const DeviceObject*, DeviceAudio> gDevices;

// The port of a registered subdevice with a reference, or nullptr.
SimPort* FindPort(const DeviceObject* device, const std::string& name) {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gDevices.find(device);
    if (it == gDevices.end()) return nullptr;
    const std::u16string wanted = FoldCase(ToUtf16(name));
    for (const Subdevice& s : it->second.subdevices)
        if (FoldCase(s.name) == wanted) {
            s.port->AddRef();
            return s.port;
        }
    return nullptr;
}

std::string NameOfLocked(const DeviceAudio& audio, const SimPort* port) {
    for (const Subdevice& s : audio.subdevices)
        if (s.port == port) return ToUtf8(s.name);
    return "?";
}

std::string GuidName(const Guid* g) {
    if (g == nullptr) return "none";
    if (*g == KSCATEGORY_AUDIO) return "audio";
    if (*g == KSNODETYPE_LINE_CONNECTOR) return "line-connector";
    if (*g == KSNODETYPE_DAC) return "dac";
    if (*g == KSNODETYPE_ADC) return "adc";
    if (*g == KSNODETYPE_SUM) return "sum";
    return "other";
}

RangeView ViewOf(const KsDataRange& r) {
    RangeView v;
    v.majorFormat = r.majorFormat == KSDATAFORMAT_TYPE_AUDIO ? "audio"
                    : r.majorFormat == KSDATAFORMAT_TYPE_MUSIC ? "music"
                                                               : "other";
    if (r.subFormat == KSDATAFORMAT_SUBTYPE_PCM) v.subFormat = "pcm";
    else if (r.subFormat == KSDATAFORMAT_SUBTYPE_ANALOG) v.subFormat = "analog";
    else if (r.subFormat == KSDATAFORMAT_SUBTYPE_MIDI) v.subFormat = "midi";
    else if (r.subFormat == KSDATAFORMAT_SUBTYPE_MIDI_BUS) v.subFormat = "midi-bus";
    else v.subFormat = "other";
    if (r.majorFormat == KSDATAFORMAT_TYPE_AUDIO && r.specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
        r.formatSize >= sizeof(KsDataRangeAudio)) {
        const auto& a = reinterpret_cast<const KsDataRangeAudio&>(r);
        v.maximumChannels = a.maximumChannels;
        v.minimumBits = a.minimumBitsPerSample;
        v.maximumBits = a.maximumBitsPerSample;
        v.minimumRate = a.minimumSampleFrequency;
        v.maximumRate = a.maximumSampleFrequency;
    }
    return v;
}

const char* FlowName(KsPinDataFlow f) { return f == KsPinDataFlow::In ? "in" : "out"; }
const char* CommunicationName(KsPinCommunication c) {
    switch (c) {
        case KsPinCommunication::None: return "none";
        case KsPinCommunication::Sink: return "sink";
        case KsPinCommunication::Source: return "source";
        case KsPinCommunication::Both: return "both";
        case KsPinCommunication::Bridge: return "bridge";
    }
    return "?";
}

void FillFilter(SubdeviceView& view, const PcFilterDescriptor& d) {
    for (std::uint32_t i = 0; i < d.pinCount; ++i) {
        const PcPinDescriptor& p = d.pins[i];
        PinView pin;
        pin.id = i;
        pin.dataFlow = FlowName(p.ksPinDescriptor.dataFlow);
        pin.communication = CommunicationName(p.ksPinDescriptor.communication);
        pin.category = GuidName(p.ksPinDescriptor.category);
        pin.named = p.ksPinDescriptor.name != nullptr;
        pin.maxInstances = p.maxFilterInstanceCount;
        for (std::uint32_t r = 0; r < p.ksPinDescriptor.dataRangesCount; ++r)
            pin.ranges.push_back(ViewOf(*p.ksPinDescriptor.dataRanges[r]));
        view.pins.push_back(std::move(pin));
    }
    for (std::uint32_t i = 0; i < d.nodeCount; ++i) view.nodes.push_back(GuidName(d.nodes[i].type));
    for (std::uint32_t i = 0; i < d.connectionCount; ++i) {
        const PcConnectionDescriptor& c = d.connections[i];
        view.connections.push_back({c.fromNode, c.fromNodePin, c.toNode, c.toNodePin});
    }
}

const PcFilterDescriptor* DescriptorOf(SimPort* port) {
    IMiniport* miniport = port->miniport();
    const PcFilterDescriptor* d = nullptr;
    if (miniport == nullptr || !NtSuccess(miniport->GetDescription(&d))) return nullptr;
    return d;
}

void ForgetPortLocked(DeviceAudio& audio, SimPort* port) {
    auto& c = audio.connections;
    for (auto it = c.begin(); it != c.end();)
        it = it->from == port || it->to == port ? c.erase(it) : it + 1;
}

}  // namespace

std::vector<SubdeviceView> Subdevices(const DeviceObject* device) {
    std::vector<std::pair<std::string, SimPort*>> ports;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gDevices.find(device);
        if (it == gDevices.end()) return {};
        for (const Subdevice& s : it->second.subdevices) {
            s.port->AddRef();
            ports.emplace_back(ToUtf8(s.name), s.port);
        }
    }
    std::vector<SubdeviceView> views;
    for (auto& [name, port] : ports) {
        SubdeviceView view;
        view.name = name;
        view.portClass = port->kind() == PortKind::WaveCyclic ? "wave-cyclic"
                         : port->kind() == PortKind::Topology ? "topology"
                                                              : "midi";
        if (const PcFilterDescriptor* d = DescriptorOf(port)) FillFilter(view, *d);
        {
            std::lock_guard<std::mutex> guard(gLock);
            for (PinHandle* h : gDevices[device].pins)
                if (h->openPort() == port) ++view.openPins;
        }
        views.push_back(std::move(view));
        port->Release();
    }
    return views;
}

bool HasSubdevice(const DeviceObject* device, const std::string& name) {
    SimPort* port = FindPort(device, name);
    if (port == nullptr) return false;
    port->Release();
    return true;
}

std::vector<PhysicalConnectionView> PhysicalConnections(const DeviceObject* device) {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gDevices.find(device);
    if (it == gDevices.end()) return {};
    std::vector<PhysicalConnectionView> views;
    for (const Connection& c : it->second.connections)
        views.push_back({NameOfLocked(it->second, c.from), c.fromPin, NameOfLocked(it->second, c.to), c.toPin});
    return views;
}

NtStatus DataIntersection(DeviceObject* device, const std::string& subdevice, std::uint32_t pin,
                          const KsDataRange* clientRange, std::uint32_t outputLength, std::vector<std::uint8_t>* result,
                          std::uint32_t* resultLength) {
    SimPort* port = FindPort(device, subdevice);
    if (port == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    NtStatus status = STATUS_NO_MATCH;
    IMiniport* miniport = port->miniport();
    const PcFilterDescriptor* d = DescriptorOf(port);
    if (miniport == nullptr || d == nullptr || pin >= d->pinCount) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        result->assign(outputLength, 0);
        const KsPinDescriptor& p = d->pins[pin].ksPinDescriptor;
        for (std::uint32_t r = 0; r < p.dataRangesCount; ++r) {
            std::uint32_t length = 0;
            status = miniport->DataRangeIntersection(pin, clientRange, p.dataRanges[r], outputLength,
                                                     result->empty() ? nullptr : result->data(), &length);
            if (resultLength != nullptr) *resultLength = length;
            if (status != STATUS_NO_MATCH) break;
        }
        if (NtSuccess(status) && resultLength != nullptr) result->resize(std::min(*resultLength, outputLength));
    }
    port->Release();
    return status;
}

NtStatus FilterProperty(DeviceObject* device, const std::string& subdevice, const Guid& set, std::uint32_t id,
                        std::uint32_t verb, void* value, std::uint32_t* valueSize) {
    SimPort* port = FindPort(device, subdevice);
    if (port == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    NtStatus status = STATUS_NOT_SUPPORTED;
    const PcFilterDescriptor* d = DescriptorOf(port);
    const PcAutomationTable* table = d != nullptr ? d->automationTable : nullptr;
    for (std::uint32_t i = 0; table != nullptr && i < table->propertyCount; ++i) {
        const PcPropertyItem& item = table->properties[i];
        if (*item.set != set || item.handler == nullptr) continue;
        // The handler sees every id of its set and judges it itself.
        if (item.id != id && (item.flags & 0x80000000u) == 0) continue;
        PcPropertyRequest request;
        request.majorTarget = port->miniport();
        request.propertyItem = &item;
        request.verb = verb;
        request.valueSize = *valueSize;
        request.value = value;
        request.instance = &id;
        request.instanceSize = sizeof(id);
        status = item.handler(&request);
        *valueSize = request.valueSize;
        break;
    }
    port->Release();
    return status;
}

// --- Registration ---

void RemoveDeviceAudio(DeviceObject* device) {
    DeviceAudio audio;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gDevices.find(device);
        if (it == gDevices.end()) return;
        audio = std::move(it->second);
        gDevices.erase(it);
    }
    for (Subdevice& s : audio.subdevices) {
        s.port->Disconnect();
        s.port->Release();
    }
}

// --- Pins ---

namespace {

// What a pin create request carries in its file object.
struct PinCreate {
    std::string subdevice;
    std::uint32_t pin = 0;
    const KsDataFormat* format = nullptr;
    SimPin* created = nullptr;
};

bool IsStreamingPin(const PcPinDescriptor& p) { return p.ksPinDescriptor.communication == KsPinCommunication::Sink; }

// Whether a format's type and subtype are those of one of the pin's ranges.
bool FormatFitsPin(const KsDataFormat* format, const PcPinDescriptor& p) {
    if (format == nullptr || format->formatSize < sizeof(KsDataFormat)) return false;
    for (std::uint32_t r = 0; r < p.ksPinDescriptor.dataRangesCount; ++r) {
        const KsDataRange* range = p.ksPinDescriptor.dataRanges[r];
        if (range != nullptr && range->majorFormat == format->majorFormat && range->subFormat == format->subFormat)
            return true;
    }
    return false;
}

}  // namespace

KsDataFormat MakeMidiFormat() {
    KsDataFormat format{};
    format.formatSize = sizeof(KsDataFormat);
    format.majorFormat = KSDATAFORMAT_TYPE_MUSIC;
    format.subFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    format.specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return format;
}

NtStatus CreatePin(DeviceObject* device, Irp* irp) {
    auto* request = irp->fileObject != nullptr ? static_cast<PinCreate*>(irp->fileObject->fsContext) : nullptr;
    if (request == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    SimPort* port = FindPort(device, request->subdevice);
    if (port == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    IMiniportWaveCyclic* wave = port->waveMiniport();
    IMiniportMidi* midi = port->midiMiniport();
    const PcFilterDescriptor* d = DescriptorOf(port);
    if ((wave == nullptr && midi == nullptr) || d == nullptr || request->pin >= d->pinCount ||
        !IsStreamingPin(d->pins[request->pin])) {
        port->Release();
        return STATUS_INVALID_PARAMETER;
    }
    const PcPinDescriptor& descriptor = d->pins[request->pin];
    if (midi != nullptr && !FormatFitsPin(request->format, descriptor)) {
        port->Release();
        return STATUS_NO_MATCH;
    }
    {
        // The pin's instance limit, counted over the pins open on this filter.
        std::lock_guard<std::mutex> guard(gLock);
        std::uint32_t open = 0;
        for (PinHandle* h : gDevices[device].pins)
            if (h->isOpen() && h->openPort() == port && h->openPinId() == request->pin) ++open;
        if (open >= descriptor.maxFilterInstanceCount) {
            port->Release();
            return STATUS_DEVICE_BUSY;
        }
    }
    auto* pin = new SimPin();
    pin->port = port;
    pin->subdevice = request->subdevice;
    pin->pinId = request->pin;
    pin->capture = descriptor.ksPinDescriptor.dataFlow == KsPinDataFlow::Out;
    const NtStatus status =
        wave != nullptr ? wave->NewStream(&pin->stream, nullptr, PoolType::NonPagedNx, request->pin, pin->capture,
                                          request->format, &pin->dma, &pin->group)
                        : midi->NewStream(&pin->midiStream, nullptr, PoolType::NonPagedNx, request->pin, pin->capture,
                                          request->format, &pin->group);
    if (!NtSuccess(status)) {
        port->Release();
        delete pin;
        return status;
    }
    // A MIDI capture pin reads its stream when the stream's service group is serviced.
    if (pin->midiStream != nullptr && pin->capture) pin->midiInput = std::make_shared<MidiInputService>(pin->midiStream);
    if (pin->group != nullptr) pin->group->AddMember(pin);
    request->created = pin;
    return STATUS_SUCCESS;
}

NtStatus ClosePin(DeviceObject*, Irp* irp) {
    SimPin* pin = irp->fileObject != nullptr ? static_cast<SimPin*>(irp->fileObject->fsContext) : nullptr;
    if (pin == nullptr) return STATUS_SUCCESS;
    irp->fileObject->fsContext = nullptr;
    if (pin->group != nullptr) {
        pin->group->RemoveMember(pin);
        pin->group->Release();
    }
    // No service reads the stream once it is detached; a queued one finds nothing to do.
    if (pin->midiInput) pin->midiInput->detach();
    if (pin->midiStream != nullptr) pin->midiStream->Release();
    if (pin->dma != nullptr) pin->dma->Release();
    if (pin->stream != nullptr) pin->stream->Release();  // the stream's last reference: it stops
    pin->port->Release();
    delete pin;
    return STATUS_SUCCESS;
}

void ClosePinsOfDevice(DeviceObject* device) {
    std::shared_ptr<Event> createsDone;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gDevices.find(device);
        if (it == gDevices.end()) return;
        it->second.removing = true;
        createsDone = it->second.createsDone;
    }
    // A pin being created may wait for the device (a stream's start waits for its first
    // transfers, which the unplugged device fails): it is closed below with the others.
    WaitForSingleObject(createsDone.get());
    std::vector<PinHandle*> pins;
    {
        std::lock_guard<std::mutex> guard(gLock);
        pins = gDevices[device].pins;
    }
    for (PinHandle* h : pins) {
        {
            std::lock_guard<std::recursive_mutex> guard(h->lock_);
            h->removed_ = true;
        }
        h->close();
    }
}

PinHandle::~PinHandle() { close(); }

NtStatus PinHandle::open(DeviceObject* device, const std::string& subdevice, std::uint32_t pin,
                         const KsDataFormat* format) {
    if (isOpen()) return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<Event> createsDone;  // of a device with audio: its removal waits for this create
    {
        std::lock_guard<std::mutex> guard(gLock);
        const auto it = gDevices.find(device);
        if (it != gDevices.end()) {
            if (it->second.removing) return STATUS_DELETE_PENDING;
            createsDone = it->second.createsDone;
            if (it->second.creates++ == 0) createsDone->Reset();
        }
    }
    const NtStatus status = create(device, subdevice, pin, format);
    if (createsDone) {
        std::lock_guard<std::mutex> guard(gLock);
        if (--gDevices[device].creates == 0) createsDone->Set();
    }
    return status;
}

NtStatus PinHandle::create(DeviceObject* device, const std::string& subdevice, std::uint32_t pin,
                           const KsDataFormat* format) {
    // The pin's file object holds the device object, so that a removal meanwhile leaves it
    // there for the pin's close.
    IoManager& io = Machine::Current().io();
    if (!io.referenceDevice(device)) return STATUS_NO_SUCH_DEVICE;
    PinCreate request;
    request.subdevice = subdevice;
    request.pin = pin;
    request.format = format;
    Irp irp;
    irp.majorFunction = IRP_MJ_CREATE;
    irp.requestorMode = AccessMode::KernelMode;
    file_ = FileObject{};
    file_.deviceObject = device;
    file_.fsContext = &request;
    irp.fileObject = &file_;
    // Through the adapter device's dispatch, as the system's own create.
    const NtStatus status = io.sendSynchronous(device, &irp);
    file_.fsContext = nullptr;
    if (!NtSuccess(status) || request.created == nullptr) {
        io.dereferenceDevice(device);
        return NtSuccess(status) ? STATUS_UNSUCCESSFUL : status;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        device_ = device;
        pin_ = request.created;
        midiInput_ = pin_->midiInput;
        removed_ = false;
        file_.fsContext = pin_;
    }
    std::lock_guard<std::mutex> guard(gLock);
    gDevices[device].pins.push_back(this);
    return STATUS_SUCCESS;
}

SimPin* PinHandle::take() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SimPin* pin = pin_;
    pin_ = nullptr;
    return pin;
}

void PinHandle::close() {
    SimPin* pin = take();
    if (pin == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(gLock);
        const auto device = gDevices.find(device_);
        if (device != gDevices.end()) {
            auto& pins = device->second.pins;
            pins.erase(std::remove(pins.begin(), pins.end(), this), pins.end());
        }
    }
    Irp irp;
    irp.majorFunction = IRP_MJ_CLOSE;
    irp.requestorMode = AccessMode::KernelMode;
    file_.fsContext = pin;
    irp.fileObject = &file_;
    IoManager& io = Machine::Current().io();
    io.sendSynchronous(device_, &irp);
    io.dereferenceDevice(device_);
}

bool PinHandle::isOpen() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pin_ != nullptr;
}

bool PinHandle::closedByRemoval() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return removed_;
}

SimPort* PinHandle::openPort() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pin_ != nullptr ? pin_->port : nullptr;
}

std::uint32_t PinHandle::openPinId() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pin_ != nullptr ? pin_->pinId : 0;
}

NtStatus PinHandle::setFormat(const KsDataFormat* format) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (pin_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return pin_->midiStream != nullptr ? pin_->midiStream->SetFormat(format) : pin_->stream->SetFormat(format);
}

std::uint32_t PinHandle::setNotificationFreq(std::uint32_t intervalMs, std::uint32_t* framingSize) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pin_ != nullptr && pin_->stream != nullptr ? pin_->stream->SetNotificationFreq(intervalMs, framingSize) : 0;
}

NtStatus PinHandle::setState(KsState state) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (pin_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return pin_->midiStream != nullptr ? pin_->midiStream->SetState(state) : pin_->stream->SetState(state);
}

NtStatus PinHandle::position(std::uint32_t* bytes) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pin_ != nullptr && pin_->stream != nullptr ? pin_->stream->GetPosition(bytes) : STATUS_INVALID_DEVICE_STATE;
}

NtStatus PinHandle::normalize(std::int64_t* position) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pin_ != nullptr && pin_->stream != nullptr ? pin_->stream->NormalizePhysicalPosition(position)
                                                      : STATUS_INVALID_DEVICE_STATE;
}

std::uint8_t* PinHandle::bufferLocked() {
    return pin_ != nullptr && pin_->dma != nullptr ? static_cast<std::uint8_t*>(pin_->dma->SystemAddress()) : nullptr;
}

std::uint32_t PinHandle::bufferSize() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pin_ != nullptr && pin_->dma != nullptr ? pin_->dma->BufferSize() : 0;
}

NtStatus PinHandle::write(const void* bytes, std::uint32_t count, std::uint32_t* written) {
    if (written != nullptr) *written = 0;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (pin_ == nullptr || pin_->midiStream == nullptr || pin_->capture) return STATUS_INVALID_DEVICE_STATE;
    std::uint32_t accepted = 0;
    const NtStatus status = pin_->midiStream->Write(bytes, count, &accepted);
    // A stream cannot take more than it was offered.
    if (written != nullptr) *written = NtSuccess(status) ? std::min(accepted, count) : 0;
    return status;
}

std::vector<MidiChunk> PinHandle::received() {
    std::shared_ptr<MidiInputService> input;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        input = midiInput_;
    }
    return input ? input->received() : std::vector<MidiChunk>{};
}

std::uint64_t PinHandle::receivedBytes() {
    std::shared_ptr<MidiInputService> input;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        input = midiInput_;
    }
    return input ? input->receivedBytes() : 0;
}

std::uint64_t PinHandle::notifications() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pin_ != nullptr ? pin_->notifications.load() : 0;
}

}  // namespace quill::sim::audio

namespace quill::audio {

using namespace kernel;
using sim::audio::gDevices;
using sim::audio::gLock;

NtStatus PcRegisterSubdevice(DeviceObject* device, const char16_t* name, IUnknown* port) {
    sim::audio::SimPort* sim = sim::audio::SimPortOf(port);
    if (device == nullptr || name == nullptr || name[0] == 0 || sim == nullptr || sim->miniport() == nullptr)
        return STATUS_INVALID_PARAMETER;
    const std::u16string wanted(name);
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto& audio = gDevices[device];
        bool taken = false;
        for (const auto& s : audio.subdevices) taken = taken || sim::FoldCase(s.name) == sim::FoldCase(wanted);
        if (!taken) {
            sim->AddRef();
            audio.subdevices.push_back({wanted, sim});
            return STATUS_SUCCESS;
        }
    }
    // A port that could not be registered lets go of its miniport, so that the pair does
    // not keep each other alive.
    sim->Disconnect();
    return STATUS_OBJECT_NAME_COLLISION;
}

NtStatus PcRegisterPhysicalConnection(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                      IUnknown* toPort, std::uint32_t toPin) {
    sim::audio::SimPort* from = sim::audio::SimPortOf(fromPort);
    sim::audio::SimPort* to = sim::audio::SimPortOf(toPort);
    if (device == nullptr || from == nullptr || to == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gDevices.find(device);
    if (it == gDevices.end()) return STATUS_INVALID_PARAMETER;
    it->second.connections.push_back({from, fromPin, to, toPin});
    return STATUS_SUCCESS;
}

}  // namespace quill::audio

namespace quill::sim::audio {

NtStatus SimPort::UnregisterSubdevice(DeviceObject* device, IUnknown* subdevice) {
    SimPort* target = SimPortOf(subdevice);
    if (device == nullptr || target == nullptr) return STATUS_INVALID_PARAMETER;
    SimPort* removed = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gDevices.find(device);
        if (it == gDevices.end()) return STATUS_INVALID_PARAMETER;
        auto& subdevices = it->second.subdevices;
        for (auto s = subdevices.begin(); s != subdevices.end(); ++s)
            if (s->port == target) {
                removed = s->port;
                subdevices.erase(s);
                break;
            }
        if (removed != nullptr) ForgetPortLocked(it->second, removed);
    }
    if (removed == nullptr) return STATUS_INVALID_PARAMETER;
    removed->Disconnect();
    removed->Release();
    return STATUS_SUCCESS;
}

NtStatus SimPort::UnregisterPhysicalConnection(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                               IUnknown* toPort, std::uint32_t toPin) {
    SimPort* from = SimPortOf(fromPort);
    SimPort* to = SimPortOf(toPort);
    if (device == nullptr || from == nullptr || to == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gDevices.find(device);
    if (it == gDevices.end()) return STATUS_INVALID_PARAMETER;
    auto& c = it->second.connections;
    for (auto i = c.begin(); i != c.end(); ++i)
        if (i->from == from && i->fromPin == fromPin && i->to == to && i->toPin == toPin) {
            c.erase(i);
            return STATUS_SUCCESS;
        }
    return STATUS_INVALID_PARAMETER;
}

}  // namespace quill::sim::audio
