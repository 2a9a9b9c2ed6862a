// The engine tick against the simulated machine's timers and DPCs: StopTick leaves no tick
// behind, not even one whose timer had expired but whose DPC had not run yet.
#include <atomic>

#include "driver/core/device_context.h"
#include "driver/engine/engine_tick.h"
#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using driver::DeviceContext;

// The tick routine sees only its context; one test runs at a time.
std::atomic<int> ticksRun{0};
void CountTick(DeviceContext*, std::uint64_t) { ++ticksRun; }

class EngineTickTest : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ticksRun = 0;
        context_ = driver::CreateDeviceContext();
        ASSERT_NE(context_, nullptr);
        driver::AcquireContext(context_);
        context_->tick = &CountTick;
    }
    void TearDown() override {
        if (context_ != nullptr) driver::ReleaseContext(context_);
        SimTest::TearDown();
    }
    driver::EngineTick& tick() { return context_->engineTick; }
    // The test stops the tick between its timer's expiry and its DPC, which only one
    // processor holds still.
    bool needsStrictOrder() const override { return true; }

private:
    DeviceContext* context_ = nullptr;
};

TEST_F(EngineTickTest, StopWaitsForATickWhoseTimerExpiredAndNeverTicksAgain) {
    driver::StartTick(tick());
    machine().sleepForMs(50);
    const int before = ticksRun;
    ASSERT_GT(before, 0) << "the tick re-arms itself while active";

    // The wait ends at the next expiry, which has queued the tick's DPC but not run it.
    ASSERT_EQ(WaitForSingleObject(&tick().timer), STATUS_WAIT_0);
    ASSERT_EQ(ticksRun, before);
    driver::StopTick(tick());
    const int atStop = ticksRun;
    EXPECT_EQ(atStop, before + 1) << "StopTick returned before the tick that had fired ran";
    EXPECT_FALSE(tick().timer.IsSet());

    machine().sleepForMs(100);
    EXPECT_EQ(ticksRun, atStop) << "a tick ran after StopTick returned";
    EXPECT_FALSE(tick().timer.IsSet());
}

}  // namespace
}  // namespace quill
