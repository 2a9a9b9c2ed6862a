// What the simulated audio stack keeps per adapter device: its registered subdevices, the
// physical connections between them and the pin handles open on it. Internal to the stack.
//
// Contract: stack::gLock guards stack::gDevices and everything in it; a port is called
// only outside the lock, with a reference of its own (FindPort's).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/sim/audio/sim_port.h"

namespace quill::sim::audio {

namespace stack {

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
    DeviceAudio() : createsDone(std::make_shared<kernel::Event>()) {
        createsDone->Initialize(kernel::Event::Type::Notification, true);
    }

    std::vector<Subdevice> subdevices;
    std::vector<Connection> connections;
    std::vector<PinHandle*> pins;
    // The system removes a device only once no open of it is in flight: the removal waits
    // for the pins being created (signalled while there are none) and refuses new ones.
    std::uint32_t creates = 0;
    std::shared_ptr<kernel::Event> createsDone;
    bool removing = false;
};

extern std::mutex gLock;
extern std::map<const kernel::DeviceObject*, DeviceAudio> gDevices;

// The port of a registered subdevice with a reference, or nullptr.
SimPort* FindPort(const kernel::DeviceObject* device, const std::string& name);
// The miniport's description of the port's filter, or nullptr.
const PcFilterDescriptor* DescriptorOf(SimPort* port);

// What a pin create request carries in its file object.
struct PinCreate {
    std::string subdevice;
    std::uint32_t pin = 0;
    const KsDataFormat* format = nullptr;
    SimPin* created = nullptr;
};

}  // namespace stack

}  // namespace quill::sim::audio
