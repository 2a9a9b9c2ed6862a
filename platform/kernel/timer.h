// Deferred procedure calls and one-shot timers that queue one when they expire.
#pragma once

#include <cstdint>

#include "platform/kernel/dispatcher.h"

namespace quill::kernel {

struct Dpc;
using DeferredRoutine = void (*)(Dpc* dpc, void* context);

// A deferred callback; runs at DISPATCH_LEVEL, one at a time.
struct Dpc {
    DeferredRoutine routine = nullptr;
    void* context = nullptr;
    // Owned by the platform backend.
    bool queued = false;
    std::uint64_t queueKey = 0;

    void Initialize(DeferredRoutine r, void* c) {
        routine = r;
        context = c;
        queued = false;
    }
    // Queues the call for as soon as possible; false if it was already queued.
    bool Queue();
    // Removes a queued call; false if it was not queued.
    bool Cancel();
};

// Returns once every DPC queued before the call has run and any running one has finished.
// PASSIVE_LEVEL only.
void FlushQueuedDpcs();

// A one-shot notification timer. Setting it again replaces the pending expiry; the DPC, if
// any, is queued when it expires. Expiries follow the system timer's resolution.
class Timer : public DispatcherObject {
public:
    void Initialize();
    // Expires dueUnits (100 ns) from now. Returns whether the timer was already set.
    bool Set(std::int64_t dueUnits, Dpc* dpc = nullptr);
    // Returns whether the timer was set (and so is now cancelled).
    bool Cancel();
    bool IsSet() const { return queued_; }

    // Owned by the platform backend.
    Dpc* dpc_ = nullptr;
    bool queued_ = false;
    std::uint64_t queueKey_ = 0;
};

}  // namespace quill::kernel
