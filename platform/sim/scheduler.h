// The simulated machine's clock and scheduler.
//
// In virtual mode time stands still while any participating thread runs. With one processor
// (strict mode) the scheduler runs one event at a time and only once every participant waits
// (quiescence): events due at the same time run in the order they were queued, so a run is
// repeatable. With several processors every event due now runs as soon as a processor is free,
// concurrently with other events and with running threads; time moves on only when no thread
// runs, no processor is busy and nothing is due. In realtime mode events run when the wall
// clock reaches them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/timer.h"
#include "platform/sim/latency_histogram.h"

namespace quill::sim {

class Process;

enum class TimeMode { Virtual, Realtime };

using EventKey = std::uint64_t;  // 0 is never a valid key

// What a wait of a killed thread returns.
inline constexpr kernel::NtStatus STATUS_THREAD_IS_TERMINATING = kernel::MakeStatus(0xC000004B);

// A thread the scheduler knows: participants take part in quiescence.
struct ThreadRecord {
    std::string name;
    std::int32_t processor = -1;  // a virtual processor's number; -1 for a thread
    bool participant = false;
    enum class State { Running, Blocked, Ended } state = State::Running;
    Process* process = nullptr;
    std::int32_t priority = 8;
    kernel::ThreadObject object;  // signalled when the thread has ended or was killed
    kernel::ThreadObject unwound;  // signalled when the host thread has returned from its body
    int references = 1;           // the scheduler's own; kernel references add to it
    // Killed with its process: its waits outside calls into the kernel end at once.
    bool terminated = false;
    // Calls into the kernel under way (ProcessScope); the thread's own, read by others only
    // while it waits.
    int kernelCalls = 0;

    // The current wait.
    std::vector<kernel::DispatcherObject*> waitObjects;
    EventKey timeoutKey = 0;
    bool woken = false;
    kernel::NtStatus waitResult = 0;
    std::uint64_t wokenAt = 0;  // realtime mode: when the wait was satisfied
    std::condition_variable wake;
};

struct SchedulerStats {
    std::uint64_t eventsRun = 0;
    std::uint64_t waits = 0;
    std::uint64_t deadlocks = 0;
    std::uint32_t processors = 1;
    std::uint32_t peakConcurrentEvents = 0;  // events that ran on processors at once, at most
};

// Realtime mode: how far behind the wall clock the machine ran, in 100-ns units.
struct LatenessSummary {
    std::uint64_t count = 0;
    std::uint64_t median = 0;
    std::uint64_t p999 = 0;
    std::uint64_t max = 0;
};
struct RealtimeLateness {
    LatenessSummary events;       // an event's dispatch after its due time
    LatenessSummary oversleeps;   // a processor's timed sleep past the next due time
    LatenessSummary threadWakes;  // a satisfied wait until its thread runs again
    LatenessSummary lockWaits;    // a processor's wait for the scheduler's lock after a routine
    bool realtimePriority = false;  // the host gave every processor and thread real-time scheduling
};

class Scheduler {
public:
    // processors: 1 is strict mode; the seed, if not 0, varies which due event a free
    // processor takes next in parallel mode. With several processors, a routine that runs
    // longer than stuckAfter (wall clock) is reported as a processor that spins or hangs.
    explicit Scheduler(TimeMode mode, std::uint32_t processors = 1, std::uint64_t seed = 0,
                       std::chrono::milliseconds stuckAfter = std::chrono::seconds(10));
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    TimeMode mode() const { return mode_; }
    // Interrupt time, 100-ns units.
    std::uint64_t now() const;

    // Queues fn to run on a processor at DISPATCH_LEVEL at the given time (never
    // earlier than now). Returns the key that cancels it.
    EventKey scheduleAt(std::uint64_t time, std::function<void()> fn);
    EventKey scheduleAfter(std::uint64_t delay, std::function<void()> fn) {
        return scheduleAt(now() + delay, std::move(fn));
    }
    // Returns whether the event was still queued.
    bool cancel(EventKey key);

    // Registers the calling thread as a participant (the thread that creates the machine).
    ThreadRecord* adoptCurrentThread(const std::string& name, Process* process);
    void releaseCurrentThread();
    // Starts a participating thread; the record lives as long as the scheduler.
    ThreadRecord* startThread(const std::string& name, Process* process, std::function<void()> body);
    // Waits (as a platform wait) for a thread started here to return from its body.
    bool join(ThreadRecord* thread);
    // Kills the process's threads: their thread objects are signalled now; a wait outside a
    // call into the kernel ends with STATUS_THREAD_IS_TERMINATING, now and from then on, while
    // a call into the kernel runs to its end. Returns once every one but the caller has
    // returned from its body (false if that wait failed).
    bool terminateThreads(const Process* process);
    ThreadRecord* threadOf(const kernel::DispatcherObject* object);
    // The calling thread's record; threads the scheduler did not start get a
    // non-participating one.
    ThreadRecord* current();

    // Waits for any of the objects (none: a pure sleep) with a time-out in 100-ns units
    // (negative: infinite). quantize rounds the deadline up to the system timer's period.
    kernel::NtStatus wait(std::uint32_t count, kernel::DispatcherObject* const* objects,
                          std::int64_t timeout, bool quantize);

    // Dispatcher object operations, under the scheduler's lock.
    bool setEvent(kernel::DispatcherObject* object);
    bool resetEvent(kernel::DispatcherObject* object);
    bool readState(const kernel::DispatcherObject* object);

    // Timers and DPCs of kernel code.
    bool setTimer(kernel::Timer* timer, std::int64_t dueUnits, kernel::Dpc* dpc);
    bool cancelTimer(kernel::Timer* timer);
    bool queueDpc(kernel::Dpc* dpc);
    bool cancelDpc(kernel::Dpc* dpc);
    // Waits until every DPC queued before the call has run and those running have finished;
    // false if the wait failed (as any wait does at DISPATCH_LEVEL or in a broken machine).
    bool flushQueuedDpcs();

    // The system timer: requests for a finer period, the period in force.
    std::uint32_t setTimerResolution(std::uint32_t desired, bool set);
    std::uint32_t timerResolution() const;
    // Lets a test watch, and hold up, every request on the caller's thread: `before` runs
    // before the request takes effect, `after` once it has, with the period then in force.
    // Empty functions remove the watch.
    void watchTimerResolution(std::function<void(bool set)> before,
                              std::function<void(bool set, std::uint32_t inForce)> after);

    // Lets virtual time pass for the calling participant; false if the machine ended the
    // wait (deadlock or shut-down).
    bool sleepFor(std::uint64_t units);

    // Names an object in deadlock reports.
    void nameObject(const void* object, std::string name);
    // Where faults of the code under test go (waits at DISPATCH_LEVEL and the like).
    void setFaultSink(std::function<void(const std::string&)> sink) { faultSink_ = std::move(sink); }

    // Deadlock reports: each names every participant and what it waits for.
    std::vector<std::string> deadlockReports() const;
    bool broken() const;
    SchedulerStats stats() const;
    std::vector<std::string> threadSummaries() const;
    RealtimeLateness realtimeLateness() const;
    // Realtime mode: the most any event dispatched at or after the given interrupt time ran
    // late (0 in virtual mode): a device that starves then was let down by the host.
    std::uint64_t latenessSince(std::uint64_t time) const;

    // Ends the machine: remaining waits fail, participant threads are joined. Returns the
    // names of threads that had not ended by then.
    std::vector<std::string> shutdown();

private:
    void joinEndedHostThreads();
    struct QueueKey {
        std::uint64_t time;
        std::uint64_t seq;
        bool operator<(const QueueKey& o) const {
            return time != o.time ? time < o.time : seq < o.seq;
        }
    };
    struct Entry {
        enum class Kind { Callback, Timer, Dpc, WaitTimeout, DpcFlush } kind;
        std::function<void()> fn;
        kernel::Timer* timer = nullptr;
        kernel::Dpc* dpc = nullptr;
        ThreadRecord* thread = nullptr;
        kernel::DispatcherObject* flushed = nullptr;  // signalled when a flush is through
    };

    using Queue = std::map<QueueKey, Entry>;
    // A virtual processor: a host thread running queued events at DISPATCH_LEVEL.
    struct Processor {
        ThreadRecord record;
        bool busy = false;  // runs an event outside the lock
        QueueKey running{};
        Entry::Kind kind = Entry::Kind::Callback;
        kernel::Dpc* dpc = nullptr;
        std::chrono::steady_clock::time_point since;  // when the routine began
        bool reportedStuck = false;
        std::thread host;
    };

    void run(Processor& processor);
    void watchForStuckProcessors();
    Queue::iterator pickLocked();
    bool eligibleLocked(Queue::const_iterator it) const;
    void waitForWorkLocked(std::unique_lock<std::mutex>& lock);
    EventKey insertLocked(std::uint64_t time, Entry entry);
    bool eraseLocked(EventKey key);
    bool queueDpcLocked(kernel::Dpc* dpc);
    void dispatchLocked(std::unique_lock<std::mutex>& lock, Processor& processor, QueueKey key,
                        Entry entry);
    bool trySatisfyLocked(ThreadRecord* t);
    bool consumeIfSignalledLocked(kernel::DispatcherObject* object);
    void wakeLocked(ThreadRecord* t, kernel::NtStatus result);
    void signalLocked(kernel::DispatcherObject* object);
    // A thread has returned from its body: its thread object (if a kill did not) and unwound.
    void signalEndLocked(ThreadRecord* t);
    void reportDeadlockLocked();
    std::uint64_t nowLocked() const;
    // Wall-clock time since the machine started, 100-ns units; needs no lock.
    std::uint64_t wallNow() const;
    // Realtime mode: asks the host for real-time scheduling of the calling thread and
    // remembers a refusal for the report.
    void enterRealtimeScheduling(int priority);
    void recordDispatchLatenessLocked(std::uint64_t due);
    // The per-millisecond record of how far behind the wall clock the machine was.
    void noteLateLocked(std::uint64_t now, std::uint64_t late);
    std::uint64_t quantizeLocked(std::uint64_t time) const;
    std::uint32_t timerResolutionLocked() const;
    std::string describeWaitLocked(const ThreadRecord* t) const;
    std::string describeProcessorLocked(std::size_t index) const;

    const TimeMode mode_;
    const bool strict_;  // one processor: one event at a time, only when all threads wait
    mutable std::mutex lock_;
    std::condition_variable schedulerWake_;
    Queue queue_;
    std::map<EventKey, QueueKey> keys_;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t virtualNow_ = 0;
    std::chrono::steady_clock::time_point wallStart_;

    std::vector<std::unique_ptr<ThreadRecord>> threads_;
    // The host thread of each thread whose body has not been seen to return; joined as others
    // start, so that a machine that runs long keeps no stack of an ended thread.
    std::vector<std::pair<ThreadRecord*, std::thread>> hostThreads_;
    std::vector<ThreadRecord*> blocked_;  // in the order they began to wait
    int participants_ = 0;
    int running_ = 0;  // participants not blocked
    std::uint32_t busy_ = 0;  // processors running an event
    bool stopping_ = false;
    std::atomic<std::uint64_t> insertions_{0};  // realtime: tells a spinning processor to look again
    // Realtime: the one idle processor that sleeps until the next due time, and that time.
    bool timekeeping_ = false;
    std::uint64_t timekeeperDue_ = 0;
    std::condition_variable timekeeperWake_;
    bool broken_ = false;
    std::vector<std::string> deadlocks_;
    std::multiset<std::uint32_t> resolutionRequests_;
    std::function<void(bool)> resolutionBefore_;
    std::function<void(bool, std::uint32_t)> resolutionAfter_;
    SchedulerStats stats_;
    std::vector<std::unique_ptr<Processor>> processors_;
    // Realtime mode only.
    struct RealtimeMeasures {
        LatencyHistogram events, oversleeps, threadWakes, lockWaits;
    };
    std::unique_ptr<RealtimeMeasures> realtime_;
    bool realtimePriorityRefused_ = false;
    // The most an event ran late in each of the last 64 milliseconds of interrupt time.
    struct LateMillisecond {
        std::uint64_t millisecond = ~std::uint64_t{0};
        std::uint64_t most = 0;
    };
    std::array<LateMillisecond, 64> lateMilliseconds_{};
    const std::chrono::milliseconds stuckAfter_;
    std::condition_variable watchdogWake_;
    std::thread watchdog_;  // several processors only
    const std::uint64_t seed_;
    std::mt19937_64 random_;
    std::vector<Queue::iterator> eligible_;  // reused by pickLocked
    std::unordered_map<const void*, std::string> objectNames_;
    std::function<void(const std::string&)> faultSink_;
};

}  // namespace quill::sim
