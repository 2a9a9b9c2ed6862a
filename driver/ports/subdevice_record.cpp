/*
 * Carries out the registration common to the subdevice kinds and can later undo it. The record
 * creates and links its own miniport, the port is initialized with it and registered, and the
 * temporary references are dropped. What may remain is portUnknown, which Unregister or
 * ReleasePortUnknown releases.
 */
#include "driver/ports/subdevice_record.h"
#include "platform/kernel/contracts.h"

namespace quill::driver::ports {

using namespace kernel;

NtStatus RegisterSubdevice(SubdeviceRecord& record, DeviceObject* device, Irp* irp, const char16_t* name,
                           const audio::Guid& portClass, audio::IUnknown* adapter, bool keepUnknown) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    audio::IPort* port = nullptr;
    NtStatus status = audio::PcNewPort(&port, portClass);
    if (!NtSuccess(status)) return status;
    audio::IUnknown* miniport = nullptr;
    status = record.CreateMiniport(PoolType::NonPagedNx, &miniport);
    if (!NtSuccess(status)) {
        port->Release();
        return status;
    }
    record.port = port;
    record.miniport = miniport;
    // Linking comes before Init, because port initialization may already ask the miniport for its
    // description, which can depend on the linked data.
    record.LinkMiniport(miniport);
    status = port->Init(device, irp, miniport, adapter, nullptr);
    if (NtSuccess(status)) status = audio::PcRegisterSubdevice(device, name, port);
    // Drops the creation reference on success and failure alike; an initialized port holds its
    // own.
    miniport->Release();
    if (NtSuccess(status) && keepUnknown) {
        void* unknown = nullptr;
        if (NtSuccess(port->QueryInterface(audio::IID_IUnknown, &unknown)))
            record.portUnknown = static_cast<audio::IUnknown*>(unknown);
    }
    port->Release();
    record.port = nullptr;
    record.miniport = nullptr;
    return status;
}

NtStatus SubdeviceRecord::Unregister(DeviceObject* device) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    audio::IUnknown* unknown = PortUnknown();
    if (unknown == nullptr) return STATUS_INVALID_DEVICE_STATE;
    void* found = nullptr;
    const NtStatus status = unknown->QueryInterface(audio::IID_IUnregisterSubdevice, &found);
    // portUnknown is untouched on this path, so ReleasePortUnknown can still drop it.
    if (!NtSuccess(status)) return status;
    auto* unregister = static_cast<audio::IUnregisterSubdevice*>(found);
    // Cleared before the release so that a later ReleasePortUnknown cannot release it twice. The
    // reference goes even if unregistration fails.
    portUnknown = nullptr;
    const NtStatus result = unregister->UnregisterSubdevice(device, unknown);
    unknown->Release();
    unregister->Release();
    return result;
}

void SubdeviceRecord::ReleasePortUnknown() {
    audio::IUnknown* unknown = portUnknown;
    portUnknown = nullptr;
    if (unknown != nullptr) unknown->Release();
}

}  // namespace quill::driver::ports
