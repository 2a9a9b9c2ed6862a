// The parallel mode of the simulated machine: due events run at once on several processors,
// a DPC object never overlaps itself, time waits for busy processors, flushes wait for every
// processor, and one processor keeps the strict order.
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using namespace std::chrono_literals;
using testing::SimTest;

// Spins, as dispatch-level code must, until done() holds or a wall-clock bound passes. The
// bound only keeps a broken scheduler from hanging the test; no result depends on it.
template <class Done>
bool SpinUntil(Done done, std::chrono::milliseconds bound = 5s) {
    // Wall-clock time is used because simulated time stands still while a processor is busy, so a
    // bound in machine time would never pass.
    const auto until = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the bound, so one that already holds gives true however short
    // the bound is.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// How long something that must not happen gets to happen anyway.
constexpr auto kGrace = 50ms;

// Compares the whole summary line, so it depends on the scheduler's wording "name (waiting)". The
// thread that runs the test is listed as "main".
bool IsWaiting(sim::Scheduler& scheduler, const std::string& thread) {
    for (const std::string& t : scheduler.threadSummaries())
        if (t == thread + " (waiting)") return true;
    return false;
}

// Routines that each wait, by spinning, until all of them have started.
struct Meeting {
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    int expected = 2;

    // arrived never goes down, so a late routine still finds the others. Run one after the other,
    // two routines would give met = 1: the first spins until its bound, and the second sees both
    // arrivals at once.
    void arrive() {
        ++arrived;
        if (SpinUntil([this] { return arrived.load() >= expected; })) ++met;
    }
    static void OnDpc(Dpc*, void* context) { static_cast<Meeting*>(context)->arrive(); }
};

struct Config {
    std::uint32_t processors;
    std::uint64_t seed;
};
// GoogleTest calls this to print the parameter when a case fails.
void PrintTo(const Config& c, std::ostream* out) {
    *out << c.processors << " processors, seed " << c.seed;
}

class ParallelSchedulerTest : public SimTest, public ::testing::WithParamInterface<Config> {
  protected:
    sim::MachineOptions options() const override {
        sim::MachineOptions o;
        o.processors = GetParam().processors;
        o.seed = GetParam().seed;
        return o;
    }
};

TEST_P(ParallelSchedulerTest, EventsDueAtOneInstantRunOnProcessorsAtOnce) {
    struct Case {
        const char* how;
        // The starters are lambdas without captures, so they convert to plain function pointers,
        // and everything they use comes in as an argument.
        void (*start)(sim::Scheduler& s, Meeting& meeting, Dpc (&dpcs)[2], Timer (&timers)[2]);
    };
    const Case cases[] = {
        {"queued DPCs",
         [](sim::Scheduler&, Meeting&, Dpc(&dpcs)[2], Timer(&)[2]) {
             for (Dpc& d : dpcs) d.Queue();
         }},
        {"DPCs of timers expiring together",
         [](sim::Scheduler&, Meeting&, Dpc(&dpcs)[2], Timer(&timers)[2]) {
             for (int i = 0; i < 2; ++i) timers[i].Set(10'000, &dpcs[i]);
         }},
        {"callbacks due together",
         [](sim::Scheduler& s, Meeting& meeting, Dpc(&)[2], Timer(&)[2]) {
             // The callbacks keep a reference to the meeting. They are due after 1 ms, well inside
             // the 20 ms sleep, so they are over before it goes out of scope.
             for (int i = 0; i < 2; ++i) s.scheduleAfter(10'000, [&meeting] { meeting.arrive(); });
         }},
    };
    auto& s = machine().scheduler();
    for (const Case& c : cases) {
        Meeting meeting;
        Dpc dpcs[2];
        Timer timers[2];
        for (int i = 0; i < 2; ++i) {
            dpcs[i].Initialize(&Meeting::OnDpc, &meeting);
            timers[i].Initialize();
        }
        c.start(s, meeting, dpcs, timers);
        machine().sleepForMs(20);
        EXPECT_EQ(meeting.arrived, 2) << c.how;
        EXPECT_EQ(meeting.met, 2) << c.how << ": the routines did not overlap";
    }
    const auto stats = s.stats();
    EXPECT_EQ(stats.processors, GetParam().processors);
    // Each case makes only two routines due at once, so the peak stays 2 on four processors as
    // well.
    EXPECT_EQ(stats.peakConcurrentEvents, 2u);
}

TEST_P(ParallelSchedulerTest, DpcQueuedAgainWhileRunningWaitsForItself) {
    struct SelfQueuing {
        Dpc self;
        Dpc witness;
        std::atomic<int> inside{0};
        std::atomic<int> mostInside{0};
        std::atomic<int> runs{0};
        std::atomic<bool> witnessRan{false};
        // Not atomic: just the first run writes it, and the test reads it after both runs are
        // over.
        bool witnessSeen = false;

        static void Run(Dpc*, void* context) {
            auto* me = static_cast<SelfQueuing*>(context);
            const int now = ++me->inside;
            if (now > me->mostInside) me->mostInside = now;
            // Only the first run queues anything, so the second one ends the chain and the total
            // is 2.
            if (++me->runs == 1) {
                // This DPC is queued ahead of the witness, so the free processor has to pass over
                // an entry it may not run yet to reach the one it may.
                me->self.Queue();
                me->witness.Queue();
                // The other processor is free: it takes the witness, never this DPC again.
                me->witnessSeen = SpinUntil([me] { return me->witnessRan.load(); });
            }
            --me->inside;
        }
        static void Witness(Dpc*, void* context) {
            static_cast<SelfQueuing*>(context)->witnessRan = true;
        }
    } dpc;
    dpc.self.Initialize(&SelfQueuing::Run, &dpc);
    dpc.witness.Initialize(&SelfQueuing::Witness, &dpc);
    dpc.self.Queue();
    // One unit of time is enough: the clock can't advance while a processor is busy, so the sleep
    // ends only after both runs.
    machine().sleepFor(1);
    EXPECT_TRUE(dpc.witnessSeen);
    EXPECT_EQ(dpc.runs, 2);
    EXPECT_EQ(dpc.mostInside, 1) << "the DPC ran on two processors at once";
}

TEST_P(ParallelSchedulerTest, TimeStandsStillWhileAProcessorIsBusy) {
    auto& s = machine().scheduler();
    struct Busy {
        sim::Scheduler* scheduler = nullptr;
        std::uint64_t start = 0;
        std::atomic<bool> sawMainWait{false};
        std::atomic<bool> timeMoved{false};
        std::atomic<bool> finished{false};

        static void Run(Dpc*, void* context) {
            auto* self = static_cast<Busy*>(context);
            // Until the main thread sleeps, it could itself be what holds time up, and the check
            // below would prove nothing.
            self->sawMainWait = SpinUntil([self] { return IsWaiting(*self->scheduler, "main"); });
            // Every thread waits and nothing else is due: only this routine holds time up.
            self->timeMoved =
                SpinUntil([self] { return self->scheduler->now() != self->start; }, kGrace);
            self->finished = true;
        }
    } busy;
    busy.scheduler = &s;
    busy.start = s.now();
    Dpc dpc;
    dpc.Initialize(&Busy::Run, &busy);
    dpc.Queue();
    ASSERT_TRUE(machine().sleepFor(10));
    EXPECT_TRUE(busy.sawMainWait);
    EXPECT_FALSE(busy.timeMoved);
    EXPECT_TRUE(busy.finished) << "the sleep ended while the DPC still ran";
    // The busy period adds nothing to simulated time: the sleep takes exactly the 10 units asked
    // for.
    EXPECT_EQ(s.now(), busy.start + 10);
}

TEST_P(ParallelSchedulerTest, FlushWaitsForTheDpcsRunningOnEveryProcessor) {
    auto& s = machine().scheduler();
    struct Pair {
        // The meeting makes sure both routines run at the same moment on two processors. Quick
        // then returns while Slow goes on, so a flush that is content with one finished processor
        // would come back too early.
        Meeting meeting;
        sim::Scheduler* scheduler = nullptr;
        std::atomic<bool> quickDone{false};
        std::atomic<bool> slowDone{false};

        static void Quick(Dpc*, void* context) {
            auto* self = static_cast<Pair*>(context);
            self->meeting.arrive();
            self->quickDone = true;
        }
        static void Slow(Dpc*, void* context) {
            auto* self = static_cast<Pair*>(context);
            self->meeting.arrive();
            // Goes on until the flusher waits, and a while longer.
            SpinUntil([self] { return IsWaiting(*self->scheduler, "main"); });
            // The condition never holds, so this is a plain delay that gives a wrong flush time to
            // return before slowDone is set.
            SpinUntil([] { return false; }, kGrace);
            self->slowDone = true;
        }
    } pair;
    pair.scheduler = &s;
    Dpc quick, slow;
    quick.Initialize(&Pair::Quick, &pair);
    slow.Initialize(&Pair::Slow, &pair);
    quick.Queue();
    slow.Queue();
    FlushQueuedDpcs();
    EXPECT_TRUE(pair.quickDone);
    EXPECT_TRUE(pair.slowDone) << "the flush returned while a DPC still ran";
    EXPECT_EQ(pair.meeting.met, 2);
}

TEST_P(ParallelSchedulerTest, DeadlockReportNamesEveryThreadAndProcessor) {
    auto& s = machine().scheduler();
    Event never;
    never.Initialize(Event::Type::Notification, false);
    s.nameObject(&never, "event 'never'");
    auto* a = s.startThread("a", nullptr, [&] { WaitForSingleObject(&never); });
    // Nothing ever sets the event, so thread a can't end and no event is due that could wake
    // anyone. The scheduler has to notice this and let the join fail instead of hanging.
    EXPECT_FALSE(s.join(a));
    machine().shutdown();
    const auto reports = s.deadlockReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("thread 'a' waits for event 'never'"), std::string::npos)
        << reports[0];
    EXPECT_NE(reports[0].find("thread 'main' waits for the end of thread 'a'"), std::string::npos);
    // The report must have one idle line for each processor, counted from 0.
    for (std::uint32_t i = 0; i < GetParam().processors; ++i)
        EXPECT_NE(reports[0].find("processor " + std::to_string(i) + " is idle"), std::string::npos)
            << reports[0];
}

// Gives names such as 2cpus_seed7. GoogleTest accepts only letters, digits and underscores here,
// and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Processors, ParallelSchedulerTest,
                         ::testing::Values(Config{2, 0}, Config{2, 7}, Config{4, 0},
                                           Config{4, 12345}),
                         [](const ::testing::TestParamInfo<Config>& param) {
                             return std::to_string(param.param.processors) + "cpus_seed" +
                                    std::to_string(param.param.seed);
                         });

// A DPC that never returns keeps the machine from going idle, so no deadlock is seen; the
// watchdog names the processor and its routine.
class StuckProcessorTest : public SimTest {
  protected:
    sim::MachineOptions options() const override {
        sim::MachineOptions o;
        o.processors = 2;
        // Far below the 5 s bound of SpinUntil, so the watchdog reports long before the spinning
        // DPC gives up.
        o.stuckProcessorAfter = 100ms;
        return o;
    }
};

TEST_F(StuckProcessorTest, ARoutineThatDoesNotReturnIsReportedWithItsProcessor) {
    struct Spinner {
        sim::Machine* machine;
        bool reported = false;
        static void OnDpc(Dpc*, void* context) {
            auto* self = static_cast<Spinner*>(context);
            // The DPC waits for the report about itself and then returns, which is what lets the
            // test finish. If the watchdog stayed silent, reported would be false after the bound.
            self->reported = SpinUntil([self] { return !self->machine->verifier().clean(); });
        }
    } spinner{&machine()};
    Dpc dpc;
    dpc.Initialize(&Spinner::OnDpc, &spinner);
    machine().scheduler().nameObject(&dpc, "DPC 'spinner'");
    dpc.Queue();
    // The sleep can't end while the DPC holds its processor, so the report is in by the time it
    // returns.
    machine().sleepFor(1);
    EXPECT_TRUE(spinner.reported);
    const auto findings = machine().verifier().take();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("runs DPC 'spinner' and has not returned for"), std::string::npos) << findings[0];
}

// One processor runs events only when every thread waits; more run them at once.
class ProcessorCountTest : public SimTest, public ::testing::WithParamInterface<std::uint32_t> {
  protected:
    sim::MachineOptions options() const override {
        sim::MachineOptions o;
        o.processors = GetParam();
        return o;
    }
};

TEST_P(ProcessorCountTest, DueEventRunsWhileAThreadRunsOnlyWithSeveralProcessors) {
    auto& s = machine().scheduler();
    std::atomic<bool> ran{false};
    const bool parallel = GetParam() > 1;
    s.scheduleAt(s.now(), [&] { ran = true; });
    // With one processor the spinning main thread never waits, so the event can't run and the full
    // grace period has to pass without it. With two, the other processor runs it, and the long
    // bound is there just to stop a hang.
    EXPECT_EQ(SpinUntil([&] { return ran.load(); }, parallel ? 5000ms : kGrace), parallel);
    // Now the main thread waits, so the event has to run with one processor too.
    machine().sleepFor(1);
    EXPECT_TRUE(ran);
}

INSTANTIATE_TEST_SUITE_P(Processors, ProcessorCountTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& param) {
                             return std::to_string(param.param) + "cpus";
                         });

}  // namespace
}  // namespace quill
