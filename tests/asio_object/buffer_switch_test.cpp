// The stream through the driver object: the priming period, the periods of the buffer-switch
// thread with positions and time stamps, a host that falls behind, a stopped slot, the
// kernel's notifications and a removed device.
#include <gtest/gtest.h>

#include "asio_object_fixture.h"

namespace quill::testing {
namespace {

class BufferSwitchTest : public AsioObjectTest {
protected:
    AsioOurs& startStreaming() {
        plug(1);
        AsioOurs& driver = create();
        EXPECT_EQ(createAll(), ASE_OK);
        EXPECT_EQ(host([&] { return driver.start(); }), ASE_OK);
        return driver;
    }
    std::uint32_t periodMs() const {
        ASIOSampleRate rate = 0;
        driver_->getSampleRate(&rate);
        return static_cast<std::uint32_t>(bufferFrames_ * 1000 / rate);
    }
};

TEST_F(BufferSwitchTest, ThePrimingPeriodRunsOnTheCallerAndTheRestOnTheThread) {
    AsioOurs& driver = startStreaming();
    ASSERT_EQ(record_.switches(), 1u) << "start() ran the priming period itself";
    EXPECT_EQ(record_.indices[0], 0);
    EXPECT_EQ(record_.threads[0], std::this_thread::get_id());
    EXPECT_EQ(record_.positions[0], static_cast<std::uint64_t>(bufferFrames_))
        << "the position advances before the callback";
    machine().sleepForMs(500);
    host([&] { return driver.stop(); });
    std::lock_guard<std::mutex> hold(record_.lock);
    ASSERT_GT(record_.indices.size(), 10u);
    for (std::size_t i = 1; i < record_.indices.size(); ++i) {
        EXPECT_EQ(record_.indices[i], static_cast<ASIOLong>(i % 2)) << i;
        EXPECT_NE(record_.threads[i], record_.threads[0]) << i;
        EXPECT_EQ(record_.positions[i], (i + 1) * static_cast<std::uint64_t>(bufferFrames_)) << "no period missed";
        EXPECT_GE(record_.stamps[i], record_.stamps[i - 1]) << i;
    }
}

TEST_F(BufferSwitchTest, StartTwiceRestartsAndStopKeepsThePosition) {
    AsioOurs& driver = startStreaming();
    machine().sleepForMs(100);
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_OK);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    host([&] { return driver.getSamplePosition(&position, &stamp); });
    EXPECT_EQ(position.lo, static_cast<ASIOULong>(bufferFrames_)) << "a new start begins at the priming period";
    machine().sleepForMs(100);
    EXPECT_EQ(host([&] { return driver.stop(); }), ASE_OK);
    EXPECT_EQ(host([&] { return driver.stop(); }), ASE_OK) << "stopping a stopped stream is fine";
    const std::size_t switches = record_.switches();
    ASIOSamples stopped{};
    host([&] { return driver.getSamplePosition(&stopped, &stamp); });
    machine().sleepForMs(100);
    EXPECT_EQ(record_.switches(), switches);
    ASIOSamples later{};
    host([&] { return driver.getSamplePosition(&later, &stamp); });
    EXPECT_EQ(later.lo, stopped.lo);
    // Left running: releasing the driver stops and disposes by itself.
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_OK);
}

// One processor in strict order: nothing runs while the driver catches up, so the kernel's
// lead seen at the end of a stall is the lead the catch-up works off.
class CatchUpTest : public BufferSwitchTest {
protected:
    bool needsStrictOrder() const override { return true; }
};

TEST_F(CatchUpTest, AHostThatFallsBehindLosesAllButTwoOfThePeriodsItMissed) {
    AsioOurs& driver = startStreaming();
    machine().sleepForMs(100);
    const std::uint32_t period = periodMs();
    for (std::uint32_t stalled : {1u, 2u, 3u, 4u, 6u, 9u}) {
        std::size_t before;
        {
            std::lock_guard<std::mutex> hold(record_.lock);
            record_.stallMs = stalled * period;
            before = record_.positions.size();
        }
        machine().sleepForMs(20 * period);
        std::lock_guard<std::mutex> hold(record_.lock);
        std::uint64_t silent = 0;
        for (std::size_t i = before; i < record_.positions.size(); ++i) {
            const std::uint64_t step = record_.positions[i] - record_.positions[i - 1];
            ASSERT_EQ(step % static_cast<std::uint64_t>(bufferFrames_), 0u) << "whole periods only";
            silent += step / static_cast<std::uint64_t>(bufferFrames_) - 1;
            // The buffer index follows every period, run silently or not.
            EXPECT_EQ(record_.indices[i], static_cast<ASIOLong>((record_.positions[i] / bufferFrames_ - 1) % 2)) << i;
            // Time stamps never run back, whatever the catch-up did to them.
            EXPECT_GE(record_.stamps[i], record_.stamps[i - 1]) << i;
        }
        // n periods ahead: n - 2 run silently, then two with the host's callback.
        const std::uint32_t ahead = record_.aheadAfterStall;
        EXPECT_GE(ahead + 1, stalled) << "the kernel kept its pace";
        EXPECT_EQ(silent, ahead > 2 ? ahead - 2 : 0) << "stalled " << stalled << " periods, kernel " << ahead << " ahead";
    }
    host([&] { return driver.stop(); });
}

TEST_F(BufferSwitchTest, AStoppedSlotIsSilencedAcknowledgedAndRejoinsWhenTheKernelRestartsIt) {
    AsioOurs& driver = startStreaming();
    machine().sleepForMs(50);
    CDevOne& slot = driver.Thread().Slot(0);
    auto* output = static_cast<std::int32_t*>(infos_[2].buffers[0]);
    output[0] = 0x1234;  // the host's output half: silenced with the whole block
    // The kernel stops the slot's stream; once the driver acknowledges, the kernel starts it
    // again in step and clears both flags.
    StoreWord(slot.Header()->stopState, 1u);
    const std::size_t switches = record_.switches();
    machine().sleepForMs(100);
    EXPECT_EQ(output[0], 0);
    EXPECT_EQ(LoadWord(slot.Header()->stopState), 0u) << "the handshake completed";
    EXPECT_EQ(LoadWord(slot.Header()->stopAck), 0u);
    EXPECT_TRUE(slot.Active());
    EXPECT_GT(record_.switches(), switches + 2) << "the stream runs again";
    host([&] { return driver.stop(); });
}

TEST_F(BufferSwitchTest, NewSettingsAskTheHostToReset) {
    AsioOurs& driver = startStreaming();
    machine().sleepForMs(20);
    // The panel applies settings: the kernel raises the reset flag and signals the driver.
    std::vector<std::uint8_t> settings(kSettingsRecordBytes);
    user::Handle panel = open(1);
    ASSERT_TRUE(request(panel, IOCTL_QDRV_GET_SETTINGS, settings));
    ASSERT_TRUE(request(panel, IOCTL_QDRV_SET_SETTINGS, settings));
    close(panel);
    machine().sleepForMs(20);
    {
        std::lock_guard<std::mutex> hold(record_.lock);
        ASSERT_GE(record_.messages.size(), 2u);
        EXPECT_EQ(record_.messages.back(), std::make_pair(ASIOLong{kAsioResetRequest}, ASIOLong{0}));
    }
    host([&] { return driver.stop(); });
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_InvalidMode) << "the host accepted a reset";
}

TEST_F(BufferSwitchTest, AStopThatMeetsADisposeLeavesTheBlockBeingFreedAlone) {
    AsioOurs& driver = startStreaming();
    machine().sleepForMs(20);
    CDevOne& slot = driver.Thread().Slot(0);
    kernel::Event freeing, stopped;
    freeing.Initialize(kernel::Event::Type::Notification, false);
    stopped.Initialize(kernel::Event::Type::Notification, false);
    constexpr std::uint32_t kMark = 9;
    bool written = false;
    kernel::Handle disposer = 0;
    ASIOError disposed = ASE_NotPresent;
    BeforeRequest before(DriverTest::driver_);
    // The host's stop() has sent its first stop request when another of its threads disposes
    // of the buffers...
    before.on(IOCTL_QDRV_ASIO_STOP, [&] {
        disposer = host_->startThread("disposer", [&] { disposed = driver.disposeBuffers(); });
        EXPECT_EQ(kernel::WaitForSingleObject(&freeing), kernel::STATUS_SUCCESS);
    });
    // ... and is about to free the stream block: from here on stop() must not write into it.
    before.on(IOCTL_QDRV_ASIO_UNMAP_BUFFER, [&] {
        SharedRingHeader* header = slot.Header();
        StoreWord(header->drvPeriod, kMark);
        freeing.Set();
        (void)kernel::WaitForSingleObject(&stopped, kernel::Timeout::Milliseconds(50));
        written = LoadWord(header->drvPeriod) != kMark;
    });
    EXPECT_EQ(host([&] { return driver.stop(); }), ASE_OK);
    stopped.Set();
    ASSERT_NE(disposer, 0u);
    EXPECT_EQ(host_->waitAny({disposer}, 1000), 0);
    host_->closeHandle(disposer);
    EXPECT_EQ(disposed, ASE_OK);
    EXPECT_FALSE(written) << "stop() wrote into the stream block disposeBuffers was freeing";
    EXPECT_FALSE(slot.HasBuffers());
}

TEST_F(BufferSwitchTest, AnUnplugClosesTheSlotAndTheHostCanStillDispose) {
    AsioOurs& driver = startStreaming();
    machine().sleepForMs(20);
    pnp_->unplug(1);
    machine().sleepForMs(20);
    EXPECT_FALSE(driver.Thread().Slot(0).IsOpen());
    const std::size_t switches = record_.switches();
    machine().sleepForMs(50);
    EXPECT_EQ(record_.switches(), switches);
    EXPECT_EQ(host([&] { return driver.init(nullptr); }), ASIOTrue) << "the device still counts as present";
    EXPECT_EQ(host([&] { return driver.stop(); }), ASE_OK);
    EXPECT_EQ(host([&] { return driver.disposeBuffers(); }), ASE_OK);
    release();
    EXPECT_EQ(hostHandles(), 0u);
}

}  // namespace
}  // namespace quill::testing
