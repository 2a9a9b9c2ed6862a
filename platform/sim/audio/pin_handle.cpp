// The pin handles the system opens on an adapter device, as its own handles are: open and
// close go through the device's dispatch, the stream calls through the open pin; the
// device's removal closes those still open.
//
// Contract: a handle's lock_ guards its pin and is held across each stream call, so that a
// close waits for them; gLock guards the device's list of handles and its creates in
// flight (see device_audio.h). Counting open pins takes a handle's lock_ under gLock, so
// gLock is never taken under a handle's lock_.
#include "platform/sim/audio/audio_stack.h"

#include <algorithm>

#include "platform/sim/audio/device_audio.h"
#include "platform/sim/machine.h"

namespace quill::sim::audio {

using namespace kernel;
using namespace stack;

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
