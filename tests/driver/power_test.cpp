// Device power as the system drives it on a high-speed device: D3 and back, a repeated
// state, a system resume ahead of the device's, and unplugging while powered down. Settings saves are seen through a marker left in
// the stored buffer level: a save overwrites it.
#include "driver/core/device_state.h"
#include "driver/engine/midi/midi_out_pipe.h"
#include "driver/engine/stream_engine.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::DriverTest;

constexpr char16_t kCommonKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Quilldrv\\Parameters\\Common";
constexpr std::uint32_t kMarker = 12345;

class PowerTest : public DriverTest {
protected:
    void markStoredSettings() { machine().registry().setDword(kCommonKey, u"BufSize2", kMarker); }
    bool settingsSaved() {
        std::uint32_t stored = 0;
        return machine().registry().getDword(kCommonKey, u"BufSize2", &stored) && stored != kMarker;
    }
};

TEST_F(PowerTest, D3AndBackStopsAndRestartsTheTickTheEngineAndMidi) {
    plug(0);
    driver::DeviceContext* c = context(0);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->engineReady);
    EXPECT_TRUE(c->engineTick.active);

    markStoredSettings();
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(c->usb.deviceState, driver::kStatePoweredDown);
    EXPECT_FALSE(c->engineTick.active);
    EXPECT_EQ(c->engine.powerState, driver::kPowerSuspended);
    EXPECT_EQ(c->usb.midi.out.runState(), engine::kMidiStopped);
    EXPECT_TRUE(settingsSaved()) << "powering down saves the settings";

    // The same state again does nothing: no second save.
    markStoredSettings();
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_FALSE(settingsSaved());
    EXPECT_EQ(c->usb.deviceState, driver::kStatePoweredDown);

    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(c->usb.deviceState, driver::kStateRunning);
    EXPECT_TRUE(c->engineTick.active);
    EXPECT_EQ(c->engine.powerState, driver::kPowerNormal);
    EXPECT_EQ(c->usb.midi.out.runState(), engine::kMidiRunning);
    machine().sleepForMs(5);
    EXPECT_TRUE(c->engineTick.active) << "the tick keeps re-arming itself";

    // D0 again does nothing either: a state set meanwhile stays.
    c->usb.deviceState = driver::kStateResuming;
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(c->usb.deviceState, driver::kStateResuming);
    c->usb.deviceState = driver::kStateRunning;
}

TEST_F(PowerTest, ASystemResumeBeforeTheDevicePowerUpLeavesResumingUntilD0) {
    plug(0);
    driver::DeviceContext* c = context(0);
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(pnp_->sendSystemPower(0, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(c->usb.deviceState, driver::kStateResuming);
    EXPECT_EQ(c->usb.midi.out.runState(), engine::kMidiResumePending);
    EXPECT_FALSE(c->engineTick.active) << "nothing runs before D0";
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(c->usb.deviceState, driver::kStateRunning);
    EXPECT_EQ(c->usb.midi.out.runState(), engine::kMidiRunning);
    EXPECT_TRUE(c->engineTick.active);
}

TEST_F(PowerTest, UnplugWhilePoweredDownSavesShutsTheEngineDownAndFreesOnTheLastClose) {
    plug(0);
    const user::Handle held = open(1);
    ASSERT_NE(held, user::kInvalidHandle);
    driver::DeviceContext* c = context(0);
    ASSERT_EQ(pnp_->setDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);

    markStoredSettings();
    ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);
    EXPECT_TRUE(settingsSaved()) << "removal saves the settings again";
    EXPECT_EQ(c->usb.deviceState, driver::kStateRemoved);
    EXPECT_FALSE(c->engineTick.active);
    EXPECT_FALSE(c->engine.workerAlive) << "the engine is shut down";
    EXPECT_EQ(c->references.load(), 1) << "the handle keeps the context";
    EXPECT_TRUE(close(held));
    // Unloading the driver in TearDown finds the pool empty: the context is gone.
}

}  // namespace
}  // namespace quill
