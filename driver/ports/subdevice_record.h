// SubdeviceRecord: what the driver keeps of one registered subdevice (MIDI, topology or
// wave), and the registration and unregistration every kind shares.
#pragma once

#include <cstdint>

#include "platform/audio/port.h"

namespace quill::driver::ports {

class SubdeviceRecord {
public:
    // Creates the kind's miniport with one reference.
    [[nodiscard]] virtual kernel::NtStatus CreateMiniport(kernel::PoolType pool, audio::IUnknown** miniport) = 0;
    // The miniport keeps a back pointer to the record and copies what it needs.
    virtual void LinkMiniport(audio::IUnknown* miniport) = 0;
    // The registered port kept for physical connections and unregistration, or nullptr.
    virtual audio::IUnknown* PortUnknown() { return portUnknown; }
    // Takes the subdevice back from the port class library; the port's status when it
    // cannot (an older system without the unregistration interface).
    [[nodiscard]] virtual kernel::NtStatus Unregister(kernel::DeviceObject* device);

    audio::IPort* port = nullptr;          // during registration only
    audio::IUnknown* miniport = nullptr;   // during registration only
    audio::IUnknown* portUnknown = nullptr;  // referenced while registered (topology, wave)

    // Drops the kept port reference (device teardown).
    void ReleasePortUnknown();

protected:
    SubdeviceRecord() = default;
    ~SubdeviceRecord() = default;
    SubdeviceRecord(const SubdeviceRecord&) = delete;
    SubdeviceRecord& operator=(const SubdeviceRecord&) = delete;
};

// Creates the port and the miniport, binds them and registers the subdevice under name.
// Everything it made is released on failure; on success with keepUnknown the record keeps
// a reference to the port.
[[nodiscard]] kernel::NtStatus RegisterSubdevice(SubdeviceRecord& record, kernel::DeviceObject* device, kernel::Irp* irp,
                                                 const char16_t* name, const audio::Guid& portClass, audio::IUnknown* adapter,
                                                 bool keepUnknown);

}  // namespace quill::driver::ports
