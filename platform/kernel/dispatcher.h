// Objects a thread can wait for (events, timers, threads) and the waits themselves.
#pragma once

#include <cstdint>

#include "platform/kernel/status.h"

namespace quill::kernel {

enum class DispatcherKind : std::uint8_t {
    NotificationEvent,     // stays signalled until reset; releases every waiter
    SynchronizationEvent,  // releases one waiter and resets itself
    Timer,                 // signalled when it expires, until set again
    Thread,                // signalled when the thread has ended
};

// Common head of every waitable object. The state belongs to the platform backend:
// read it only through the object's own operations.
struct DispatcherObject {
    DispatcherKind kind = DispatcherKind::NotificationEvent;
    std::int32_t signalState = 0;
};

// A relative time-out for waits; infinite by default.
struct Timeout {
    std::int64_t units = -1;  // 100-ns units; negative means infinite

    static constexpr Timeout Infinite() { return Timeout{-1}; }
    static constexpr Timeout Zero() { return Timeout{0}; }
    static constexpr Timeout Units(std::int64_t units100ns) { return Timeout{units100ns}; }
    static constexpr Timeout Milliseconds(std::int64_t ms) { return Timeout{ms * 10'000}; }
    constexpr bool IsInfinite() const { return units < 0; }
};

inline constexpr std::uint32_t kMaximumWaitObjects = 64;

// Waits until the object is signalled. Returns STATUS_WAIT_0 or STATUS_TIMEOUT; a wait
// that can never end in the simulated machine returns STATUS_POSSIBLE_DEADLOCK.
[[nodiscard]] NtStatus WaitForSingleObject(DispatcherObject* object, Timeout timeout);

// Without a timeout the wait ends with the object signalled (STATUS_WAIT_0). It fails only
// where the machine already reports a fault (a wait at DISPATCH_LEVEL, or one that can never
// end), so callers may drop its status.
inline NtStatus WaitForSingleObject(DispatcherObject* object) {
    return WaitForSingleObject(object, Timeout::Infinite());
}

// Waits until any of the objects is signalled. Returns STATUS_WAIT_0 + the index of the
// object that ended the wait (the lowest signalled index), or STATUS_TIMEOUT.
[[nodiscard]] NtStatus WaitForAnyObject(std::uint32_t count, DispatcherObject* const* objects,
                                        Timeout timeout = Timeout::Infinite());

class Event : public DispatcherObject {
public:
    enum class Type : std::uint8_t { Notification, Synchronization };

    void Initialize(Type type, bool signalled);
    // Signals the event; returns whether it was signalled before.
    bool Set();
    // Clears the event; returns whether it was signalled before.
    bool Reset();
    bool IsSignalled() const;
};

}  // namespace quill::kernel
