// Events, waits, the millisecond clock and sleeping of user-mode programs in the simulated
// machine, for the calling thread's process. Waits are platform waits: virtual time passes
// while every thread waits.
#include <array>
#include <memory>

#include "platform/kernel/time.h"
#include "platform/sim/machine.h"
#include "platform/sim/user_error.h"
#include "platform/user/events.h"
#include "platform/user/time.h"

namespace quill::user {

using namespace kernel;

namespace {

sim::Machine& M() { return sim::Machine::Current(); }

std::int64_t TimeoutUnits(std::uint32_t ms) {
    return ms == INFINITE ? -1 : static_cast<std::int64_t>(ms) * kUnitsPerMillisecond;
}

}  // namespace

Handle CreateEventA(bool manualReset, bool initialState) {
    const Handle event = M().currentProcess().createEvent(manualReset, initialState);
    if (event == 0) sim::SetUserError(ERROR_ACCESS_DENIED);  // the process is being killed
    return event;
}

bool SetEvent(Handle event) {
    if (M().currentProcess().setEvent(event)) return true;
    sim::SetUserError(ERROR_INVALID_HANDLE);
    return false;
}

bool ResetEvent(Handle event) {
    if (M().currentProcess().resetEvent(event)) return true;
    sim::SetUserError(ERROR_INVALID_HANDLE);
    return false;
}

std::uint32_t WaitForSingleObject(Handle object, std::uint32_t timeoutMs) {
    return WaitForAnyObject(1, &object, timeoutMs);
}

std::uint32_t WaitForAnyObject(std::uint32_t count, const Handle* objects, std::uint32_t timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
        sim::SetUserError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    sim::Machine& m = M();
    sim::Process& process = m.currentProcess();
    // Held for the wait, so that a handle closed meanwhile does not free its object.
    std::array<std::shared_ptr<sim::UserObject>, MAXIMUM_WAIT_OBJECTS> held;
    std::array<DispatcherObject*, MAXIMUM_WAIT_OBJECTS> waited{};
    for (std::uint32_t i = 0; i < count; ++i) {
        held[i] = process.lookup(objects[i]);
        if (!held[i]) {
            sim::SetUserError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (held[i]->type == ObjectType::Event)
            waited[i] = &static_cast<sim::UserEvent*>(held[i].get())->event;
        else
            waited[i] = &static_cast<sim::UserThread*>(held[i].get())->record->object;
    }
    const NtStatus status = m.scheduler().wait(count, waited.data(), TimeoutUnits(timeoutMs), true);
    if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NtStatus>(count))
        return WAIT_OBJECT_0 + static_cast<std::uint32_t>(status - STATUS_WAIT_0);
    if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    // A broken machine or a killed process: the wait cannot end normally.
    sim::SetUserError(sim::UserErrorFromStatus(status));
    return WAIT_FAILED;
}

std::uint32_t timeGetTime() { return static_cast<std::uint32_t>(M().now() / kUnitsPerMillisecond); }

void Sleep(std::uint32_t ms) { (void)M().scheduler().wait(0, nullptr, TimeoutUnits(ms), true); }

}  // namespace quill::user
