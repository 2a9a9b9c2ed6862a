#include "platform/sim/scheduler.h"

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/kernel/status.h"
#include "platform/sim/irql_state.h"

namespace quill::sim {

using namespace kernel;

namespace {
thread_local ThreadRecord* tlsThread = nullptr;
thread_local Irql tlsIrql = PASSIVE_LEVEL;
// Set on a processor's host thread while it runs no routine: it picks next itself.
thread_local bool tlsProcessorBetweenEvents = false;

// The system timer's default period and the finest one it offers, 100-ns units.
constexpr std::uint32_t kDefaultTimerResolution = 156'250;
constexpr std::uint32_t kMinimumTimerResolution = 5'000;
constexpr std::uint32_t kMaximumProcessors = 64;
// Realtime mode: how long before an event's due time a processor stops sleeping and spins.
constexpr std::uint64_t kRealtimeSpinUnits = 1'500;  // 150 µs

const char* KindName(DispatcherKind kind) {
    switch (kind) {
        case DispatcherKind::NotificationEvent: return "notification event";
        case DispatcherKind::SynchronizationEvent: return "synchronization event";
        case DispatcherKind::Timer: return "timer";
        case DispatcherKind::Thread: return "thread";
    }
    return "object";
}

// Realtime mode: host threads of processors run above those of simulated threads, as
// DISPATCH_LEVEL runs above PASSIVE_LEVEL.
constexpr int kProcessorPriority = 20;
constexpr int kThreadPriority = 10;

// Asks the host for real-time scheduling of the calling thread: a spinning or woken thread
// is then not preempted by the host's ordinary work. False where the host refuses it.
// The adopted thread (a tool's or a test's own) gets its scheduling back when the machine ends.
struct SavedScheduling {
    bool saved = false;
#ifdef __linux__
    int policy = SCHED_OTHER;
    sched_param param{};
    int timerSlack = 0;
#endif
};
thread_local SavedScheduling tlsSavedScheduling;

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
}  // namespace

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

void Scheduler::enterRealtimeScheduling(int priority) {
    if (mode_ != TimeMode::Realtime || EnterRealtimeScheduling(priority)) return;
    std::lock_guard<std::mutex> guard(lock_);
    realtimePriorityRefused_ = true;
}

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
    std::lock_guard<std::mutex> guard(lock_);
    if (set) {
        resolutionRequests_.insert(std::max(desired, kMinimumTimerResolution));
    } else if (!resolutionRequests_.empty()) {
        auto it = resolutionRequests_.find(std::max(desired, kMinimumTimerResolution));
        resolutionRequests_.erase(it != resolutionRequests_.end() ? it : resolutionRequests_.begin());
    }
    return timerResolutionLocked();
}

std::uint32_t Scheduler::timerResolution() const {
    std::lock_guard<std::mutex> guard(lock_);
    return timerResolutionLocked();
}

std::uint32_t Scheduler::timerResolutionLocked() const {
    if (resolutionRequests_.empty()) return kDefaultTimerResolution;
    return std::min(*resolutionRequests_.begin(), kDefaultTimerResolution);
}

bool Scheduler::sleepFor(std::uint64_t units) {
    if (units == 0) return true;
    return wait(0, nullptr, static_cast<std::int64_t>(units), false) == STATUS_TIMEOUT;
}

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

std::vector<std::string> Scheduler::deadlockReports() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deadlocks_;
}

bool Scheduler::broken() const {
    std::lock_guard<std::mutex> guard(lock_);
    return broken_;
}

SchedulerStats Scheduler::stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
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
