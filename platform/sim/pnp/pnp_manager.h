// The plug-and-play manager of the simulated machine: plugs devices into the ports of a
// USB host controller, builds their device stacks (a physical device object of the USB bus
// driver, then the function driver's add-device and start-device), and delivers
// query-remove, removal, surprise removal and power changes to the top of each stack.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/sim/usb/host_controller.h"

namespace quill::sim {
class Machine;
}

namespace quill::sim::pnp {

enum class NodeState { Empty, Started, Removed };

// What the manager knows of one port's device.
struct NodeInfo {
    NodeState state = NodeState::Empty;
    kernel::DeviceObject* pdo = nullptr;
    std::uint32_t systemPower = kernel::PowerSystemWorking;
    std::uint32_t devicePower = kernel::PowerDeviceD0;
    std::vector<std::string> requests;  // every request sent to the stack, with its status
};

class PnpManager {
public:
    static constexpr int kPortCount = usb::HostController::kPortCount;

    PnpManager(Machine& machine, usb::HostController& controller);
    // Unplugs whatever is still plugged in.
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Plugs the device into a port and, with a function driver, runs its add-device and
    // start-device. A failure of either tears the stack down again and leaves the port empty.
    kernel::NtStatus plug(int port, std::shared_ptr<usb::UsbFunction> device,
                          kernel::DriverObject* functionDriver);
    // An orderly removal (the user ejects the device): query-remove, then removal; the
    // device leaves the port. A refused query-remove is cancelled and its status returned.
    kernel::NtStatus remove(int port);
    // The device is pulled out: it drops off the bus (pending requests fail), the stack sees
    // surprise removal and then removal, and the port is empty.
    kernel::NtStatus unplug(int port);
    // System power change for every started stack: the system request, then the device
    // request that follows from it (D0 when working, D3 otherwise).
    kernel::NtStatus setSystemPower(std::uint32_t systemState);
    kernel::NtStatus setDevicePower(int port, std::uint32_t deviceState);
    // The system request alone to one started stack, as the power manager sends it before
    // the device request that follows (tests look between the two).
    kernel::NtStatus sendSystemPower(int port, std::uint32_t systemState);

    NodeInfo node(int port) const;
    usb::HostController& controller() { return controller_; }

private:
    struct Node;
    kernel::NtStatus send(Node& node, std::uint8_t major, std::uint8_t minor, const char* what,
                          kernel::Irp* prepared = nullptr);
    kernel::NtStatus sendPower(Node& node, kernel::PowerStateType type, std::uint32_t state);
    void tearDown(int port, Node& node);

    Machine& machine_;
    usb::HostController& controller_;
    kernel::DriverObject* busDriver_ = nullptr;
    mutable std::mutex lock_;
    std::array<std::unique_ptr<Node>, kPortCount> nodes_;
    std::uint32_t nextPdoNumber_ = 1;
};

const char* NodeStateName(NodeState state);

}  // namespace quill::sim::pnp
