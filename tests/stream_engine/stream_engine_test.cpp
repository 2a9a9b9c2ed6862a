// Clients, the worker's channels and the stall watchdog of a device's engine, with
// streaming machinery that only counts.
#include "tests/stream_engine/engine_doubles.h"

namespace quill {
namespace {

using namespace kernel;
using testing::EngineTest;
using testing::TestClient;

// Takes one engine through attaching, changing rate, halting, power changes and unplugging, and
// reads the effect from the counters of CountingMachinery: each start and stop of streaming adds
// one. The first client to attach starts streaming and the last to detach stops it; the ones
// between change only the client count. The clients are locals whose nodes the engine links in, so
// a test detaches them before it ends.
TEST_F(EngineTest, FirstAttachStartsAtItsRateLaterClientsJoinAndTheLastDetachStops) {
    plugWith({});
    TestClient first, second;
    ASSERT_EQ(engine_->Attach(first.attachment, 48000), STATUS_SUCCESS);
    EXPECT_EQ(machinery_.starts, 1);
    EXPECT_EQ(engine_->streamingMode, 1u);
    EXPECT_EQ(engine_->format().clientRate, 48000u);
    EXPECT_EQ(engine_->Attach(first.attachment, 48000), STATUS_UNSUCCESSFUL) << "already attached";

    ASSERT_EQ(engine_->Attach(second.attachment, 96000), STATUS_SUCCESS) << "any rate: only the first counts";
    EXPECT_EQ(machinery_.starts, 1);
    EXPECT_EQ(engine_->ChangeRate(second.attachment, 96000), 0u) << "not while another client streams";
    EXPECT_TRUE(first.attachment.attached);
    EXPECT_TRUE(second.attachment.attached);
    EXPECT_EQ(driver::ProfileClientCount(*driver::CurrentDeviceProfile()), 2);

    engine_->Detach(first.attachment);
    EXPECT_EQ(machinery_.stops, 0);
    engine_->Detach(second.attachment);
    EXPECT_EQ(machinery_.stops, 1);
    EXPECT_EQ(engine_->streamingMode, 0u);
    EXPECT_EQ(driver::ProfileClientCount(*driver::CurrentDeviceProfile()), 0);
}

// One start comes from Attach and one from the restart. ChangeRate answers 1 for a change made and
// 0 for a refused one, and the new rate becomes the selected one as well.
TEST_F(EngineTest, ChangeRateOfTheOnlyClientRestartsAtTheNewRate) {
    plugWith({});
    TestClient client;
    ASSERT_EQ(engine_->Attach(client.attachment, 48000), STATUS_SUCCESS);
    EXPECT_EQ(engine_->ChangeRate(client.attachment, 96000), 1u);
    EXPECT_EQ(machinery_.starts, 2);
    EXPECT_EQ(engine_->format().clientRate, 96000u);
    EXPECT_EQ(engine_->rates.SelectedRate(), 96000u);
    engine_->Detach(client.attachment);
}

// The device does not offer the new rate: the only client restarts at its old rate, with
// converters for the rate it streams at, and stays linked.
TEST_F(EngineTest, ARefusedRateChangeRestartsAtTheOldRateWithItsConverters) {
    qz7k::DeviceOptions options;
    options.descriptors.rateBitmap = 0x1EF;  // every rate but 96000 Hz
    plugWith(options);
    TestClient client;
    ASSERT_EQ(engine_->Attach(client.attachment, 48000), STATUS_SUCCESS);
    EXPECT_EQ(engine_->ChangeRate(client.attachment, 96000), 0u);
    // Even a refused change costs a restart; the client has to come out of it streaming as before.
    EXPECT_EQ(machinery_.starts, 2) << "streaming restarted";
    EXPECT_EQ(engine_->format().clientRate, 48000u);
    EXPECT_TRUE(client.attachment.attached);
    EXPECT_EQ(engine_->mixer->nodeCount(), 2u);
    const engine::Mixer& mixer = *engine_->mixer;
    // Rendering converts from the client's rate to the device's and capturing the other way, so
    // both must be back at 48000. One still set for 96000 would not match the stream.
    EXPECT_EQ(mixer.renderConverter().fromRate(), 48000u);
    EXPECT_EQ(mixer.renderConverter().toRate(), driver::kDeviceRate);
    EXPECT_EQ(mixer.captureConverter().fromRate(), driver::kDeviceRate);
    EXPECT_EQ(mixer.captureConverter().toRate(), 48000u);
    engine_->Detach(client.attachment);
}

TEST_F(EngineTest, AFailedFirstStartDetachesTheClient) {
    plugWith({});
    // Set after plugging, so only the start made by Attach fails. Attach then undoes its own work,
    // and the client needs no Detach.
    machinery_.failStart = true;
    TestClient client;
    EXPECT_EQ(engine_->Attach(client.attachment, 48000), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(client.attachment.attached);
    EXPECT_EQ(engine_->streamingMode, 0u);
    EXPECT_EQ(driver::ProfileClientCount(*driver::CurrentDeviceProfile()), 0);
}

TEST_F(EngineTest, DetachOfTheLastClientAdoptsAPendingRate) {
    plugWith({});
    TestClient client;
    ASSERT_EQ(engine_->Attach(client.attachment, 48000), STATUS_SUCCESS);
    asio_.rate = 48000;
    // Cleared after Attach, so the count at the end covers only what the pending rate causes.
    asio_.notifications = 0;
    asio_.attached = true;  // the ASIO driver may change the rate while only it streams
    EXPECT_EQ(post(driver::kEngineSetRateForAsio, 96000), 1u);
    EXPECT_EQ(engine_->format().clientRate, 48000u) << "kept pending while streaming";
    EXPECT_EQ(engine_->rates.PendingRate(), 96000u);
    // The ASIO client leaves first, then the last stream; only that Detach puts the pending 96000
    // into force.
    asio_.attached = false;
    engine_->Detach(client.attachment);
    EXPECT_EQ(engine_->format().clientRate, 96000u);
    EXPECT_EQ(engine_->rates.PendingRate(), 0u) << "the change it asked for took effect";
    EXPECT_EQ(asio_.notifications, 1u);
}

TEST_F(EngineTest, WatchdogRestartsAHaltedStreamAfterTheHundredthTick) {
    // The tick counts on another processor while this thread reads.
    auto watchdogCount = [&] {
        kernel::SpinLockGuard guard(engine_->watchdogLock);
        return engine_->watchdogCounter;
    };
    plugWith({});
    TestClient client;
    ASSERT_EQ(engine_->Attach(client.attachment, 48000), STATUS_SUCCESS);  // 1 ms timer from here
    machine().sleepForMs(20);  // the 1 ms period is in force from the next tick on
    engine_->Halt();
    // 98 ms at one tick per millisecond stay short of the hundredth tick, and the 3 ms after the
    // checks carry the count past it to 101.
    machine().sleepForMs(98);
    EXPECT_EQ(machinery_.starts, 1) << "not before the hundredth tick";
    EXPECT_GE(watchdogCount(), 97u);
    machine().sleepForMs(3);
    EXPECT_EQ(machinery_.starts, 2);
    EXPECT_EQ(machinery_.stops, 1) << "a restart stops first";
    // The double clears the flag in StartStreaming, so this holds only after a restart.
    EXPECT_FALSE(engine_->halted);
    engine_->Detach(client.attachment);

    // Without clients a halt counts nothing.
    engine_->Halt();
    machine().sleepForMs(300);
    EXPECT_EQ(machinery_.starts, 2);
    EXPECT_EQ(watchdogCount(), 0u);
}

TEST_F(EngineTest, PowerCommandsSuspendResumeAndTerminateTheWorker) {
    plugWith({});
    TestClient client;
    ASSERT_EQ(engine_->Attach(client.attachment, 48000), STATUS_SUCCESS);
    // The client stays attached through D3, so the return to D0 starts streaming again without a
    // new Attach.
    EXPECT_EQ(pnp_->setDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(machinery_.stops, 1);
    EXPECT_EQ(engine_->powerState, driver::kPowerSuspended);
    EXPECT_EQ(post(driver::kEngineSetRateForUser, 96000), 0u) << "no rate change while suspended";
    EXPECT_EQ(pnp_->setDevicePower(0, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(machinery_.starts, 2) << "streaming resumes";
    engine_->Detach(client.attachment);

    // Power commands are posted under engineMutex, as post does for engine commands.
    engine_->engineMutex.Acquire();
    EXPECT_EQ(engine_->PostPowerCommand(driver::kPowerRemove), 1u);
    EXPECT_EQ(engine_->PostPowerCommand(driver::kPowerTerminate), 0u) << "ends the worker in state 2 too";
    engine_->engineMutex.Release();
    engine_->workerAlive = false;
    EXPECT_EQ(post(driver::kEngineNothing, 0), 0u) << "a worker that is not alive answers 0";
    EXPECT_EQ(engine_->PostEngineFlag(driver::kFlagRestart), 0u);
}

TEST_F(EngineTest, UnpluggingShutsTheEngineDownAndSavesTheSelectedRate) {
    plugWith({});
    EXPECT_EQ(post(driver::kEngineSetRateForUser, 88200), 1u);
    ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);
    // CountingMachinery passes Release on to the machinery it replaced, so the buffers made at
    // bring-up go too.
    EXPECT_EQ(machinery_.releases, 1);
    std::uint32_t stored = 0;
    EXPECT_TRUE(machine().registry().getDword(
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Quilldrv\\Parameters\\Device0", u"DrvFreq",
        &stored));
    EXPECT_EQ(stored, 88200u);
    // engine_ points into the context of the device just unplugged; null makes TearDown skip its
    // stop.
    engine_ = nullptr;
}

}  // namespace
}  // namespace quill
