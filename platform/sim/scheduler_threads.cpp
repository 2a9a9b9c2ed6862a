// The scheduler's thread records and the host threads that carry them: adopting the
// creating thread, starting participants, joining and killing them, and their summaries.
//
// Contract: lock_ guards threads_, hostThreads_ and the participant counts; a host thread is
// joined only outside it (a body's last step takes it just before the host thread returns).
// A record lives as long as the scheduler.
#include <algorithm>
#include <sstream>

#include "platform/kernel/status.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/scheduler_internal.h"

namespace quill::sim {

using namespace kernel;
using namespace scheduling;

ThreadRecord* Scheduler::current() {
    if (tlsThread != nullptr) return tlsThread;
    // A thread the machine did not start: it may wait, but never holds up virtual time.
    std::lock_guard<std::mutex> guard(lock_);
    auto record = std::make_unique<ThreadRecord>();
    std::ostringstream name;
    name << "host thread " << std::this_thread::get_id();
    record->name = name.str();
    record->object.kind = DispatcherKind::Thread;
    tlsThread = record.get();
    threads_.push_back(std::move(record));
    return tlsThread;
}

ThreadRecord* Scheduler::adoptCurrentThread(const std::string& name, Process* process) {
    // Every participant runs at the same real-time priority: a machine that falls behind the
    // wall clock keeps its processors busy, and a thread left at normal priority would starve.
    if (mode_ == TimeMode::Realtime) {
        SaveScheduling();
        enterRealtimeScheduling(kThreadPriority);
    }
    std::lock_guard<std::mutex> guard(lock_);
    auto record = std::make_unique<ThreadRecord>();
    record->name = name;
    record->participant = true;
    record->process = process;
    record->object.kind = DispatcherKind::Thread;
    record->unwound.kind = DispatcherKind::Thread;
    tlsThread = record.get();
    threads_.push_back(std::move(record));
    ++participants_;
    ++running_;
    return tlsThread;
}

void Scheduler::releaseCurrentThread() {
    RestoreScheduling();
    std::lock_guard<std::mutex> guard(lock_);
    ThreadRecord* t = tlsThread;
    if (t == nullptr || t->state == ThreadRecord::State::Ended) return;
    t->state = ThreadRecord::State::Ended;
    if (t->participant) {
        --participants_;
        --running_;
    }
    signalEndLocked(t);
    tlsThread = nullptr;
    schedulerWake_.notify_all();
}

void Scheduler::signalEndLocked(ThreadRecord* t) {
    t->object.signalState = 1;
    signalLocked(&t->object);
    t->unwound.signalState = 1;
    signalLocked(&t->unwound);
}

void Scheduler::joinEndedHostThreads() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto first = std::stable_partition(hostThreads_.begin(), hostThreads_.end(), [](const auto& h) {
            return h.first->state != ThreadRecord::State::Ended;
        });
        for (auto it = first; it != hostThreads_.end(); ++it) ended.push_back(std::move(it->second));
        hostThreads_.erase(first, hostThreads_.end());
    }
    // Outside the lock: a body's last step takes it, just before its host thread returns.
    for (std::thread& h : ended) h.join();
}

ThreadRecord* Scheduler::startThread(const std::string& name, Process* process,
                                     std::function<void()> body) {
    joinEndedHostThreads();
    std::lock_guard<std::mutex> guard(lock_);
    auto owned = std::make_unique<ThreadRecord>();
    ThreadRecord* t = owned.get();
    t->name = name;
    t->participant = true;
    t->process = process;
    t->object.kind = DispatcherKind::Thread;
    t->unwound.kind = DispatcherKind::Thread;
    threads_.push_back(std::move(owned));
    ++participants_;
    ++running_;  // counts as running from now on, so time cannot pass before it starts
    hostThreads_.emplace_back(t, [this, t, body = std::move(body)] {
        tlsThread = t;
        enterRealtimeScheduling(kThreadPriority);
        body();
        std::lock_guard<std::mutex> endGuard(lock_);
        t->state = ThreadRecord::State::Ended;
        --participants_;
        --running_;
        signalEndLocked(t);
        schedulerWake_.notify_all();
    });
    return t;
}

bool Scheduler::join(ThreadRecord* thread) {
    // Not the thread object: a killed thread's is signalled before its body has returned.
    DispatcherObject* object = &thread->unwound;
    return wait(1, &object, -1, false) == STATUS_WAIT_0;
}

bool Scheduler::terminateThreads(const Process* process) {
    std::vector<ThreadRecord*> unwinding;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& owned : threads_) {
            ThreadRecord* t = owned.get();
            if (t->process != process || !t->participant || t->state == ThreadRecord::State::Ended)
                continue;
            t->terminated = true;
            // The thread counts as ended now, as the system signals a killed thread at once.
            t->object.signalState = 1;
            signalLocked(&t->object);
            if (t->state == ThreadRecord::State::Blocked && !t->woken && t->kernelCalls == 0)
                wakeLocked(t, STATUS_THREAD_IS_TERMINATING);
            if (t != tlsThread) unwinding.push_back(t);
        }
    }
    for (ThreadRecord* t : unwinding)
        if (!join(t)) return false;
    return true;
}

ThreadRecord* Scheduler::threadOf(const DispatcherObject* object) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& t : threads_)
        if (&t->object == object) return t.get();
    return nullptr;
}

std::vector<std::string> Scheduler::threadSummaries() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (auto& t : threads_) {
        if (!t->participant) continue;
        const char* state = t->state == ThreadRecord::State::Running   ? "running"
                            : t->state == ThreadRecord::State::Blocked ? "waiting"
                                                                       : "ended";
        out.push_back(t->name + " (" + state + ")");
    }
    return out;
}

}  // namespace quill::sim
