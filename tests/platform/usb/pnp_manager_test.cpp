// Plug-and-play and power through a tiny function driver that records what it sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/sim/pnp/pnp_manager.h"
#include "platform/usb/target.h"
#include "sim/qz7k/virtual_qz7k.h"
#include "support/sim_fixture.h"

namespace quill::testing {
namespace {

using namespace quill::kernel;

// A minimal function driver notes the plug-and-play and power requests that reach it in seen, and
// the tests compare that list with the expected sequence. The driver's entry points are plain
// functions without a context of their own, so they find the record of the current test through
// gDriver. SetUp sets gDriver and loads the driver; plug() then leads to AddDevice, which fills in
// target, fdo and lower, and the dispatch routines hand requests down through lower.
struct RecordingDriver {
    std::vector<std::string> seen;
    bool refuseQueryRemove = false;
    DeviceObject* lower = nullptr;
    DeviceObject* fdo = nullptr;
    quill::usb::UsbTarget* target = nullptr;
};
RecordingDriver* gDriver = nullptr;

// Takes the bus target from pdo, creates the driver's own device and puts it on the stack. lower
// is what the attach returned, the device directly below, and it is where the dispatch routines
// send requests.
NtStatus AddDevice(DriverObject* driver, DeviceObject* pdo) {
    gDriver->seen.push_back("add-device");
    gDriver->target = quill::usb::TargetOf(pdo);
    NtStatus status = CreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &gDriver->fdo);
    if (!NtSuccess(status)) return status;
    gDriver->lower = AttachDeviceToDeviceStack(gDriver->fdo, pdo);
    // A device created in an add-device routine has to clear this flag itself, once it is attached
    // and ready for requests.
    gDriver->fdo->flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NtStatus DispatchPnp(DeviceObject* device, Irp* irp) {
    // Indexed by the minor code, so the order has to follow the codes 0 to 3.
    const char* names[] = {"start", "query-remove", "remove", "cancel-remove"};
    gDriver->seen.push_back(irp->minorFunction <= 3 ? names[irp->minorFunction]
                            : irp->minorFunction == IRP_MN_SURPRISE_REMOVAL ? "surprise-removal"
                                                                            : "other");
    if (irp->minorFunction == IRP_MN_QUERY_REMOVE_DEVICE && gDriver->refuseQueryRemove) {
        irp->ioStatus.status = STATUS_DEVICE_BUSY;
        CompleteRequest(irp);
        return STATUS_DEVICE_BUSY;
    }
    // A remove goes to the devices below first. This device then leaves the stack and is deleted,
    // in that order, since a deleted device must not stay attached.
    const NtStatus status = CallDriver(gDriver->lower, irp);
    if (irp->minorFunction == IRP_MN_REMOVE_DEVICE) {
        DetachDevice(gDriver->lower);
        DeleteDevice(device);
    }
    return status;
}

NtStatus DispatchPower(DeviceObject*, Irp* irp) {
    const auto& p = irp->parameters.power;
    // State values start at 1 for the working state, so one is taken off: PowerDeviceD0 + 2 is 3
    // and gives "D2".
    gDriver->seen.push_back(std::string(p.type == PowerStateType::SystemPowerState ? "S" : "D") +
                            std::to_string(p.state - 1));
    return CallDriver(gDriver->lower, irp);
}

NtStatus Entry(DriverObject* driver, const UnicodeString*) {
    driver->addDevice = &AddDevice;
    driver->majorFunction[IRP_MJ_PNP] = &DispatchPnp;
    driver->majorFunction[IRP_MJ_POWER] = &DispatchPower;
    return STATUS_SUCCESS;
}

class PnpTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        gDriver = &record_;
        controller_ = std::make_unique<sim::usb::HostController>(machine());
        pnp_ = std::make_unique<sim::pnp::PnpManager>(machine(), *controller_);
        NtStatus status;
        driver_ = machine().io().loadDriver(u"TestUsbClient", &Entry, &status);
        ASSERT_NE(driver_, nullptr);
    }
    void TearDown() override {
        // The manager goes before the controller it was built on, and gDriver is cleared after the
        // driver is unloaded, so that dispatch calls made on the way still find the record.
        pnp_.reset();
        controller_.reset();
        machine().io().unloadDriver(driver_);
        gDriver = nullptr;
        SimTest::TearDown();
    }
    RecordingDriver record_;
    std::unique_ptr<sim::usb::HostController> controller_;
    std::unique_ptr<sim::pnp::PnpManager> pnp_;
    DriverObject* driver_ = nullptr;
};

TEST_F(PnpTest, PlugRunsAddDeviceAndStartWithAUsableTarget) {
    ASSERT_EQ(pnp_->plug(0, std::make_shared<qz7k::VirtualQz7k>(), driver_), STATUS_SUCCESS);
    EXPECT_EQ(record_.seen, (std::vector<std::string>{"add-device", "start"}));
    ASSERT_NE(record_.target, nullptr);
    EXPECT_TRUE(record_.target->IsDeviceHighSpeed());
    std::uint8_t descriptor[18];
    std::uint32_t n = 0;
    ASSERT_EQ(record_.target->ReadDeviceDescriptor(descriptor, 18, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 18u);
    EXPECT_EQ(quill::usb::TargetOf(record_.fdo), nullptr);  // only bus devices have one
    EXPECT_EQ(pnp_->plug(0, std::make_shared<qz7k::VirtualQz7k>(), driver_), STATUS_DEVICE_BUSY);
    EXPECT_EQ(pnp_->plug(8, std::make_shared<qz7k::VirtualQz7k>(), driver_), STATUS_INVALID_PARAMETER);
}

TEST_F(PnpTest, RefusedQueryRemoveIsCancelledAndTheDeviceStays) {
    ASSERT_EQ(pnp_->plug(2, std::make_shared<qz7k::VirtualQz7k>(), driver_), STATUS_SUCCESS);
    record_.refuseQueryRemove = true;
    // The manager answers the refusal with a cancel-remove, which leaves the node in Started, and
    // the second attempt begins with a new query.
    EXPECT_EQ(pnp_->remove(2), STATUS_DEVICE_BUSY);
    EXPECT_EQ(pnp_->node(2).state, sim::pnp::NodeState::Started);
    record_.refuseQueryRemove = false;
    EXPECT_EQ(pnp_->remove(2), STATUS_SUCCESS);
    EXPECT_EQ(record_.seen,
              (std::vector<std::string>{"add-device", "start", "query-remove", "cancel-remove",
                                        "query-remove", "remove"}));
    EXPECT_FALSE(controller_->port(2)->occupied());
}

TEST_F(PnpTest, UnplugIsSurpriseRemovalThenRemovalWithTheDeviceAlreadyGone) {
    ASSERT_EQ(pnp_->plug(7, std::make_shared<qz7k::VirtualQz7k>(), driver_), STATUS_SUCCESS);
    quill::usb::UsbTarget* target = record_.target;
    struct Probe {
        static NtStatus Pnp(DeviceObject* d, Irp* irp) {
            if (irp->minorFunction == IRP_MN_SURPRISE_REMOVAL) {
                std::uint32_t port = 0xFF;
                (void)gDriver->target->GetPortStatus(&port);  // a refusal leaves 0xFF, which the test sees
                gDriver->seen.push_back("port " + std::to_string(port));
            }
            return DispatchPnp(d, irp);
        }
    };
    // Swapped in after the start, so it sees just the unplug. It runs ahead of DispatchPnp, which
    // puts "port 0" before "surprise-removal"; 0 means that the connected bit is already clear
    // when the driver hears of the removal.
    driver_->majorFunction[IRP_MJ_PNP] = &Probe::Pnp;
    (void)target;
    EXPECT_EQ(pnp_->unplug(7), STATUS_SUCCESS);
    EXPECT_EQ(record_.seen, (std::vector<std::string>{"add-device", "start", "port 0",
                                                      "surprise-removal", "remove"}));
    EXPECT_EQ(pnp_->unplug(7), STATUS_NO_SUCH_DEVICE);
}

TEST_F(PnpTest, SystemAndDevicePowerReachTheStack) {
    ASSERT_EQ(pnp_->plug(1, std::make_shared<qz7k::VirtualQz7k>(), driver_), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->setSystemPower(PowerSystemSleeping1 + 2), STATUS_SUCCESS);  // S3
    EXPECT_EQ(pnp_->setSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->setDevicePower(1, PowerDeviceD0 + 2), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->setDevicePower(1, 9), STATUS_INVALID_PARAMETER);
    // Each system change is followed by a device change, S3 by D3 and S0 by D0. The direct request
    // adds D2, and the refused state 9 leaves no entry.
    EXPECT_EQ(record_.seen, (std::vector<std::string>{"add-device", "start", "S3", "D3", "S0",
                                                      "D0", "D2"}));
    EXPECT_EQ(pnp_->node(1).devicePower, PowerDeviceD0 + 2);
}

}  // namespace
}  // namespace quill::testing
