// The adapter device's pin create and close requests: a create opens a stream on a
// streaming pin of a wave cyclic or MIDI subdevice within the pin's instance limit; a close
// takes the pin out of its service group and releases its stream.
//
// Contract: gLock guards gDevices (see device_audio.h) and is held only to count the open
// pins; the miniport is called outside it.
#include "platform/sim/audio/audio_stack.h"

#include "platform/sim/audio/device_audio.h"

namespace quill::sim::audio {

using namespace kernel;
using namespace stack;

namespace {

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
    if (pin->group != nullptr) (void)pin->group->AddMember(pin);  // refuses only a null member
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

}  // namespace quill::sim::audio
