// Threads of user-mode programs in the simulated machine and their priorities. A thread
// belongs to the process that created it; its priority is recorded on the scheduler's thread
// record as the system's absolute priority (normal priority class, base 8).
#include <atomic>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/user_error.h"
#include "platform/user/threads.h"

namespace quill::user {

namespace {

// GetCurrentThread's pseudo-handle, as the system defines it.
constexpr Handle kCurrentThread = ~Handle{1};

std::atomic<std::uint32_t> gNextThreadId{0x104};

// The absolute priority of a relative one in the normal class; 0 for an invalid value.
std::int32_t AbsolutePriority(int relative) {
    switch (relative) {
        case THREAD_PRIORITY_IDLE: return 1;
        case THREAD_PRIORITY_TIME_CRITICAL: return 15;
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST: return 8 + relative;
        default: return 0;
    }
}

}  // namespace

Handle CreateThread(ThreadRoutine routine, void* parameter, std::uint32_t* threadId) {
    if (routine == nullptr) {
        sim::SetUserError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    sim::Process& process = sim::Machine::Current().currentProcess();
    const std::uint32_t id = gNextThreadId.fetch_add(4);
    const Handle thread = process.startThread(process.name() + " thread " + std::to_string(id),
                                              [routine, parameter] { (void)routine(parameter); });
    if (thread == 0) {
        sim::SetUserError(ERROR_ACCESS_DENIED);  // the process is being killed
        return 0;
    }
    if (threadId != nullptr) *threadId = id;
    return thread;
}

Handle GetCurrentThread() { return kCurrentThread; }

bool SetThreadPriority(Handle thread, int priority) {
    const std::int32_t absolute = AbsolutePriority(priority);
    if (absolute == 0) {
        sim::SetUserError(ERROR_INVALID_PARAMETER);
        return false;
    }
    sim::Machine& m = sim::Machine::Current();
    if (thread == kCurrentThread) {
        m.scheduler().current()->priority = absolute;
        return true;
    }
    const std::shared_ptr<sim::UserObject> object = m.currentProcess().lookup(thread);
    if (!object || object->type != kernel::ObjectType::Thread) {
        sim::SetUserError(ERROR_INVALID_HANDLE);
        return false;
    }
    static_cast<sim::UserThread*>(object.get())->record->priority = absolute;
    return true;
}

}  // namespace quill::user
