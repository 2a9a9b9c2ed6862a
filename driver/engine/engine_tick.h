// EngineTick: a 0.8 ms one-shot timer re-armed from its own DPC while active; each tick
// hands the time since the previous one to the device core's tick routine.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/timer.h"

namespace quill::driver {

struct DeviceContext;

inline constexpr std::int64_t kTickDueUnits = 8'000;  // 0.8 ms

struct EngineTick {
    kernel::Timer timer;
    kernel::Dpc dpc;
    std::int64_t dueUnits = kTickDueUnits;
    std::atomic<bool> active{false};
    DeviceContext* owner = nullptr;
};

void InitializeEngineTick(EngineTick& tick, DeviceContext* owner);
void StartTick(EngineTick& tick);
// Clears the active flag, cancels the timer and waits for a tick that already fired; once
// it returns the tick routine no longer runs and the timer is not set. PASSIVE_LEVEL only.
void StopTick(EngineTick& tick);

}  // namespace quill::driver
