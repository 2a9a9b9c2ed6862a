// The virtual processors: each picks a due event, runs its routine outside the lock at
// DISPATCH_LEVEL, and picks the next; with several, a watchdog names one whose routine
// never returns.
//
// Contract: lock_ guards each Processor's state but its host thread, busy_, virtual time,
// the statistics and the pick's random order; a routine runs without it. In virtual mode time moves only here,
// when no participant runs, no processor is busy and nothing is due.
#include <algorithm>
#include <cstdio>

#include "platform/kernel/status.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/scheduler_internal.h"

namespace quill::sim {

using namespace kernel;
using namespace scheduling;

void Scheduler::watchForStuckProcessors() {
    std::unique_lock<std::mutex> lock(lock_);
    const auto period = std::max(stuckAfter_ / 4, std::chrono::milliseconds(1));
    while (!stopping_) {
        watchdogWake_.wait_for(lock, period);
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < processors_.size(); ++i) {
            Processor& p = *processors_[i];
            if (!p.busy || p.reportedStuck || now - p.since < stuckAfter_) continue;
            p.reportedStuck = true;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - p.since).count();
            std::string report = describeProcessorLocked(i) + " and has not returned for " +
                                 std::to_string(ms) + " ms of wall time: it spins or hangs";
            std::fprintf(stderr, "quill sim: %s\n", report.c_str());
            if (faultSink_) faultSink_(report);
        }
    }
}

void Scheduler::dispatchLocked(std::unique_lock<std::mutex>& lock, Processor& processor,
                               QueueKey key, Entry entry) {
    ++stats_.eventsRun;
    // Routines run outside the lock; while one does, its processor counts as busy.
    const auto runUnlocked = [&](auto&& routine) {
        processor.busy = true;
        processor.running = key;
        processor.kind = entry.kind;
        processor.dpc = entry.dpc;
        if (!strict_) {
            processor.since = std::chrono::steady_clock::now();
            processor.reportedStuck = false;
        }
        stats_.peakConcurrentEvents = std::max(stats_.peakConcurrentEvents, ++busy_);
        lock.unlock();
        tlsProcessorBetweenEvents = false;
        routine();
        tlsProcessorBetweenEvents = true;
        if (realtime_) {
            const std::uint64_t before = wallNow();
            lock.lock();
            realtime_->lockWaits.record(wallNow() - before);
            // The machine takes a routine to run in no time; one the host held up (preempted,
            // or stalled) finishes late, and so does whatever it queues.
            const std::uint64_t now = nowLocked();
            noteLateLocked(now, now > key.time ? now - key.time : 0);
        } else {
            lock.lock();
        }
        processor.busy = false;
        --busy_;
        // No wake-up here: this processor picks next, and wakes another if more is due.
    };
    switch (entry.kind) {
        case Entry::Kind::WaitTimeout:
            entry.thread->timeoutKey = 0;
            if (!entry.thread->woken) wakeLocked(entry.thread, STATUS_TIMEOUT);
            return;
        case Entry::Kind::Timer: {
            Timer* timer = entry.timer;
            timer->queued_ = false;
            timer->signalState = 1;
            signalLocked(timer);
            // The DPC runs later, as an event of its own: as on a real system, a woken thread
            // can run, and cancel the timer, between the expiry and the DPC.
            Dpc* dpc = timer->dpc_;
            if (dpc != nullptr && dpc->routine != nullptr) queueDpcLocked(dpc);
            return;
        }
        case Entry::Kind::Dpc: {
            Dpc* dpc = entry.dpc;
            dpc->queued = false;
            runUnlocked([dpc] { dpc->routine(dpc, dpc->context); });
            return;
        }
        case Entry::Kind::DpcFlush:
            entry.flushed->signalState = 1;
            signalLocked(entry.flushed);
            return;
        case Entry::Kind::Callback:
            runUnlocked([&entry] { entry.fn(); });
            return;
    }
}

bool Scheduler::eligibleLocked(Queue::const_iterator it) const {
    for (const auto& p : processors_) {
        if (!p->busy) continue;
        // A DPC object is queued once, so it never runs on two processors at once.
        if (it->second.kind == Entry::Kind::Dpc && p->dpc == it->second.dpc) return false;
        if (it->second.kind == Entry::Kind::DpcFlush && p->running < it->first) return false;
    }
    return it->second.kind != Entry::Kind::DpcFlush || it == queue_.begin();
}

Scheduler::Queue::iterator Scheduler::pickLocked() {
    if (queue_.empty()) return queue_.end();
    const auto first = queue_.begin();
    if (mode_ == TimeMode::Virtual) {
        // Time moves only when no participant runs, no processor is busy and nothing is due.
        const bool idle = running_ == 0 && busy_ == 0;
        if (strict_) {
            if (!idle) return queue_.end();
            virtualNow_ = std::max(virtualNow_, first->first.time);
            return first;
        }
        if (first->first.time > virtualNow_) {
            if (!idle) return queue_.end();
            virtualNow_ = first->first.time;
        }
    } else if (first->first.time > nowLocked()) {
        return queue_.end();
    } else if (strict_) {
        return first;
    }
    const std::uint64_t now = nowLocked();
    eligible_.clear();
    for (auto it = first; it != queue_.end() && it->first.time <= now; ++it)
        if (eligibleLocked(it)) eligible_.push_back(it);
    if (eligible_.empty()) return queue_.end();
    if (seed_ == 0) return eligible_.front();
    return eligible_[std::uniform_int_distribution<std::size_t>(0, eligible_.size() - 1)(random_)];
}

void Scheduler::run(Processor& processor) {
    tlsThread = &processor.record;
    tlsProcessorBetweenEvents = true;
    enterRealtimeScheduling(kProcessorPriority);
    tlsIrql = DISPATCH_LEVEL;
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        const auto it = pickLocked();
        if (it == queue_.end()) {
            if (queue_.empty() && running_ == 0 && busy_ == 0 && participants_ > 0 && !broken_ &&
                !blocked_.empty()) {
                reportDeadlockLocked();
                continue;
            }
            waitForWorkLocked(lock);
            continue;
        }
        // Processors wake one another in a chain, so everything due at one instant runs at
        // once without every finished event waking every processor.
        if (!strict_ && eligible_.size() > 1) schedulerWake_.notify_one();
        const QueueKey key = it->first;
        if (realtime_) recordDispatchLatenessLocked(key.time);
        Entry entry = std::move(it->second);
        keys_.erase(key.seq);
        queue_.erase(it);
        dispatchLocked(lock, processor, key, std::move(entry));
    }
}

}  // namespace quill::sim
