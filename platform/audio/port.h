// The port class library's ports and their registration: creating a port, binding it to a
// miniport, registering it as a named subdevice of the adapter device, connecting the
// subdevices' pins, and taking registrations back.
#pragma once

#include <cstdint>

#include "platform/audio/miniport.h"

namespace quill::audio {

inline constexpr Guid CLSID_PortWaveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr Guid CLSID_PortTopology = {0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr Guid CLSID_PortMidi = {0xB4C90A43, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

inline constexpr Guid IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr Guid IID_IPortWaveCyclic = {0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr Guid IID_IPortTopology = {0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr Guid IID_IPortMidi = {0xB4C90A40, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr Guid IID_IUnregisterSubdevice = {0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
inline constexpr Guid IID_IUnregisterPhysicalConnection = {0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB9, 0xA4}};

class IPort : public IUnknown {
public:
    // Binds the port to its miniport (whose Init it calls) on the adapter device.
    [[nodiscard]] virtual kernel::NtStatus Init(kernel::DeviceObject* device, kernel::Irp* irp, IUnknown* miniport,
                                                IUnknown* adapter, ResourceList* resources) = 0;

protected:
    ~IPort() = default;
};

class IPortWaveCyclic : public IPort {
public:
    // The stream's position moved: services the group (may be called at dispatch level).
    virtual void Notify(IServiceGroup* serviceGroup) = 0;

protected:
    ~IPortWaveCyclic() = default;
};

class IPortTopology : public IPort {
protected:
    ~IPortTopology() = default;
};

class IPortMidi : public IPort {
public:
    virtual void Notify(IServiceGroup* serviceGroup) = 0;
    virtual void RegisterServiceGroup(IServiceGroup* serviceGroup) = 0;

protected:
    ~IPortMidi() = default;
};

class IUnregisterSubdevice : public IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus UnregisterSubdevice(kernel::DeviceObject* device, IUnknown* subdevice) = 0;

protected:
    ~IUnregisterSubdevice() = default;
};

class IUnregisterPhysicalConnection : public IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus UnregisterPhysicalConnection(kernel::DeviceObject* device, IUnknown* fromPort,
                                                                        std::uint32_t fromPin, IUnknown* toPort,
                                                                        std::uint32_t toPin) = 0;

protected:
    ~IUnregisterPhysicalConnection() = default;
};

// A new port of the class with one reference.
[[nodiscard]] kernel::NtStatus PcNewPort(IPort** port, const Guid& classId);
// A new service group with one reference (outer: an aggregating object, or nullptr).
[[nodiscard]] kernel::NtStatus PcNewServiceGroup(IServiceGroup** group, IUnknown* outer);
// Makes an initialised port visible as the adapter device's subdevice of that name.
[[nodiscard]] kernel::NtStatus PcRegisterSubdevice(kernel::DeviceObject* device, const char16_t* name, IUnknown* port);
// Records that a pin of one subdevice is wired to a pin of another.
[[nodiscard]] kernel::NtStatus PcRegisterPhysicalConnection(kernel::DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                                            IUnknown* toPort, std::uint32_t toPin);

}  // namespace quill::audio
