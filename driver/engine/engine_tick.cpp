#include "driver/engine/engine_tick.h"

#include "driver/core/device_context.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/time.h"

namespace quill::driver {

using namespace kernel;

namespace {

void OnTick(Dpc*, void* context) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    auto* tick = static_cast<EngineTick*>(context);
    DeviceContext* owner = tick->owner;
    const std::uint64_t now = InterruptTime();
    if (owner->tick != nullptr) owner->tick(owner, now - owner->previousTickTime);
    owner->previousTickTime = now;
    if (tick->active) tick->timer.Set(tick->dueUnits, &tick->dpc);
}

}  // namespace

void InitializeEngineTick(EngineTick& tick, DeviceContext* owner) {
    tick.timer.Initialize();
    tick.dpc.Initialize(&OnTick, &tick);
    tick.owner = owner;
    tick.active = false;
}

void StartTick(EngineTick& tick) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (tick.active.exchange(true)) return;
    tick.owner->previousTickTime = InterruptTime();
    tick.timer.Set(tick.dueUnits, &tick.dpc);
}

void StopTick(EngineTick& tick) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    tick.active = false;
    tick.timer.Cancel();
    // A tick that already fired may still be queued or running, and one that read the flag
    // before it was cleared re-arms the timer: wait for it, cancel that expiry, and wait for
    // the tick it may already have queued. Ticks that start from here on no longer re-arm.
    FlushQueuedDpcs();
    tick.timer.Cancel();
    FlushQueuedDpcs();
}

}  // namespace quill::driver
