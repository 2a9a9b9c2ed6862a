// Dispatcher objects and the waits on them: signalling releases waiters in the order they
// began to wait; a wait that cannot be satisfied at once blocks its thread (and, when it
// was the last participant running, lets virtual time move on).
//
// Contract: lock_ guards every dispatcher object's state, each thread's current wait and
// blocked_; a blocked thread sleeps on its own condition variable under it.
#include <algorithm>

#include "platform/kernel/status.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/scheduler_internal.h"

namespace quill::sim {

using namespace kernel;
using namespace scheduling;

bool Scheduler::consumeIfSignalledLocked(DispatcherObject* object) {
    if (object->signalState <= 0) return false;
    if (object->kind == DispatcherKind::SynchronizationEvent) object->signalState = 0;
    return true;
}

bool Scheduler::trySatisfyLocked(ThreadRecord* t) {
    for (std::size_t i = 0; i < t->waitObjects.size(); ++i) {
        if (consumeIfSignalledLocked(t->waitObjects[i])) {
            wakeLocked(t, STATUS_WAIT_0 + static_cast<NtStatus>(i));
            return true;
        }
    }
    return false;
}

void Scheduler::wakeLocked(ThreadRecord* t, NtStatus result) {
    t->woken = true;
    t->waitResult = result;
    t->waitObjects.clear();
    blocked_.erase(std::find(blocked_.begin(), blocked_.end(), t));
    if (t->timeoutKey != 0) {
        eraseLocked(t->timeoutKey);
        t->timeoutKey = 0;
    }
    if (t->participant) ++running_;
    if (realtime_) t->wokenAt = nowLocked();
    t->wake.notify_one();
}

void Scheduler::signalLocked(DispatcherObject* object) {
    // Waiters are released in the order they began to wait.
    for (std::size_t i = 0; i < blocked_.size() && object->signalState > 0;) {
        ThreadRecord* t = blocked_[i];
        const bool waitsHere =
            std::find(t->waitObjects.begin(), t->waitObjects.end(), object) != t->waitObjects.end();
        if (waitsHere && trySatisfyLocked(t)) continue;  // t left blocked_; same index
        ++i;
    }
}

NtStatus Scheduler::wait(std::uint32_t count, DispatcherObject* const* objects,
                         std::int64_t timeout, bool quantize) {
    ThreadRecord* t = current();
    if (tlsIrql >= DISPATCH_LEVEL && timeout != 0) {
        if (faultSink_) faultSink_("thread '" + t->name + "' waits at DISPATCH_LEVEL");
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_lock<std::mutex> lock(lock_);
    ++stats_.waits;
    if (broken_) return STATUS_POSSIBLE_DEADLOCK;
    if (t->terminated && t->kernelCalls == 0) return STATUS_THREAD_IS_TERMINATING;
    for (std::uint32_t i = 0; i < count; ++i)
        if (consumeIfSignalledLocked(objects[i])) return STATUS_WAIT_0 + static_cast<NtStatus>(i);
    if (timeout == 0) return STATUS_TIMEOUT;

    t->waitObjects.assign(objects, objects + count);
    t->woken = false;
    t->state = ThreadRecord::State::Blocked;
    blocked_.push_back(t);
    if (timeout > 0) {
        std::uint64_t deadline = nowLocked() + static_cast<std::uint64_t>(timeout);
        if (quantize) deadline = quantizeLocked(deadline);
        Entry e{Entry::Kind::WaitTimeout, {}};
        e.thread = t;
        t->timeoutKey = insertLocked(deadline, std::move(e));
    }
    if (t->participant && --running_ == 0) schedulerWake_.notify_one();
    t->wake.wait(lock, [t] { return t->woken; });
    if (realtime_) realtime_->threadWakes.record(nowLocked() - t->wokenAt);
    t->state = ThreadRecord::State::Running;
    return t->waitResult;
}

bool Scheduler::setEvent(DispatcherObject* object) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool was = object->signalState > 0;
    object->signalState = 1;
    signalLocked(object);
    return was;
}

bool Scheduler::resetEvent(DispatcherObject* object) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool was = object->signalState > 0;
    object->signalState = 0;
    return was;
}

bool Scheduler::readState(const DispatcherObject* object) {
    std::lock_guard<std::mutex> guard(lock_);
    return object->signalState > 0;
}

bool Scheduler::sleepFor(std::uint64_t units) {
    if (units == 0) return true;
    return wait(0, nullptr, static_cast<std::int64_t>(units), false) == STATUS_TIMEOUT;
}

}  // namespace quill::sim
