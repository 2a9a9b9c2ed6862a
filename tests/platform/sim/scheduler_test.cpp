// Virtual time, quiescence, thread ordering and deadlock reports.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::SimTest;

// Threads and queued events run under the simulator's scheduler and write down what they did and
// when, and the tests compare that log with exact times. This works because virtual time, counted
// in units of 100 ns, moves on only when the participating threads are all waiting. The test's own
// thread takes part too, so it has to wait through the scheduler's join or sleep for time to pass.
// The wall-clock tests further down can check only lower bounds, and the latency histogram is
// tested without a machine.
class SchedulerTest : public SimTest {
protected:
    // Called from several threads and from event callbacks. The time is read under the same lock
    // as the append, so entries stand in the order of their stamps.
    void record(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(what + "@" + std::to_string(machine().now()));
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads still
    // record.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> guard(lock_);
        return log_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> log_;
};

TEST_F(SchedulerTest, ThreadsWakeInTimeOrderAtExactVirtualTimes) {
    auto& s = machine().scheduler();
    auto* a = s.startThread("a", nullptr, [&] {
        s.sleepFor(30'000);
        record("a");
    });
    auto* b = s.startThread("b", nullptr, [&] {
        s.sleepFor(10'000);
        record("b1");
        s.sleepFor(10'000);
        record("b2");
    });
    // A join returns false when the machine has deadlocked, hence the assertion. The threads use
    // locals of this test by reference, so they must end before it does.
    ASSERT_TRUE(s.join(a));
    ASSERT_TRUE(s.join(b));
    // Thread a starts first but sleeps 30,000 units, while b wakes at 10,000 and again at 10,000 +
    // 10,000, so both of b's entries come before a's.
    EXPECT_EQ(log(), (std::vector<std::string>{"b1@10000", "b2@20000", "a@30000"}));
    EXPECT_EQ(machine().now(), 30'000u);
}

TEST_F(SchedulerTest, EventsDueTogetherRunInQueueOrder) {
    auto& s = machine().scheduler();
    // i is captured by value because the callbacks run after the loop has ended. All five are due
    // at 50,000, so only their queue order can separate them.
    for (int i = 0; i < 5; ++i) s.scheduleAt(50'000, [&, i] { record("e" + std::to_string(i)); });
    s.scheduleAt(20'000, [&] { record("early"); });
    const sim::EventKey cancelled = s.scheduleAt(30'000, [&] { record("cancelled"); });
    EXPECT_TRUE(s.cancel(cancelled));
    // The first cancel already took the event out of the queue, so there is nothing left to
    // cancel.
    EXPECT_FALSE(s.cancel(cancelled));
    // No event can run before this: time stands still until the test's thread itself waits.
    machine().sleepFor(100'000);
    EXPECT_EQ(log(), (std::vector<std::string>{"early@20000", "e0@50000", "e1@50000", "e2@50000",
                                               "e3@50000", "e4@50000"}));
}

TEST_F(SchedulerTest, TimeStandsStillWhileAnyParticipantRuns) {
    auto& s = machine().scheduler();
    // Starts at a value that cannot pass, so the 0 expected below must have been written by the
    // busy thread.
    std::uint64_t seenWhileBusy = ~0ull;
    auto* busy = s.startThread("busy", nullptr, [&] {
        const std::uint64_t before = s.now();
        // Real work of real duration: virtual time must not move meanwhile.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        seenWhileBusy = s.now() - before;
    });
    auto* sleeper = s.startThread("sleeper", nullptr, [&] {
        // Due after only 1 µs of virtual time, yet held back until the busy thread ends. It still
        // wakes at exactly 10, since the 20 ms of real work added nothing to the clock.
        s.sleepFor(10);
        record("sleeper");
    });
    ASSERT_TRUE(s.join(busy));
    ASSERT_TRUE(s.join(sleeper));
    EXPECT_EQ(seenWhileBusy, 0u);
    EXPECT_EQ(log(), std::vector<std::string>{"sleeper@10"});
}

TEST_F(SchedulerTest, ThreadBlockedOnEventWakesWhenAnotherSetsItAfterSleeping) {
    auto& s = machine().scheduler();
    Event ready;
    ready.Initialize(Event::Type::Synchronization, false);
    NtStatus waited = STATUS_UNSUCCESSFUL;
    auto* waiter = s.startThread("waiter", nullptr, [&] {
        // A wait without a time-out is no deadlock here, because the setter's sleep is still due
        // and will bring the clock to 50,000.
        waited = WaitForSingleObject(&ready);
        record("woke");
    });
    auto* setter = s.startThread("setter", nullptr, [&] {
        s.sleepFor(50'000);
        ready.Set();
    });
    ASSERT_TRUE(s.join(waiter));
    ASSERT_TRUE(s.join(setter));
    EXPECT_EQ(waited, STATUS_WAIT_0);
    EXPECT_EQ(log(), std::vector<std::string>{"woke@50000"});
    EXPECT_FALSE(ready.IsSignalled()) << "a synchronization event resets as it releases a waiter";
}

TEST_F(SchedulerTest, DeadlockIsReportedWithEveryThreadsWaitInsteadOfHanging) {
    auto& s = machine().scheduler();
    Event first, second;
    first.Initialize(Event::Type::Notification, false);
    second.Initialize(Event::Type::Notification, false);
    // Only second gets a name; first stays unnamed, so the report has to describe it by its type.
    s.nameObject(&second, "event 'second'");
    NtStatus seenByA = STATUS_SUCCESS;
    auto* a = s.startThread("a", nullptr, [&] {
        seenByA = WaitForSingleObject(&second);
        // Set only after a successful wait. Otherwise the failed wait would signal first and hide
        // b's own failure.
        if (NtSuccess(seenByA)) first.Set();
    });
    s.startThread("b", nullptr, [&] {
        if (NtSuccess(WaitForSingleObject(&first))) second.Set();
    });
    // The join closes the deadlock: a waits for b's event, b for a's, and this thread for the end
    // of a, with no timed event left to wake any of them.
    EXPECT_FALSE(s.join(a));
    EXPECT_FALSE(machine().sleepFor(10)) << "a broken machine fails waits at once";
    machine().shutdown();  // joins a and b, whose waits failed
    EXPECT_EQ(seenByA, STATUS_POSSIBLE_DEADLOCK);
    const auto reports = s.deadlockReports();
    // One report covers the whole deadlock, with a line for each of the three waits checked below.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("thread 'a' waits for event 'second' without time-out"), std::string::npos)
        << reports[0];
    EXPECT_NE(reports[0].find("thread 'b' waits for notification event"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("thread 'main' waits for the end of thread 'a'"), std::string::npos)
        << reports[0];
}

TEST_F(SchedulerTest, ThreadLeftRunningAtTheEndIsReported) {
    Event never;
    never.Initialize(Event::Type::Notification, false);
    // The 1000 ms wait is far from over when the shutdown comes, as this thread does not let time
    // pass. The thread uses never by reference, so the shutdown must end it before the test
    // returns.
    machine().scheduler().startThread("straggler", nullptr, [&] {
        (void)WaitForSingleObject(&never, Timeout::Milliseconds(1000));  // ended by the shutdown
    });
    machine().shutdown();
    const auto findings = machine().verifier().take();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("'straggler' was still running"), std::string::npos);
}

class RealtimeTest : public SimTest {
protected:
    // Swaps the virtual clock for the wall clock. The host may run late by any amount, so these
    // tests check only minimum times.
    sim::MachineOptions options() const override { return {sim::TimeMode::Realtime, "main"}; }
};

TEST_F(RealtimeTest, TimeFollowsTheWallClock) {
    const std::uint64_t start = machine().now();
    ASSERT_TRUE(machine().sleepForMs(5));
    EXPECT_GE(machine().now() - start, 50'000u);
}

// A routine that keeps the only processor 3 ms makes the next event late by about 2 ms;
// the lateness shows in the figures and in what a device asks about the time since.
TEST_F(RealtimeTest, AnEventHeldUpByABusyProcessorCountsAsLate) {
    auto& s = machine().scheduler();
    const std::uint64_t start = s.now();
    // The routine queues the next event itself, so that it is due 1 ms into the spin however
    // late this thread gets to run.
    std::atomic<bool> heldUpRan{false};
    s.scheduleAt(start, [&s, &heldUpRan] {
        s.scheduleAfter(10'000, [&heldUpRan] { heldUpRan = true; });
        // The next event is due 1 ms after this routine queued it but has to wait out the 3 ms
        // spin, so it runs about 2 ms late, which is the 20,000 units checked below.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    // Bounded, so that an event that gets lost fails the assertion after the loop instead of
    // hanging the test.
    for (int ms = 0; ms < 1000 && !heldUpRan; ++ms) ASSERT_TRUE(machine().sleepForMs(1));
    ASSERT_TRUE(heldUpRan);
    const sim::RealtimeLateness late = s.realtimeLateness();
    // Counts at least the spinning routine and the event it held up; other events may add to it.
    EXPECT_GE(late.events.count, 2u);
    EXPECT_GE(late.events.max, 20'000u);
    EXPECT_GE(s.latenessSince(start), 20'000u);
    EXPECT_EQ(s.latenessSince(s.now() + 10'000), 0u) << "nothing ran late after now";
}

TEST(LatencyHistogramTest, PercentilesAreBucketEdgesNeverAboveTheLargestSample) {
    sim::LatencyHistogram h;
    EXPECT_EQ(h.percentile(0.5), 0u);
    for (std::uint64_t units = 0; units < 1000; ++units) h.record(units * 10);  // 0 .. 9990
    // Far outside the bucketed range, so the 1.0 percentile has to come from the recorded maximum
    // and not from a bucket edge.
    h.record(5'000'000);                                                          // beyond the last bucket
    EXPECT_EQ(h.count(), 1001u);
    EXPECT_EQ(h.max(), 5'000'000u);
    EXPECT_EQ(h.percentile(0.5), 5'100u);  // the 501st sample, 5000, lies in [5000, 5100)
    EXPECT_EQ(h.percentile(1.0), 5'000'000u);
    sim::LatencyHistogram one;
    one.record(42);
    EXPECT_EQ(one.percentile(0.999), 42u) << "capped at the largest sample";
}

}  // namespace
}  // namespace quill
