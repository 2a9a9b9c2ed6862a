/*
 * Runs device stacks on the ports of a USB host controller. plug connects the device, creates a
 * physical device object on the built-in bus driver, calls the function driver's add-device and
 * sends start-device; remove and unplug send their requests and end in tearDown, which frees the
 * port. Requests go through send, which enters the stack at its top and logs each status in the
 * port's node, and the bus driver completes what reaches the bottom. lock_ covers the log and
 * state updates and is not held while a driver runs.
 */
#include "platform/sim/pnp/pnp_manager.h"

#include "platform/sim/hex_code.h"
#include "platform/sim/machine.h"
#include "platform/sim/usb/pdo_registry.h"

namespace quill::sim::pnp {

using namespace quill::kernel;

namespace {

inline constexpr std::uint32_t kFileDeviceBusExtender = 0x2a;

// The USB bus driver's side of every stack: the bottom device completes what reaches it.
NtStatus BusDispatchPnp(DeviceObject*, Irp* irp) {
    switch (irp->minorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            irp->ioStatus.status = STATUS_SUCCESS;
            break;
        default:
            break;  // not ours to answer: the status stays as the sender set it
    }
    // Read before completion, since a completed request goes back to its sender and must not be
    // touched again.
    const NtStatus status = irp->ioStatus.status;
    CompleteRequest(irp);
    return status;
}

NtStatus BusDispatchPower(DeviceObject*, Irp* irp) {
    irp->ioStatus.status = STATUS_SUCCESS;
    CompleteRequest(irp);
    return STATUS_SUCCESS;
}

NtStatus BusDriverEntry(DriverObject* driver, const UnicodeString*) {
    driver->majorFunction[IRP_MJ_PNP] = &BusDispatchPnp;
    driver->majorFunction[IRP_MJ_POWER] = &BusDispatchPower;
    return STATUS_SUCCESS;
}

constexpr const char16_t* kInfPath = u"oem7.inf";

// One software key per port, below the media device class.
std::u16string DeviceKeyPath(int port) {
    // Port 3 ends in 0003: the literal supplies the first two zeros and the lines below add the
    // tens and units digits, which holds for ports 0 to 99.
    std::u16string path =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\00";
    path += static_cast<char16_t>(u'0' + port / 10);
    path += static_cast<char16_t>(u'0' + port % 10);
    return path;
}

const char* PnpMinorName(std::uint8_t minor) {
    switch (minor) {
        case IRP_MN_START_DEVICE: return "start-device";
        case IRP_MN_QUERY_REMOVE_DEVICE: return "query-remove";
        case IRP_MN_REMOVE_DEVICE: return "remove-device";
        case IRP_MN_CANCEL_REMOVE_DEVICE: return "cancel-remove";
        case IRP_MN_SURPRISE_REMOVAL: return "surprise-removal";
        default: return "pnp";
    }
}

}  // namespace

// A port's record, reused by each device plugged there. driver is null for a device without a
// function driver, and remove and unplug then send nothing.
struct PnpManager::Node {
    NodeInfo info;
    DriverObject* driver = nullptr;
};

const char* NodeStateName(NodeState state) {
    switch (state) {
        case NodeState::Empty: return "empty";
        case NodeState::Started: return "started";
        case NodeState::Removed: return "removed";
    }
    return "unknown";
}

PnpManager::PnpManager(Machine& machine, usb::HostController& controller)
    : machine_(machine), controller_(controller) {
    NtStatus status = STATUS_SUCCESS;
    busDriver_ = machine_.io().loadDriver(u"QuillUsbHub", &BusDriverEntry, &status);
    for (auto& node : nodes_) node = std::make_unique<Node>();
}

PnpManager::~PnpManager() {
    for (int port = 0; port < kPortCount; ++port)
        if (controller_.port(port)->occupied()) unplug(port);
    // The bus driver stays loaded for the machine's lifetime: unloading it would audit the
    // whole pool while function drivers may still hold memory of their own.
}

NtStatus PnpManager::send(Node& node, std::uint8_t major, std::uint8_t minor, const char* what,
                          Irp* prepared) {
    Irp local;
    Irp* irp = prepared != nullptr ? prepared : &local;
    irp->majorFunction = major;
    irp->minorFunction = minor;
    // The bus driver leaves minors it does not know untouched, so this value comes back as the
    // answer when nobody in the stack handled the request. A prepared request has its status set
    // by the caller.
    if (prepared == nullptr) irp->ioStatus.status = STATUS_NOT_SUPPORTED;
    DeviceObject* top = AttachedDevice(node.info.pdo);
    const NtStatus status = machine_.io().sendSynchronous(top, irp);
    std::lock_guard<std::mutex> guard(lock_);
    node.info.requests.push_back(std::string(what) + ": " + HexCode(status));
    return status;
}

NtStatus PnpManager::sendPower(Node& node, PowerStateType type, std::uint32_t state) {
    Irp irp;
    irp.ioStatus.status = STATUS_NOT_SUPPORTED;
    irp.parameters.power.type = type;
    irp.parameters.power.state = state;
    // The enumerations have S0 and D0 at 1, hence the minus one: PowerSystemShutdown, 6, reads
    // "system-power S5" and PowerDeviceD3, 4, reads "device-power D3".
    const std::string what = std::string(type == PowerStateType::SystemPowerState ? "system-power S"
                                                                                   : "device-power D") +
                             std::to_string(type == PowerStateType::SystemPowerState ? state - 1
                                                                                     : state - 1);
    const NtStatus status = send(node, IRP_MJ_POWER, IRP_MN_SET_POWER, what.c_str(), &irp);
    if (NtSuccess(status)) {
        std::lock_guard<std::mutex> guard(lock_);
        (type == PowerStateType::SystemPowerState ? node.info.systemPower : node.info.devicePower) =
            state;
    }
    return status;
}

NtStatus PnpManager::plug(int port, std::shared_ptr<usb::UsbFunction> device,
                          DriverObject* functionDriver) {
    usb::Port* p = controller_.port(port);
    // Refused before anything changes, so no cleanup is due. Once connect has succeeded, a failure
    // must give the port back.
    if (p == nullptr || !device || busDriver_ == nullptr) return STATUS_INVALID_PARAMETER;
    if (!p->connect(device)) return STATUS_DEVICE_BUSY;
    Node& node = *nodes_[static_cast<std::size_t>(port)];

    const std::u16string name = u"\\Device\\QuillUsbPdo-" + std::u16string(
        [&] {
            // Numbers are not reused, so a replugged device gets a new name: QuillUsbPdo-1, then
            // QuillUsbPdo-2.
            std::string digits = std::to_string(nextPdoNumber_++);
            return std::u16string(digits.begin(), digits.end());
        }());
    const UnicodeString pdoName = MakeUnicodeString(name.c_str());
    DeviceObject* pdo = nullptr;
    NtStatus status =
        machine_.io().createDevice(busDriver_, 0, &pdoName, kFileDeviceBusExtender, 0, &pdo);
    if (!NtSuccess(status)) {
        p->release();
        return status;
    }
    // On Windows a driver that creates a device outside its entry routine must clear this flag
    // itself; until then nothing can attach above the device.
    pdo->flags &= ~DO_DEVICE_INITIALIZING;
    usb::RegisterPdo(pdo, p->target());
    // The device's software key, as the installation leaves it.
    const std::u16string key = DeviceKeyPath(port);
    std::u16string inf;
    // A value already there is kept, so plugging into the same port again does not overwrite it.
    if (!machine_.registry().getString(key, u"InfPath", &inf)) machine_.registry().setString(key, u"InfPath", kInfPath);
    machine_.setDeviceKey(pdo, key);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A fresh node drops the last device's log and power states, so the new device starts out
        // as working and in D0.
        node = Node{};
        node.info.pdo = pdo;
        node.info.state = NodeState::Started;
        node.driver = functionDriver;
    }
    if (functionDriver == nullptr) return STATUS_SUCCESS;  // a device without a driver

    // A function driver without an add-device routine counts as a failed add and goes the same way
    // to tearDown.
    status = functionDriver->addDevice != nullptr
                 ? functionDriver->addDevice(functionDriver, pdo)
                 : STATUS_INVALID_DEVICE_REQUEST;
    {
        std::lock_guard<std::mutex> guard(lock_);
        node.info.requests.push_back("add-device: " + HexCode(status));
    }
    if (NtSuccess(status)) {
        status = send(node, IRP_MJ_PNP, IRP_MN_START_DEVICE, PnpMinorName(IRP_MN_START_DEVICE));
        // add-device has succeeded by now, so the function driver needs remove-device to detach
        // and delete its own device before tearDown deletes the one below. After a failed
        // add-device no request is sent.
        if (!NtSuccess(status))
            send(node, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, PnpMinorName(IRP_MN_REMOVE_DEVICE));
    }
    if (!NtSuccess(status)) tearDown(port, node);
    return status;
}

void PnpManager::tearDown(int port, Node& node) {
    DeviceObject* pdo = node.info.pdo;
    if (pdo != nullptr) {
        if (pdo->attachedDevice != nullptr)
            machine_.verifier().report("function driver still attached to the USB device after removal");
        // Both calls take the device object's pointer, so they come before deleteDevice ends its
        // life.
        usb::UnregisterPdo(pdo);
        machine_.clearDeviceKey(pdo);
        machine_.io().deleteDevice(pdo);
    }
    controller_.port(port)->release();
    // The log and power states stay, so node() can still show how the removal went; the next plug
    // clears them.
    std::lock_guard<std::mutex> guard(lock_);
    node.info.pdo = nullptr;
    node.info.state = NodeState::Removed;
    node.driver = nullptr;
}

NtStatus PnpManager::remove(int port) {
    usb::Port* p = controller_.port(port);
    if (p == nullptr) return STATUS_INVALID_PARAMETER;
    if (!p->occupied()) return STATUS_NO_SUCH_DEVICE;
    Node& node = *nodes_[static_cast<std::size_t>(port)];
    if (node.driver != nullptr) {
        const NtStatus query = send(node, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE,
                                    PnpMinorName(IRP_MN_QUERY_REMOVE_DEVICE));
        // A refusal leaves the stack in place: cancel-remove tells drivers that had already agreed
        // to carry on, and the node's state and the port stay as they were.
        if (!NtSuccess(query)) {
            send(node, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE,
                 PnpMinorName(IRP_MN_CANCEL_REMOVE_DEVICE));
            return query;
        }
        send(node, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, PnpMinorName(IRP_MN_REMOVE_DEVICE));
    }
    tearDown(port, node);
    return STATUS_SUCCESS;
}

NtStatus PnpManager::unplug(int port) {
    usb::Port* p = controller_.port(port);
    if (p == nullptr) return STATUS_INVALID_PARAMETER;
    if (!p->occupied()) return STATUS_NO_SUCH_DEVICE;
    Node& node = *nodes_[static_cast<std::size_t>(port)];
    // Done before the stack hears of it, so that drivers handling surprise-removal already find
    // the device gone.
    p->disconnect();
    if (node.driver != nullptr) {
        send(node, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, PnpMinorName(IRP_MN_SURPRISE_REMOVAL));
        send(node, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, PnpMinorName(IRP_MN_REMOVE_DEVICE));
    }
    tearDown(port, node);
    return STATUS_SUCCESS;
}

NtStatus PnpManager::setSystemPower(std::uint32_t systemState) {
    if (systemState < PowerSystemWorking || systemState > PowerSystemShutdown)
        return STATUS_INVALID_PARAMETER;
    const std::uint32_t deviceState =
        systemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    NtStatus result = STATUS_SUCCESS;
    for (int port = 0; port < kPortCount; ++port) {
        Node& node = *nodes_[static_cast<std::size_t>(port)];
        if (node.info.state != NodeState::Started || node.driver == nullptr) continue;
        NtStatus status = sendPower(node, PowerStateType::SystemPowerState, systemState);
        // The device request follows only a system request that succeeded. A failure does not stop
        // the loop: the other ports still get their requests, and the first failure is what the
        // caller sees.
        if (NtSuccess(status)) status = sendPower(node, PowerStateType::DevicePowerState, deviceState);
        if (!NtSuccess(status) && NtSuccess(result)) result = status;
    }
    return result;
}

NtStatus PnpManager::sendSystemPower(int port, std::uint32_t systemState) {
    if (controller_.port(port) == nullptr || systemState < PowerSystemWorking || systemState > PowerSystemShutdown)
        return STATUS_INVALID_PARAMETER;
    Node& node = *nodes_[static_cast<std::size_t>(port)];
    if (node.info.state != NodeState::Started || node.driver == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    return sendPower(node, PowerStateType::SystemPowerState, systemState);
}

// Changes one stack's device state with no system request before it; the node's systemPower stays
// as it was.
NtStatus PnpManager::setDevicePower(int port, std::uint32_t deviceState) {
    if (controller_.port(port) == nullptr || deviceState < PowerDeviceD0 ||
        deviceState > PowerDeviceD3)
        return STATUS_INVALID_PARAMETER;
    Node& node = *nodes_[static_cast<std::size_t>(port)];
    if (node.info.state != NodeState::Started || node.driver == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    return sendPower(node, PowerStateType::DevicePowerState, deviceState);
}

NodeInfo PnpManager::node(int port) const {
    if (port < 0 || port >= kPortCount) return {};
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, so the caller can read it while requests go on.
    return nodes_[static_cast<std::size_t>(port)]->info;
}

}  // namespace quill::sim::pnp
