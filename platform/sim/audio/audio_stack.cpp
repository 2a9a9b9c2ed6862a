// The simulated audio stack's registry: which subdevices and physical connections each
// adapter device registered, their unregistration, and the device's removal from it.
//
// Contract: gLock guards gDevices (see device_audio.h); a port is disconnected and released
// only outside the lock.
#include "platform/sim/audio/audio_stack.h"

#include <algorithm>

#include "platform/sim/audio/device_audio.h"
#include "platform/sim/text.h"

namespace quill::sim::audio {

using namespace kernel;

namespace stack {

// The mutex is not recursive, so code that holds it must not call FindPort or any other function
// that locks it.
std::mutex gLock;
// The key is only the object's address and keeps no device alive. PcRegisterSubdevice makes a
// device's entry with its first registration attempt, and RemoveDeviceAudio takes it out.
std::map<const DeviceObject*, DeviceAudio> gDevices;

// Both sides are case-folded before they are compared. An unknown device and an unknown name both
// give nullptr; otherwise the caller must Release the port.
SimPort* FindPort(const DeviceObject* device, const std::string& name) {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gDevices.find(device);
    if (it == gDevices.end()) return nullptr;
    const std::u16string wanted = FoldCase(ToUtf16(name));
    for (const Subdevice& s : it->second.subdevices)
        if (FoldCase(s.name) == wanted) {
            // Taken while gLock is still held: once it is dropped, another thread may unregister
            // the subdevice and release the registration's reference.
            s.port->AddRef();
            return s.port;
        }
    return nullptr;
}

// A port without a miniport and a failing GetDescription both give nullptr. This runs miniport
// code, so call it without gLock and with a reference to the port.
const PcFilterDescriptor* DescriptorOf(SimPort* port) {
    IMiniport* miniport = port->miniport();
    const PcFilterDescriptor* d = nullptr;
    if (miniport == nullptr || !NtSuccess(miniport->GetDescription(&d))) return nullptr;
    return d;
}

}  // namespace stack

using namespace stack;

namespace {

// Connections hold plain pointers without references, so those naming the port must go before its
// registration's reference does. Either end counts: of A to B, B to C and C to A, forgetting B
// leaves only C to A.
void ForgetPortLocked(DeviceAudio& audio, SimPort* port) {
    auto& c = audio.connections;
    // Erasing invalidates the iterator and moves the end, so the loop steps by erase's result and
    // reads end() anew each time.
    for (auto it = c.begin(); it != c.end();)
        it = it->from == port || it->to == port ? c.erase(it) : it + 1;
}

}  // namespace

// A second call for the same device finds no entry and does nothing.
void RemoveDeviceAudio(DeviceObject* device) {
    DeviceAudio audio;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gDevices.find(device);
        if (it == gDevices.end()) return;
        // The whole entry leaves the map in one locked step, so other threads see either all of
        // the device's audio or none. The local copy then owns the registrations' references.
        audio = std::move(it->second);
        gDevices.erase(it);
    }
    for (Subdevice& s : audio.subdevices) {
        // Disconnect comes first because Release may drop the last reference to the port.
        s.port->Disconnect();
        s.port->Release();
    }
}

}  // namespace quill::sim::audio

namespace quill::audio {

using namespace kernel;
using sim::audio::stack::gDevices;
using sim::audio::stack::gLock;

NtStatus PcRegisterSubdevice(DeviceObject* device, const char16_t* name, IUnknown* port) {
    sim::audio::SimPort* sim = sim::audio::SimPortOf(port);
    // A port that has already let go of its miniport is refused here too, along with an empty
    // name.
    if (device == nullptr || name == nullptr || name[0] == 0 || sim == nullptr || sim->miniport() == nullptr)
        return STATUS_INVALID_PARAMETER;
    const std::u16string wanted(name);
    {
        std::lock_guard<std::mutex> guard(gLock);
        // Indexing creates the entry for a device not seen before; the physical connection calls
        // only look it up, so a subdevice has to be registered first.
        auto& audio = gDevices[device];
        bool taken = false;
        // Names are unique per device once folded: with "Wave" registered, "WAVE" collides.
        for (const auto& s : audio.subdevices) taken = taken || sim::FoldCase(s.name) == sim::FoldCase(wanted);
        if (!taken) {
            // This reference belongs to the list entry and is given back by UnregisterSubdevice or
            // RemoveDeviceAudio.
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

// The record takes no references and is not checked for duplicates: registering the same
// connection twice stores it twice.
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

// The subdevice is found by its port, not by its name. STATUS_INVALID_PARAMETER also covers a port
// that is not registered on this device.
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
        // Done under the same lock as the erase, so PhysicalConnections cannot see a connection
        // whose port has just left the list.
        if (removed != nullptr) ForgetPortLocked(it->second, removed);
    }
    if (removed == nullptr) return STATUS_INVALID_PARAMETER;
    // The pointer is still valid here: erasing the entry did not release its reference, which this
    // function now gives back after disconnecting.
    removed->Disconnect();
    removed->Release();
    return STATUS_SUCCESS;
}

// Both ports, both pins and the direction must match, so asking for B to A does not remove A to B.
// One call removes one record, and a connection registered twice needs two calls.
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
