// Realtime pacing: the host's real-time scheduling of processors and threads, the one idle
// processor that sleeps and then spins until the next due time, and the record of how far
// behind the wall clock the machine ran.
//
// Contract: lock_ guards realtime_, lateMilliseconds_, the timekeeper's state and
// realtimePriorityRefused_; the spin before a due time runs without it and ends early when
// anything is queued (insertions_). The host scheduling calls act on the calling thread only.
#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#endif

#include <algorithm>

#include "platform/sim/scheduler.h"
#include "platform/sim/scheduler_internal.h"

namespace quill::sim {

namespace scheduling {
namespace {
// The adopted thread's host scheduling from before the machine took it over.
struct SavedScheduling {
    bool saved = false;
#ifdef __linux__
    int policy = SCHED_OTHER;
    sched_param param{};
    int timerSlack = 0;
#endif
};
thread_local SavedScheduling tlsSavedScheduling;
}  // namespace

void SaveScheduling() {
#ifdef __linux__
    SavedScheduling& s = tlsSavedScheduling;
    s.saved = pthread_getschedparam(pthread_self(), &s.policy, &s.param) == 0;
    s.timerSlack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
#endif
}

void RestoreScheduling() {
#ifdef __linux__
    SavedScheduling& s = tlsSavedScheduling;
    if (!s.saved) return;
    pthread_setschedparam(pthread_self(), s.policy, &s.param);
    if (s.timerSlack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(s.timerSlack), 0UL, 0UL, 0UL);
    s.saved = false;
#endif
}

bool EnterRealtimeScheduling(int priority) {
#ifdef __linux__
    // The default 50 µs of timer slack would make every sleep that much late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
#else
    (void)priority;
    return false;
#endif
}
}  // namespace scheduling

using namespace scheduling;

void Scheduler::enterRealtimeScheduling(int priority) {
    if (mode_ != TimeMode::Realtime || EnterRealtimeScheduling(priority)) return;
    std::lock_guard<std::mutex> guard(lock_);
    realtimePriorityRefused_ = true;
}

void Scheduler::waitForWorkLocked(std::unique_lock<std::mutex>& lock) {
    if (mode_ != TimeMode::Realtime || queue_.empty()) {
        schedulerWake_.wait(lock);
        return;
    }
    const std::uint64_t due = queue_.begin()->first.time;
    const std::uint64_t current = nowLocked();
    if (due <= current) {
        // It came due since the pick looked: pick again (one that waits for a busy processor
        // is picked by that processor).
        if (!eligibleLocked(queue_.begin())) schedulerWake_.wait(lock);
        return;
    }
    if (timekeeping_) {
        // One processor keeps time; the others wait for it to hand work on.
        if (due < timekeeperDue_) timekeeperWake_.notify_one();
        schedulerWake_.wait(lock);
        return;
    }
    timekeeping_ = true;
    timekeeperDue_ = due;
    // Sleep until shortly before the due time, then spin the rest: a sleeping thread wakes
    // tens of microseconds late, a spinning one does not.
    bool woken = false;
    if (due - current > kRealtimeSpinUnits) {
        const auto sleep = std::chrono::nanoseconds((due - current - kRealtimeSpinUnits) * 100);
        woken = timekeeperWake_.wait_for(lock, sleep) == std::cv_status::no_timeout;
    }
    if (!woken) {
        const std::uint64_t insertions = insertions_.load(std::memory_order_relaxed);
        lock.unlock();
        std::uint64_t now = wallNow();
        while (now < due && insertions_.load(std::memory_order_relaxed) == insertions) now = wallNow();
        lock.lock();
        if (now >= due) realtime_->oversleeps.record(now - due);
    }
    timekeeping_ = false;
    // While this processor runs what came due, another keeps time for what follows.
    if (!strict_) schedulerWake_.notify_one();
}

void Scheduler::recordDispatchLatenessLocked(std::uint64_t due) {
    const std::uint64_t now = nowLocked();
    const std::uint64_t late = now > due ? now - due : 0;
    realtime_->events.record(late);
    noteLateLocked(now, late);
}

void Scheduler::noteLateLocked(std::uint64_t now, std::uint64_t late) {
    const std::uint64_t millisecond = now / 10'000;
    LateMillisecond& slot = lateMilliseconds_[millisecond % lateMilliseconds_.size()];
    if (slot.millisecond != millisecond) slot = {millisecond, 0};
    slot.most = std::max(slot.most, late);
}

std::uint64_t Scheduler::latenessSince(std::uint64_t time) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!realtime_) return 0;
    const std::uint64_t last = nowLocked() / 10'000;
    const std::uint64_t kept = lateMilliseconds_.size() - 1;
    const std::uint64_t first = std::max(time / 10'000, last > kept ? last - kept : 0);
    std::uint64_t most = 0;
    for (std::uint64_t ms = first; ms <= last; ++ms) {
        const LateMillisecond& slot = lateMilliseconds_[ms % lateMilliseconds_.size()];
        if (slot.millisecond == ms) most = std::max(most, slot.most);
    }
    return most;
}

RealtimeLateness Scheduler::realtimeLateness() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!realtime_) return {};
    const auto summary = [](const LatencyHistogram& h) {
        return LatenessSummary{h.count(), h.percentile(0.5), h.percentile(0.999), h.max()};
    };
    return {summary(realtime_->events), summary(realtime_->oversleeps), summary(realtime_->threadWakes),
            summary(realtime_->lockWaits), !realtimePriorityRefused_};
}

}  // namespace quill::sim
