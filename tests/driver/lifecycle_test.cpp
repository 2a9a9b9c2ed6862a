// Device start and removal as the system drives them: control devices 001 to 004, name
// reuse, a handle held across unplugging, device states, the control device's requests.
#include <algorithm>

#include "driver/core/device_state.h"
#include "shared/control_codes.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::DriverTest;

// Plugs virtual devices into simulated ports and compares two views of them: the driver's context,
// read directly, and what an application gets when it opens the control device by name. Ports and
// instances count from 0 but names from 1, so instance 0 opens as 001. Some tests write the device
// state by hand to reach a case that plugging alone does not give. References and handles taken
// here must be given back before TearDown unloads the driver, which reports a leak.
TEST_F(DriverTest, FourInterfacesGetControlDevicesInStartOrderAndTheFifthNone) {
    for (int port = 0; port < 5; ++port) plug(port);
    for (int port = 0; port < 4; ++port) {
        driver::DeviceContext* c = context(port);
        ASSERT_NE(c, nullptr) << port;
        EXPECT_EQ(c->instance, port);
        EXPECT_EQ(c->usb.deviceState, driver::kStateRunning);
        const user::Handle h = open(port + 1);
        ASSERT_NE(h, user::kInvalidHandle) << port;
        close(h);
    }
    EXPECT_EQ(context(4), nullptr) << "the fifth starts without a context or control device";
    // The start itself still succeeds, so having no context must not be taken for a failed start.
    EXPECT_EQ(pnp_->node(4).state, sim::pnp::NodeState::Started);
}

TEST_F(DriverTest, UnpluggingTheSecondFreesItsNameForTheNextInterface) {
    plug(0);
    plug(1);
    ASSERT_EQ(pnp_->unplug(1), STATUS_SUCCESS);
    EXPECT_EQ(open(2), user::kInvalidHandle);
    EXPECT_EQ(lastError(), user::ERROR_FILE_NOT_FOUND);
    plug(5);
    ASSERT_NE(context(5), nullptr);
    // Instances 2 and 3 are unused as well, yet the freed 1 is taken, so port 5 answers to the
    // name 002.
    EXPECT_EQ(context(5)->instance, 1);
    const user::Handle h = open(2);
    EXPECT_NE(h, user::kInvalidHandle);
    close(h);
}

TEST_F(DriverTest, HandleHeldAcrossUnplugKeepsTheContextUntilItsLastClose) {
    plug(0);
    const user::Handle held = open(1);
    ASSERT_NE(held, user::kInvalidHandle);
    // Fetched before the unplug, because context() finds it through the port's device objects.
    // Afterwards only the held handle keeps it valid, so it must not be read once that handle is
    // closed.
    driver::DeviceContext* c = context(0);
    ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(c->usb.deviceState, driver::kStateRemoved);
    EXPECT_EQ(c->references.load(), 1);

    // The name is gone for new opens, the open handle still reaches the device.
    EXPECT_EQ(open(1), user::kInvalidHandle);
    // Filled with 0xFF so that the zero read back must have been written by the request.
    std::vector<std::uint8_t> ready(4, 0xFF);
    EXPECT_TRUE(request(held, IOCTL_QDRV_GET_DEVICE_READY, ready));
    EXPECT_EQ(Word(ready, 0), 0u);  // it can no longer stream
    EXPECT_TRUE(close(held));
    // Unloading the driver in TearDown finds the pool empty: the context is gone.
}

TEST_F(DriverTest, OpenWhileNotRunningIsRefusedWithDeletePending) {
    plug(0);
    // Set by hand, so the name still exists and the open reaches the driver. The refusal therefore
    // arrives as access denied, the Win32 form of delete pending, and not as file not found as
    // after a real unplug.
    context(0)->usb.deviceState = driver::kStateSurpriseRemoved;
    EXPECT_EQ(open(1), user::kInvalidHandle);
    EXPECT_EQ(lastError(), user::ERROR_ACCESS_DENIED);
    context(0)->usb.deviceState = driver::kStateRunning;
}

TEST_F(DriverTest, UnplugMarksARunningDeviceRemovedButLeavesStateZeroAlone) {
    plug(0);
    plug(1);
    driver::DeviceContext* notStarted = context(0);
    driver::DeviceContext* running = context(1);
    // References keep both contexts alive past removal, so their last state can be read.
    driver::AcquireContext(notStarted);
    // Neither surprise removal nor removal moves state 0, while the running device on port 1 goes
    // to removed under the same unplug.
    notStarted->usb.deviceState = driver::kStateNotStarted;
    // This handle is the reference that keeps the second context; the first is held by the
    // explicit acquire above.
    const user::Handle h2 = open(2);
    ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);
    ASSERT_EQ(pnp_->unplug(1), STATUS_SUCCESS);
    EXPECT_EQ(notStarted->usb.deviceState, driver::kStateNotStarted);
    EXPECT_EQ(running->usb.deviceState, driver::kStateRemoved);
    const auto requests = pnp_->node(1).requests;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the entry may carry more text.
    EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                           [](const std::string& r) { return r.rfind("surprise-removal", 0) == 0; }),
              requests.end());
    // May free the context, so it comes after the last read of its state.
    driver::ReleaseContext(notStarted);
    close(h2);
}

TEST_F(DriverTest, ControlDeviceAnswersOnlyCreateCloseAndDeviceControl) {
    plug(0);
    DeviceObject* control = context(0)->control.device;
    for (std::uint8_t major : {IRP_MJ_POWER, IRP_MJ_PNP}) {
        Irp irp;
        irp.majorFunction = major;
        // The cast makes a failure print the major function as a number, not as a character.
        EXPECT_EQ(machine().io().sendSynchronous(control, &irp), STATUS_NOT_IMPLEMENTED) << int{major};
    }
    // Major functions the driver leaves to the port class library fail there too.
    Irp read;
    read.majorFunction = IRP_MJ_READ;
    EXPECT_FALSE(NtSuccess(machine().io().sendSynchronous(control, &read)));
}

TEST_F(DriverTest, QueryRemoveOfAnIdleDeviceIsPassedOnAndRemovalCleansUp) {
    plug(0);
    // An orderly removal with no handle open, unlike the unplugging in the tests above.
    EXPECT_EQ(pnp_->remove(0), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->node(0).state, sim::pnp::NodeState::Removed);
    EXPECT_EQ(open(1), user::kInvalidHandle);
}

class FullSpeedDriverTest : public DriverTest {
protected:
    // SetUp calls this through startMachine before the controller is built. The override takes
    // effect there because the fixture is fully constructed by then.
    sim::usb::HostControllerOptions busOptions() const override {
        sim::usb::HostControllerOptions o;
        o.speed = usb::Speed::Full;
        return o;
    }
};

TEST_F(FullSpeedDriverTest, StartsWithAControlDeviceButNoLinkAndNoPipes) {
    plug(0);
    driver::DeviceContext* c = context(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->usb.deviceState, driver::kStateRunning);
    EXPECT_EQ(c->usb.format.highSpeed, 0u);
    EXPECT_NE(c->control.device, nullptr);
    EXPECT_FALSE(c->control.linkCreated);
    EXPECT_EQ(c->usb.playbackPipe.handle, nullptr);
    EXPECT_EQ(c->usb.midiPipeA.handle, nullptr);
    // The control device object exists, but user mode reaches it by the link's name.
    EXPECT_EQ(open(1), user::kInvalidHandle) << "without a link user mode cannot open it";
    // Power changes must also work with no pipes open: the state goes to powered down and back to
    // running.
    EXPECT_EQ(pnp_->setDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(c->usb.deviceState, driver::kStatePoweredDown);
    EXPECT_EQ(pnp_->setDevicePower(0, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(c->usb.deviceState, driver::kStateRunning);
}

}  // namespace
}  // namespace quill
