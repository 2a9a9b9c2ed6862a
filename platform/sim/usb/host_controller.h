// The simulated host controller and its root hub: up to eight ports, a 1 ms frame counter
// with 125 us microframes at high speed, the controller's name, and the per-port hooks
// through which tests and the virtual device inject faults.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sim/usb/usb_function.h"
#include "platform/usb/usb_types.h"

namespace quill::sim {
class Machine;
}

namespace quill::sim::usb {

class SimTarget;

// 100-ns units per frame and per high-speed microframe.
inline constexpr std::uint64_t kFrameUnits = 10'000;
inline constexpr std::uint64_t kMicroframeUnits = 1'250;

constexpr std::uint64_t IntervalUnits(quill::usb::Speed speed) {
    return speed == quill::usb::Speed::High ? kMicroframeUnits : kFrameUnits;
}

class HostController;

class Port {
public:
    Port(HostController& controller, int index) : controller_(controller), index_(index) {}
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    int index() const { return index_; }
    HostController& controller() { return controller_; }

    // Plugs a device in; false if the port is taken.
    bool connect(std::shared_ptr<UsbFunction> device);
    // The device drops off the bus: the connected bit clears and every pending request
    // completes with STATUS_DEVICE_NOT_CONNECTED; the target stays until release().
    void disconnect();
    // Forgets the device and its target (after the driver has let go of it).
    void release();

    bool occupied() const;
    bool connected() const;
    quill::usb::Speed speed() const;
    std::shared_ptr<UsbFunction> device() const;
    std::shared_ptr<SimTarget> target() const;

    // Fault hooks, by endpoint address.
    void failNextTransfers(std::uint8_t endpoint, std::uint32_t count);
    void refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count);  // isochronous
    void failNextPipeResets(std::uint8_t endpoint, std::uint32_t count);
    void stallEndpoint(std::uint8_t endpoint);
    // The device has bulk IN data; pending reads are served at the next (micro)frame.
    void bulkInReady(std::uint8_t endpoint);

private:
    HostController& controller_;
    const int index_;
    mutable std::mutex lock_;
    std::shared_ptr<UsbFunction> device_;
    std::shared_ptr<SimTarget> target_;
};

struct HostControllerOptions {
    quill::usb::Speed speed = quill::usb::Speed::High;
    std::u16string name = u"QuillSim USB 2.0 Enhanced Host Controller";
};

class HostController {
public:
    static constexpr int kPortCount = 8;

    HostController(Machine& machine, HostControllerOptions options = {});
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    Machine& machine() { return machine_; }
    quill::usb::Speed speed() const { return options_.speed; }
    // nullptr for an index outside 0..7.
    Port* port(int index);

    std::u16string name() const;
    // Makes the controller-name request fail (or succeed again).
    void refuseControllerName(bool refuse);
    bool controllerNameRefused() const;

    // The current 1 ms frame.
    std::uint32_t frameNumber() const;

private:
    Machine& machine_;
    HostControllerOptions options_;
    mutable std::mutex lock_;
    bool refuseName_ = false;
    std::array<std::unique_ptr<Port>, kPortCount> ports_;
};

}  // namespace quill::sim::usb
