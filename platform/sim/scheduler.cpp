// The scheduler's lifetime and clock: it starts the processors (and, with several, the
// watchdog), tells the time, reports its counters, and ends the machine.
//
// Contract: lock_ guards the scheduler's state; not under it are the constants, wallStart_,
// insertions_ (atomic) and the fault sink (set before the machine runs). The host threads
// of processors, the watchdog and simulated threads are joined here, outside the lock.
#include "platform/sim/scheduler.h"

#include <algorithm>

#include "platform/kernel/status.h"
#include "platform/sim/irql_state.h"
#include "platform/sim/scheduler_internal.h"

namespace quill::sim {

using namespace kernel;
using namespace scheduling;

namespace scheduling {
thread_local constinit ThreadRecord* tlsThread = nullptr;
thread_local constinit Irql tlsIrql = PASSIVE_LEVEL;
thread_local constinit bool tlsProcessorBetweenEvents = false;
}  // namespace scheduling

Irql& CurrentIrqlRef() { return tlsIrql; }

Scheduler::Scheduler(TimeMode mode, std::uint32_t processors, std::uint64_t seed,
                     std::chrono::milliseconds stuckAfter)
    : mode_(mode),
      strict_(processors <= 1),
      wallStart_(std::chrono::steady_clock::now()),
      stuckAfter_(stuckAfter),
      seed_(seed),
      random_(seed) {
    stats_.processors = std::clamp<std::uint32_t>(processors, 1, kMaximumProcessors);
    if (mode_ == TimeMode::Realtime) realtime_ = std::make_unique<RealtimeMeasures>();
    std::lock_guard<std::mutex> guard(lock_);  // no processor looks at the others before all exist
    for (std::uint32_t i = 0; i < stats_.processors; ++i) {
        processors_.push_back(std::make_unique<Processor>());
        Processor& p = *processors_.back();
        p.record.name = "processor " + std::to_string(i);
        p.record.processor = static_cast<std::int32_t>(i);
        p.host = std::thread([this, &p] { run(p); });
    }
    // A DPC spinning on a lock that another processor's DPC holds never lets the machine
    // go idle, so the deadlock check never sees it; the watchdog names it instead.
    if (!strict_) watchdog_ = std::thread([this] { watchForStuckProcessors(); });
}

Scheduler::~Scheduler() { shutdown(); }

std::uint64_t Scheduler::now() const {
    std::lock_guard<std::mutex> guard(lock_);
    return nowLocked();
}

std::uint64_t Scheduler::nowLocked() const { return mode_ == TimeMode::Virtual ? virtualNow_ : wallNow(); }

std::uint64_t Scheduler::wallNow() const {
    const auto elapsed = std::chrono::steady_clock::now() - wallStart_;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
}

bool Scheduler::broken() const {
    std::lock_guard<std::mutex> guard(lock_);
    return broken_;
}

SchedulerStats Scheduler::stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

std::vector<std::string> Scheduler::shutdown() {
    std::vector<std::string> alive;
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (stopping_) return alive;
        // Nothing is dispatched from here on, so time stops where the machine ended.
        stopping_ = true;
        schedulerWake_.notify_all();
        timekeeperWake_.notify_all();
        // After a deadlock every thread is on its way out; the report already names them.
        if (!broken_)
            for (auto& t : threads_)
                if (t->participant && t->state != ThreadRecord::State::Ended && t.get() != tlsThread)
                    alive.push_back(t->name);
        // Remaining waits fail at once, so that every thread can come to its end.
        broken_ = true;
        while (!blocked_.empty()) wakeLocked(blocked_.front(), STATUS_POSSIBLE_DEADLOCK);
    }
    for (auto& p : processors_) p->host.join();
    watchdogWake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    // Threads may start others while ending; join until none is left.
    for (;;) {
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& h : hostThreads_) ending.push_back(std::move(h.second));
            hostThreads_.clear();
        }
        if (ending.empty()) break;
        for (auto& t : ending) t.join();
    }
    return alive;
}

}  // namespace quill::sim
