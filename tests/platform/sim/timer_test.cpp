// Timers with DPCs, flushing queued DPCs, the system timer's resolution, and waits for any
// of several objects.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::SimTest;

struct PeriodicTick {
    Timer timer;
    Dpc dpc;
    std::vector<std::uint64_t> times;
    int remaining = 0;
    std::int64_t period = 0;

    static void Run(Dpc*, void* context) {
        auto* self = static_cast<PeriodicTick*>(context);
        self->times.push_back(InterruptTime());
        // The count drops before the test, so a count of 10 gives ten runs and nine re-arms, after
        // which the timer stays unset.
        if (--self->remaining > 0) self->timer.Set(self->period, &self->dpc);  // re-armed from its own DPC
    }
    // Run reads remaining and period, so both are set before the timer is armed. The first run
    // comes one period after the start, not at once.
    void Start(int count, std::int64_t every) {
        timer.Initialize();
        dpc.Initialize(&Run, this);
        remaining = count;
        period = every;
        timer.Set(every, &dpc);
    }
};

struct CountingDpc {
    Dpc dpc;
    // Atomic because the test reads it from its own thread while the DPC may be running.
    std::atomic<int> runs{0};

    static void Run(Dpc*, void* context) { ++static_cast<CountingDpc*>(context)->runs; }
    CountingDpc() { dpc.Initialize(&Run, this); }
};

using TimerTest = SimTest;

TEST_F(TimerTest, ExpiryFollowsTheSystemTimerResolution) {
    struct Case {
        std::uint32_t requested;  // 0: no request, the default period
        std::int64_t due;
        std::uint64_t firesAt;
    };
    const Case cases[] = {
        {0, 12'000, 156'250},     // default 15.625 ms period
        {10'000, 12'000, 20'000},  // 1 ms: a 1.2 ms timer fires on the second 1 ms tick
        {1'000, 12'000, 15'000},   // finer than offered: clamped to 0.5 ms
    };
    // Ticks of every period above line up each 125 ms.
    constexpr std::uint64_t kCommonTick = 1'250'000;
    for (const Case& c : cases) {
        // Starts each case on a common tick, since 1,250,000 is 8 × 156,250, 125 × 10,000 and 250
        // × 5,000. From any other point the distance to the next tick would differ. Already on a
        // common tick, it sleeps one whole span.
        machine().sleepFor(kCommonTick - InterruptTime() % kCommonTick);
        if (c.requested != 0) SetTimerResolution(c.requested, true);
        Timer timer;
        timer.Initialize();
        const std::uint64_t start = InterruptTime();
        timer.Set(c.due);
        ASSERT_EQ(WaitForSingleObject(&timer), STATUS_WAIT_0);
        // With ticks every 10,000 a due time of 12,000 is missed by the first tick and met by the
        // second, at 20,000; with ticks every 5,000 it is met by the third, at 15,000.
        EXPECT_EQ(InterruptTime() - start, c.firesAt) << "requested " << c.requested;
        // Each request needs its matching release, or the finer period would stay in force for
        // what follows; the check after the loop expects the default again.
        if (c.requested != 0) SetTimerResolution(c.requested, false);
    }
    EXPECT_EQ(SetTimerResolution(0, false), 156'250u);
}

TEST_F(TimerTest, DpcReArmedFromItsOwnCallbackKeepsItsPeriod) {
    SetTimerResolution(5'000, true);
    PeriodicTick tick;
    tick.Start(10, 10'000);
    // Twice the 10 ms that ten runs need, so an eleventh run would show up in the count.
    machine().sleepForMs(20);
    ASSERT_EQ(tick.times.size(), 10u);
    // Run re-arms relative to the current time, but virtual time does not move during the DPC, so
    // no drift builds up.
    for (std::size_t i = 0; i < tick.times.size(); ++i) EXPECT_EQ(tick.times[i], (i + 1) * 10'000);
    SetTimerResolution(5'000, false);
}

TEST_F(TimerTest, CancelledTimerNeverRunsItsDpcAndSetAgainReplacesTheExpiry) {
    SetTimerResolution(5'000, true);
    PeriodicTick tick;
    // Armed for 10,000 and then cancelled. The next Set returns false because the timer is idle,
    // and the one after returns true because it replaces the 20,000 expiry, which leaves 40,000 as
    // the only run.
    tick.Start(1, 10'000);
    EXPECT_TRUE(tick.timer.Cancel());
    EXPECT_FALSE(tick.timer.Cancel());
    EXPECT_FALSE(tick.timer.Set(20'000, &tick.dpc));
    EXPECT_TRUE(tick.timer.Set(40'000, &tick.dpc)) << "setting a set timer replaces it";
    machine().sleepForMs(10);
    EXPECT_EQ(tick.times, std::vector<std::uint64_t>{40'000});
    SetTimerResolution(5'000, false);
}

TEST_F(TimerTest, WaitForAnyReportsTheLowestSignalledIndexOrTimesOut) {
    Event events[3];
    DispatcherObject* objects[3];
    for (int i = 0; i < 3; ++i) {
        events[i].Initialize(Event::Type::Notification, false);
        objects[i] = &events[i];
    }
    SetTimerResolution(5'000, true);
    EXPECT_EQ(WaitForAnyObject(3, objects, Timeout::Milliseconds(2)), STATUS_TIMEOUT);
    EXPECT_EQ(InterruptTime(), 20'000u);
    events[2].Set();
    EXPECT_EQ(WaitForAnyObject(3, objects), STATUS_WAIT_0 + 2);
    events[1].Set();
    // Events 1 and 2 are now both signalled, and the lower index is reported although event 2 was
    // set first.
    EXPECT_EQ(WaitForAnyObject(3, objects), STATUS_WAIT_0 + 1);
    EXPECT_EQ(WaitForAnyObject(3, objects, Timeout::Zero()), STATUS_WAIT_0 + 1)
        << "notification events stay signalled";
    EXPECT_EQ(WaitForAnyObject(0, objects), STATUS_INVALID_PARAMETER);
    SetTimerResolution(5'000, false);
}

TEST_F(TimerTest, SynchronizationEventReleasesOneWaiterNotificationReleasesAll) {
    auto& s = machine().scheduler();
    for (auto type : {Event::Type::Synchronization, Event::Type::Notification}) {
        Event event;
        event.Initialize(type, false);
        std::atomic<int> released{0};
        std::vector<sim::ThreadRecord*> threads;
        for (int i = 0; i < 2; ++i)
            threads.push_back(s.startThread("waiter", nullptr, [&] {
                // The time-out lets the waiter that a synchronization event leaves behind end by
                // itself, so the joins below return.
                if (WaitForSingleObject(&event, Timeout::Milliseconds(5)) == STATUS_WAIT_0) ++released;
            }));
        // Time can move by this one unit only once both waiters are blocked, so Set meets two
        // waiting threads.
        machine().sleepFor(1);
        event.Set();
        for (auto* t : threads) s.join(t);
        EXPECT_EQ(released, type == Event::Type::Synchronization ? 1 : 2);
    }
}

TEST_F(TimerTest, WaitingOrFlushingDpcsInsideADpcIsAFaultNotAHang) {
    struct Waiter {
        static void Run(Dpc*, void* context) {
            auto* self = static_cast<Waiter*>(context);
            if (self->flush)
                FlushQueuedDpcs();
            else
                self->status = WaitForSingleObject(&self->event, Timeout::Milliseconds(1));
            // Reached only if the forbidden call came back, which is how the test tells a reported
            // fault from a hang.
            self->returned = true;
        }
        bool flush = false;
        Event event;
        Dpc dpc;
        NtStatus status = STATUS_SUCCESS;
        bool returned = false;
    };
    for (const bool flush : {false, true}) {
        Waiter waiter;
        waiter.flush = flush;
        waiter.event.Initialize(Event::Type::Notification, false);
        waiter.dpc.Initialize(&Waiter::Run, &waiter);
        waiter.dpc.Queue();
        // Makes the test's thread wait, which gives the queued DPC its turn.
        machine().sleepFor(1);
        EXPECT_TRUE(waiter.returned) << (flush ? "flush" : "wait");
        if (!flush) {
            EXPECT_EQ(waiter.status, STATUS_INVALID_PARAMETER);
        }
        // Taking the findings also removes them, so the second pass again expects exactly one.
        const auto findings = machine().verifier().take();
        ASSERT_EQ(findings.size(), 1u) << (flush ? "flush" : "wait");
        EXPECT_NE(findings[0].find("DISPATCH_LEVEL"), std::string::npos);
    }
}

TEST_F(TimerTest, FlushWithNoDpcQueuedReturnsAtOnceAndLeavesLaterExpiriesAlone) {
    CountingDpc later;
    Timer timer;
    timer.Initialize();
    timer.Set(100'000, &later.dpc);
    const std::uint64_t start = InterruptTime();
    FlushQueuedDpcs();
    EXPECT_EQ(InterruptTime(), start);
    EXPECT_EQ(later.runs, 0);
    // A true result shows that the flush neither fired nor dropped the pending timer. It also
    // disarms the timer before both locals go away.
    EXPECT_TRUE(timer.Cancel());
}

TEST_F(TimerTest, FlushWaitsForEveryDpcQueuedBeforeIt) {
    struct Case {
        const char* how;
        void (*queue)(Timer& timer, Dpc& dpc);
    };
    const Case cases[] = {
        {"queued", [](Timer&, Dpc& dpc) { dpc.Queue(); }},
        // The expiry wakes the waiter and queues the DPC, which has not had its turn yet.
        {"queued by the timer's expiry",
         [](Timer& timer, Dpc& dpc) {
             timer.Set(10'000, &dpc);
             ASSERT_EQ(WaitForSingleObject(&timer), STATUS_WAIT_0);
         }},
    };
    for (const Case& c : cases) {
        CountingDpc first, second;
        Timer timer;
        timer.Initialize();
        c.queue(timer, first.dpc);
        second.dpc.Queue();
        const std::uint64_t queuedAt = InterruptTime();
        // Confirms that the DPC is still queued here; had it run already, the flush would have
        // nothing to prove.
        ASSERT_EQ(first.runs, 0) << c.how;
        FlushQueuedDpcs();
        EXPECT_EQ(first.runs, 1) << c.how;
        EXPECT_EQ(second.runs, 1) << c.how;
        EXPECT_EQ(InterruptTime(), queuedAt) << c.how;
    }
}

TEST_F(TimerTest, FlushWaitsForTheDpcThatIsRunning) {
    auto& s = machine().scheduler();
    struct Waker {
        static void Run(Dpc*, void* context) {
            auto* self = static_cast<Waker*>(context);
            self->woken.Set();
            // Goes on running until the thread it woke is blocked in its flush (or is through).
            while (!self->flushing || !self->flusherStopped()) std::this_thread::yield();
            self->finished = true;
        }
        // Compares the scheduler's summaries with exact text, so the name must match the thread
        // started below; with another name the DPC would spin for good. The ended state counts
        // too, so that a flush returning too early fails the test instead of hanging it.
        bool flusherStopped() const {
            for (const std::string& t : scheduler->threadSummaries())
                if (t == "flusher (waiting)" || t == "flusher (ended)") return true;
            return false;
        }
        sim::Scheduler* scheduler = nullptr;
        Event woken;
        Dpc dpc;
        std::atomic<bool> flushing{false};
        std::atomic<bool> finished{false};
    } waker;
    waker.scheduler = &s;
    waker.woken.Initialize(Event::Type::Notification, false);
    waker.dpc.Initialize(&Waker::Run, &waker);
    bool finishedWhenFlushed = false;
    auto* flusher = s.startThread("flusher", nullptr, [&] {
        ASSERT_EQ(WaitForSingleObject(&waker.woken), STATUS_WAIT_0);
        // The thread also shows as waiting while it waits for woken, so this flag tells the DPC
        // that the next wait it sees is the flush.
        waker.flushing = true;
        FlushQueuedDpcs();
        // Copied right after the flush. If the flush did not wait for the running DPC, finished
        // would still be false here.
        finishedWhenFlushed = waker.finished;
    });
    waker.dpc.Queue();
    ASSERT_TRUE(s.join(flusher));
    EXPECT_TRUE(finishedWhenFlushed);
}

}  // namespace
}  // namespace quill
