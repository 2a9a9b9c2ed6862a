// The event queue: events ordered by due time and then by the order they were queued, the
// keys that cancel them, the kernel's timers and DPCs as events, and the system timer's
// period that timer deadlines round up to.
//
// Contract: lock_ guards queue_, keys_, nextSeq_ and resolutionRequests_. Queueing wakes an
// idle processor only when it could act on the event.
#include <algorithm>

#include "platform/kernel/status.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/scheduler_internal.h"

namespace quill::sim {

using namespace kernel;
using namespace scheduling;

std::uint64_t Scheduler::quantizeLocked(std::uint64_t time) const {
    const std::uint64_t period = timerResolutionLocked();
    return (time + period - 1) / period * period;
}

EventKey Scheduler::insertLocked(std::uint64_t time, Entry entry) {
    const QueueKey key{std::max(time, nowLocked()), nextSeq_++};
    queue_.emplace(key, std::move(entry));
    keys_.emplace(key.seq, key);
    insertions_.fetch_add(1, std::memory_order_relaxed);  // ends a realtime processor's spin
    // Wake an idle processor only when it could act: the event is due now, the machine is
    // idle (virtual time may move to it), or it is the new earliest (realtime waits end
    // sooner). A busy processor picks the rest itself when it finishes; waking idle ones for
    // each later event costs more than the events.
    if (tlsProcessorBetweenEvents) return key.seq;
    const bool dueNow = key.time <= nowLocked();
    const bool earliest = queue_.begin()->first.seq == key.seq;
    if (mode_ == TimeMode::Virtual) {
        if (dueNow || (running_ == 0 && busy_ == 0)) schedulerWake_.notify_one();
    } else {
        if (earliest && timekeeping_) timekeeperWake_.notify_one();
        if (dueNow || (earliest && !timekeeping_)) schedulerWake_.notify_one();
    }
    return key.seq;
}

bool Scheduler::eraseLocked(EventKey key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    queue_.erase(it->second);
    keys_.erase(it);
    return true;
}

EventKey Scheduler::scheduleAt(std::uint64_t time, std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(lock_);
    Entry e{Entry::Kind::Callback, std::move(fn)};
    return insertLocked(time, std::move(e));
}

bool Scheduler::cancel(EventKey key) {
    std::lock_guard<std::mutex> guard(lock_);
    return eraseLocked(key);
}

bool Scheduler::setTimer(Timer* timer, std::int64_t dueUnits, Dpc* dpc) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool was = timer->queued_;
    if (was) eraseLocked(timer->queueKey_);
    timer->signalState = 0;
    timer->dpc_ = dpc;
    const std::uint64_t deadline =
        quantizeLocked(nowLocked() + static_cast<std::uint64_t>(std::max<std::int64_t>(dueUnits, 0)));
    Entry e{Entry::Kind::Timer, {}};
    e.timer = timer;
    timer->queueKey_ = insertLocked(deadline, std::move(e));
    timer->queued_ = true;
    return was;
}

bool Scheduler::cancelTimer(Timer* timer) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!timer->queued_) return false;
    eraseLocked(timer->queueKey_);
    timer->queued_ = false;
    return true;
}

bool Scheduler::queueDpc(Dpc* dpc) {
    std::lock_guard<std::mutex> guard(lock_);
    return queueDpcLocked(dpc);
}

bool Scheduler::queueDpcLocked(Dpc* dpc) {
    if (dpc->queued) return false;
    Entry e{Entry::Kind::Dpc, {}};
    e.dpc = dpc;
    dpc->queueKey = insertLocked(nowLocked(), std::move(e));
    dpc->queued = true;
    return true;
}

bool Scheduler::cancelDpc(Dpc* dpc) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!dpc->queued) return false;
    eraseLocked(dpc->queueKey);
    dpc->queued = false;
    return true;
}

bool Scheduler::flushQueuedDpcs() {
    // Every queued DPC is due now or earlier, so a marker queued now comes after all of them;
    // it runs once it is first in the queue and no event queued before it is still running.
    DispatcherObject flushed{DispatcherKind::NotificationEvent, 0};
    Entry e{Entry::Kind::DpcFlush, {}};
    e.flushed = &flushed;
    EventKey marker = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        marker = insertLocked(nowLocked(), std::move(e));
    }
    DispatcherObject* object = &flushed;
    const NtStatus status = wait(1, &object, -1, false);
    // A failed wait (at DISPATCH_LEVEL, or ended by the machine) leaves the marker queued.
    std::lock_guard<std::mutex> guard(lock_);
    eraseLocked(marker);
    return status == STATUS_WAIT_0;
}

std::uint32_t Scheduler::setTimerResolution(std::uint32_t desired, bool set) {
    std::function<void(bool)> before;
    std::function<void(bool, std::uint32_t)> after;
    {
        std::lock_guard<std::mutex> guard(lock_);
        before = resolutionBefore_;
        after = resolutionAfter_;
    }
    // The watch runs without the lock: it may wait, and let other threads in meanwhile.
    if (before) before(set);
    std::uint32_t inForce = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (set) {
            resolutionRequests_.insert(std::max(desired, kMinimumTimerResolution));
        } else if (!resolutionRequests_.empty()) {
            auto it = resolutionRequests_.find(std::max(desired, kMinimumTimerResolution));
            resolutionRequests_.erase(it != resolutionRequests_.end() ? it : resolutionRequests_.begin());
        }
        inForce = timerResolutionLocked();
    }
    if (after) after(set, inForce);
    return inForce;
}

void Scheduler::watchTimerResolution(std::function<void(bool set)> before,
                                     std::function<void(bool set, std::uint32_t inForce)> after) {
    std::lock_guard<std::mutex> guard(lock_);
    resolutionBefore_ = std::move(before);
    resolutionAfter_ = std::move(after);
}

std::uint32_t Scheduler::timerResolution() const {
    std::lock_guard<std::mutex> guard(lock_);
    return timerResolutionLocked();
}

std::uint32_t Scheduler::timerResolutionLocked() const {
    if (resolutionRequests_.empty()) return kDefaultTimerResolution;
    return std::min(*resolutionRequests_.begin(), kDefaultTimerResolution);
}

}  // namespace quill::sim
