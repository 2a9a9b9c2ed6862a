// The scheduler's reports: names of objects, what a waiting thread waits for, what a
// processor runs, and the deadlock that breaks the machine.
//
// Contract: lock_ guards objectNames_, deadlocks_ and broken_; a deadlock report wakes every
// blocked thread with STATUS_POSSIBLE_DEADLOCK, and every wait fails from then on.
#include <cstdio>
#include <sstream>

#include "platform/kernel/status.h"
#include "platform/sim/scheduler.h"

namespace quill::sim {

using namespace kernel;

namespace {
const char* KindName(DispatcherKind kind) {
    switch (kind) {
        case DispatcherKind::NotificationEvent: return "notification event";
        case DispatcherKind::SynchronizationEvent: return "synchronization event";
        case DispatcherKind::Timer: return "timer";
        case DispatcherKind::Thread: return "thread";
    }
    return "object";
}
}  // namespace

void Scheduler::nameObject(const void* object, std::string name) {
    std::lock_guard<std::mutex> guard(lock_);
    objectNames_[object] = std::move(name);
}

std::string Scheduler::describeWaitLocked(const ThreadRecord* t) const {
    std::ostringstream out;
    out << "thread '" << t->name << "' ";
    if (t->waitObjects.empty()) {
        out << "sleeps";
    } else {
        out << "waits for ";
        for (std::size_t i = 0; i < t->waitObjects.size(); ++i) {
            const DispatcherObject* o = t->waitObjects[i];
            if (i != 0) out << " or ";
            auto named = objectNames_.find(o);
            if (named != objectNames_.end()) {
                out << named->second;
                continue;
            }
            const ThreadRecord* owner = nullptr;
            for (auto& r : threads_)
                if (&r->object == o || &r->unwound == o) owner = r.get();
            if (owner != nullptr)
                out << "the end of thread '" << owner->name << "'";
            else
                out << KindName(o->kind) << " @" << static_cast<const void*>(o);
        }
    }
    out << (t->timeoutKey != 0 ? " with a time-out" : " without time-out");
    return out.str();
}

void Scheduler::reportDeadlockLocked() {
    std::ostringstream out;
    out << "deadlock at " << static_cast<double>(nowLocked()) / 10'000.0
        << " ms: every thread waits and nothing is scheduled";
    for (const ThreadRecord* t : blocked_)
        if (t->participant) out << "\n  " << describeWaitLocked(t);
    for (std::size_t i = 0; i < processors_.size(); ++i)
        out << "\n  " << describeProcessorLocked(i);
    deadlocks_.push_back(out.str());
    ++stats_.deadlocks;
    std::fprintf(stderr, "quill sim: %s\n", deadlocks_.back().c_str());
    // The machine is broken from here on: every wait fails at once instead of hanging.
    broken_ = true;
    while (!blocked_.empty()) wakeLocked(blocked_.front(), STATUS_POSSIBLE_DEADLOCK);
}

std::string Scheduler::describeProcessorLocked(std::size_t index) const {
    const Processor& p = *processors_[index];
    if (!p.busy) return p.record.name + " is idle";
    std::ostringstream out;
    out << p.record.name << " runs ";
    if (p.kind == Entry::Kind::Dpc) {
        auto named = objectNames_.find(p.dpc);
        if (named != objectNames_.end())
            out << named->second;
        else
            out << "DPC @" << static_cast<const void*>(p.dpc);
    } else {
        out << "an event queued for " << static_cast<double>(p.running.time) / 10'000.0 << " ms";
    }
    return out.str();
}

std::vector<std::string> Scheduler::deadlockReports() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deadlocks_;
}

}  // namespace quill::sim
