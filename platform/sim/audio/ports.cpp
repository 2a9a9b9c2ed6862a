// The simulated port objects and service groups, and the functions that create them.
#include "platform/sim/audio/sim_port.h"

#include <algorithm>

#include "platform/sim/machine.h"

namespace quill::sim::audio {

using namespace kernel;

// Binds miniports to port objects and carries their notifications to the pins that read MIDI
// input. Init obtains the miniport's interface and stores it only once the miniport has
// initialised; Disconnect later gives it up. A notification goes from Notify through the service
// group to its member sinks, and a MIDI capture pin passes it to its MidiInputService, which
// queues a read on the scheduler and collects the bytes as time-stamped chunks. Groups hold their
// members without references, so a sink has to be removed before it is destroyed.
NtStatus SimPort::QueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    // Identity requests go through the wave cyclic base whatever the port's kind, as unknown()
    // does, so the pointers of one port compare equal.
    if (iid == IID_IUnknown || iid == IID_IPort) {
        *object = static_cast<IPortWaveCyclic*>(this);
    } else if (iid == IID_IPortWaveCyclic && kind_ == PortKind::WaveCyclic) {
        *object = static_cast<IPortWaveCyclic*>(this);
    } else if (iid == IID_IPortTopology && kind_ == PortKind::Topology) {
        *object = static_cast<IPortTopology*>(this);
    } else if (iid == IID_IPortMidi && kind_ == PortKind::Midi) {
        *object = static_cast<IPortMidi*>(this);
    } else if (iid == IID_IUnregisterSubdevice) {
        *object = static_cast<IUnregisterSubdevice*>(this);
    } else if (iid == IID_IUnregisterPhysicalConnection) {
        *object = static_cast<IUnregisterPhysicalConnection*>(this);
    } else if (iid == IID_SimPort) {
        *object = this;
        return STATUS_SUCCESS;  // no reference: the caller holds one already
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

std::uint32_t SimPort::Release() {
    // The count is kept in a local because refs_ is gone after the delete.
    const std::uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

NtStatus SimPort::Init(DeviceObject* device, Irp*, IUnknown* miniport, IUnknown* adapter, ResourceList* resources) {
    if (device == nullptr || miniport == nullptr) return STATUS_INVALID_PARAMETER;
    {
        // Held for the check alone: the miniport's own Init may call RegisterServiceGroup on this
        // port, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(lock_);
        if (miniportUnknown_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    }
    void* found = nullptr;
    NtStatus status = STATUS_SUCCESS;
    IMiniport* base = nullptr;
    IMiniportWaveCyclic* wave = nullptr;
    IMiniportMidi* midiMiniport = nullptr;
    switch (kind_) {
        case PortKind::WaveCyclic:
            status = miniport->QueryInterface(IID_IMiniportWaveCyclic, &found);
            if (!NtSuccess(status)) return status;
            wave = static_cast<IMiniportWaveCyclic*>(found);
            base = wave;
            status = wave->Init(adapter, resources, this);
            break;
        case PortKind::Topology: {
            status = miniport->QueryInterface(IID_IMiniportTopology, &found);
            if (!NtSuccess(status)) return status;
            auto* topology = static_cast<IMiniportTopology*>(found);
            base = topology;
            status = topology->Init(adapter, resources, this);
            break;
        }
        case PortKind::Midi: {
            status = miniport->QueryInterface(IID_IMiniportMidi, &found);
            if (!NtSuccess(status)) return status;
            midiMiniport = static_cast<IMiniportMidi*>(found);
            base = midiMiniport;
            IServiceGroup* group = nullptr;
            status = midiMiniport->Init(adapter, resources, this, &group);
            // The port keeps only a group given to RegisterServiceGroup, so the reference returned
            // here is dropped, even if Init failed.
            if (group != nullptr) group->Release();
            break;
        }
    }
    // Each case sets base before calling Init, so it is valid here. The miniport fields are still
    // null, which lets a later Init pass the check at the top.
    if (!NtSuccess(status)) {
        base->Release();
        return status;
    }
    std::lock_guard<std::mutex> guard(lock_);
    miniportUnknown_ = base;  // the reference from QueryInterface
    miniport_ = base;
    wave_ = wave;
    midi_ = midiMiniport;
    return STATUS_SUCCESS;
}

IMiniport* SimPort::miniport() {
    std::lock_guard<std::mutex> guard(lock_);
    return miniport_;
}

// Stays null on topology and MIDI ports even after Init; CreatePin relies on that to choose
// between a wave and a MIDI stream.
IMiniportWaveCyclic* SimPort::waveMiniport() {
    std::lock_guard<std::mutex> guard(lock_);
    return wave_;
}

IMiniportMidi* SimPort::midiMiniport() {
    std::lock_guard<std::mutex> guard(lock_);
    return midi_;
}

// The pointers are moved to locals under the lock, so a second call finds nulls and releases
// nothing twice. After the releases no member may be touched.
void SimPort::Disconnect() {
    IUnknown* miniport = nullptr;
    IServiceGroup* group = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        miniport = miniportUnknown_;
        group = midiGroup_;
        miniportUnknown_ = nullptr;
        miniport_ = nullptr;
        wave_ = nullptr;
        midi_ = nullptr;
        midiGroup_ = nullptr;
    }
    // Outside the lock: the miniport's last release may release this port.
    if (group != nullptr) group->Release();
    if (miniport != nullptr) miniport->Release();
}

// Counts a notification even when it names no group, and services the group passed in, not the
// registered one.
void SimPort::Notify(IServiceGroup* serviceGroup) {
    ++notifications_;
    if (serviceGroup != nullptr) serviceGroup->RequestService();
}

// The new reference is taken before the old one is dropped, so registering the same group again
// takes a count of 1 to 2 and back to 1, never to zero. Null clears the registration.
void SimPort::RegisterServiceGroup(IServiceGroup* serviceGroup) {
    if (serviceGroup != nullptr) serviceGroup->AddRef();
    IServiceGroup* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        previous = midiGroup_;
        midiGroup_ = serviceGroup;
    }
    if (previous != nullptr) previous->Release();
}

// The result carries no reference and is good only while the caller keeps its own. An object that
// does not know IID_SimPort yields null.
SimPort* SimPortOf(IUnknown* unknown) {
    if (unknown == nullptr) return nullptr;
    void* found = nullptr;
    if (!NtSuccess(unknown->QueryInterface(IID_SimPort, &found))) return nullptr;
    return static_cast<SimPort*>(found);
}

NtStatus SimServiceGroup::QueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IServiceSink || iid == IID_IServiceGroup) {
        *object = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

std::uint32_t SimServiceGroup::Release() {
    const std::uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

// The lock is held while the sinks run, so RemoveMember waits for a round in progress and ClosePin
// can then delete its pin. In return, a sink must not add or remove members from RequestService,
// which would deadlock.
void SimServiceGroup::RequestService() {
    std::lock_guard<std::mutex> guard(lock_);
    for (IServiceSink* sink : members_) sink->RequestService();
}

// Takes no reference and does not look for duplicates: a sink added twice is serviced twice per
// request.
NtStatus SimServiceGroup::AddMember(IServiceSink* sink) {
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    members_.push_back(sink);
    return STATUS_SUCCESS;
}

// Removes the first match only, and returns at once because the erase invalidates the iterator. An
// unknown sink is ignored.
void SimServiceGroup::RemoveMember(IServiceSink* sink) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = members_.begin(); it != members_.end(); ++it)
        if (*it == sink) {
            members_.erase(it);
            return;
        }
}

void MidiInputService::requestService() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Requests made before the queued service starts merge into it: three quick notifications
        // give one service.
        if (queued_) return;
        queued_ = true;
    }
    // Due now; the queued work keeps the service alive after its pin has closed.
    Scheduler& scheduler = Machine::Current().scheduler();
    scheduler.scheduleAt(scheduler.now(), [self = shared_from_this()] { self->service(); });
}

// Waits for a running service by taking serviceLock_, so the caller may release the stream
// afterwards. Calling it from inside the stream's Read would deadlock. Chunks already read stay
// available.
void MidiInputService::detach() {
    std::lock_guard<std::mutex> guard(serviceLock_);
    stream_ = nullptr;
}

std::vector<MidiChunk> MidiInputService::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return chunks_;
}

std::uint64_t MidiInputService::receivedBytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return receivedBytes_;
}

void MidiInputService::service() {
    // Cleared before reading: bytes notified while this service reads get a service of
    // their own, so none is left behind.
    {
        std::lock_guard<std::mutex> guard(lock_);
        queued_ = false;
    }
    // One service reads at most this much, then leaves the processor to others and goes on
    // in a new service: a stream that never runs dry cannot hold a processor for ever.
    constexpr std::uint32_t kMostPerService = 64 * 1024;
    std::uint8_t buffer[512];
    std::uint32_t total = 0;
    // Lock order is serviceLock_ first, then lock_. requestService takes only lock_, so a
    // notification can arrive during Read without blocking on it.
    std::lock_guard<std::mutex> serviceGuard(serviceLock_);
    while (stream_ != nullptr) {
        // With full 512-byte reads this is reached after 128 of them, 65536 bytes. queued_ was
        // cleared above, so the request queues a follow-up unless a notification has already done
        // so.
        if (total >= kMostPerService) {
            requestService();
            return;
        }
        std::uint32_t read = 0;
        const NtStatus status = stream_->Read(buffer, sizeof(buffer), &read);
        // A failed read ends the service just as an empty stream does; reading resumes with the
        // next notification.
        if (!NtSuccess(status) || read == 0) return;
        // Keeps the copy below inside the buffer even if the stream reports more bytes than it was
        // offered.
        read = std::min<std::uint32_t>(read, sizeof(buffer));
        total += read;
        const std::uint64_t now = Machine::Current().now();
        // Taken per chunk and not across Read, so received() and new requests wait only for the
        // append.
        std::lock_guard<std::mutex> guard(lock_);
        chunks_.push_back({now, std::vector<std::uint8_t>(buffer, buffer + read)});
        receivedBytes_ += read;
    }
}

NtStatus SimPin::QueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IServiceSink) {
        *object = static_cast<IServiceSink*>(this);
        // No reference is counted: the pin lives from CreatePin to ClosePin, whatever its callers
        // hold.
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace quill::sim::audio

namespace quill::audio {

using namespace kernel;

// The caller owns the new port's single initial reference. An unknown class leaves *port null.
NtStatus PcNewPort(IPort** port, const Guid& classId) {
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    *port = nullptr;
    sim::audio::PortKind kind;
    if (classId == CLSID_PortWaveCyclic)
        kind = sim::audio::PortKind::WaveCyclic;
    else if (classId == CLSID_PortTopology)
        kind = sim::audio::PortKind::Topology;
    else if (classId == CLSID_PortMidi)
        kind = sim::audio::PortKind::Midi;
    else
        return STATUS_INVALID_PARAMETER;
    *port = static_cast<IPortWaveCyclic*>(new sim::audio::SimPort(kind));
    return STATUS_SUCCESS;
}

// The group starts empty with one reference, owned by the caller; the second argument is ignored.
NtStatus PcNewServiceGroup(IServiceGroup** group, IUnknown*) {
    if (group == nullptr) return STATUS_INVALID_PARAMETER;
    *group = new sim::audio::SimServiceGroup();
    return STATUS_SUCCESS;
}

}  // namespace quill::audio
