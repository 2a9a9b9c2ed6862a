/*
 * Connects the port class library's MIDI port to the device's pipes. Create makes the object, Link
 * must supply the pipes before GetDescription or NewStream can succeed, and Init takes references
 * to the port, a new service group and the adapter's common object. NewStream turns a pin request
 * into a stream on the matching pipe. Input streams call back through NotifyPort, which signals
 * the service group so that the port comes to read.
 */
#include "driver/ports/midi_miniport.h"

#include <new>

#include "driver/core/adapter_common.h"
#include "driver/ports/midi_filter.h"
#include "driver/ports/midi_stream.h"
#include "driver/ports/midi_subdevice.h"
#include "platform/kernel/contracts.h"

namespace quill::driver::ports {

using namespace kernel;
using namespace audio;

NtStatus MidiMiniport::Create(IUnknown** out, IUnknown* outer) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(MidiMiniport), PoolTag("PcCr"));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *out = static_cast<IMiniportMidi*>(new (memory) MidiMiniport(outer));
    return STATUS_SUCCESS;
}

// Streams hold a reference to the miniport, so this runs only after the last of them is gone. The
// pointers are still null if Init never succeeded.
MidiMiniport::~MidiMiniport() {
    if (serviceGroup_ != nullptr) serviceGroup_->Release();
    if (adapterCommon_ != nullptr) adapterCommon_->Release();
    if (port_ != nullptr) port_->Release();
}

NtStatus MidiMiniport::NonDelegatingQueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportMidi) {
        *object = static_cast<IMiniportMidi*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void MidiMiniport::Link(const MidiSubdeviceRecord* record) {
    out_ = record->out;
    in_ = record->in;
    engine_ = record->engine;
}

// Everything that can fail comes before the members are set, so a failed call leaves the object as
// it was and keeps no new reference.
NtStatus MidiMiniport::Init(IUnknown* adapter, ResourceList*, IPortMidi* port, IServiceGroup** serviceGroup) {
    QUILL_PAGED_CODE();
    if (serviceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *serviceGroup = nullptr;
    // A second Init is refused, since overwriting the members would leak the references they hold.
    if (port == nullptr || port_ != nullptr) return STATUS_INVALID_PARAMETER;
    IServiceGroup* group = nullptr;
    if (!NtSuccess(PcNewServiceGroup(&group, nullptr)) || group == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IUnknown* common = nullptr;
    if (adapter != nullptr) {
        void* found = nullptr;
        const NtStatus status = adapter->QueryInterface(IID_IAdapterCommon, &found);
        if (!NtSuccess(status)) {
            if (found != nullptr) static_cast<IUnknown*>(found)->Release();
            group->Release();
            return status;
        }
        common = static_cast<IUnknown*>(found);
    }
    port->AddRef();
    port_ = port;
    serviceGroup_ = group;
    adapterCommon_ = common;
    port_->RegisterServiceGroup(serviceGroup_);
    // The reference from PcNewServiceGroup stays in serviceGroup_; this second one belongs to the
    // caller.
    serviceGroup_->AddRef();
    *serviceGroup = serviceGroup_;
    return STATUS_SUCCESS;
}

NtStatus MidiMiniport::GetDescription(const PcFilterDescriptor** description) {
    QUILL_PAGED_CODE();
    if (description == nullptr) return STATUS_INVALID_PARAMETER;
    *description = MidiFilterDescriptor(out_ != nullptr, in_ != nullptr);
    // With neither pipe there is no descriptor to hand out, and the call fails.
    return *description != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The direction alone picks the pipe: capture needs in_, anything else needs out_, and a missing
// pipe fails the call. Pool type, pin number and format are ignored.
NtStatus MidiMiniport::NewStream(IMiniportMidiStream** stream, IUnknown* outer, PoolType, std::uint32_t,
                                 bool capture, const KsDataFormat*, IServiceGroup** serviceGroup) {
    QUILL_PAGED_CODE();
    if (stream == nullptr || serviceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    *serviceGroup = nullptr;
    if (capture) {
        if (in_ == nullptr) return STATUS_INVALID_PARAMETER;
        MidiInStream* created = nullptr;
        const NtStatus status = MidiInStream::Create(&created, outer, this, in_);
        if (!NtSuccess(status)) return status;
        // The creation reference goes to the caller, with the group its port services.
        *stream = created;
        if (serviceGroup_ != nullptr) {
            serviceGroup_->AddRef();
            *serviceGroup = serviceGroup_;
        }
        return STATUS_SUCCESS;
    }
    if (out_ == nullptr) return STATUS_INVALID_PARAMETER;
    MidiOutStream* created = nullptr;
    const NtStatus status = MidiOutStream::Create(&created, outer, this, out_);
    if (!NtSuccess(status)) return status;
    *stream = created;
    // *serviceGroup stays null for output; it is arriving input that signals a group.
    return STATUS_SUCCESS;
}

void MidiMiniport::NotifyPort() {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (port_ != nullptr && serviceGroup_ != nullptr) port_->Notify(serviceGroup_);
}

}  // namespace quill::driver::ports
