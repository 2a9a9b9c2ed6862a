// Spin locks (never wait, raise to DISPATCH_LEVEL) and a mutex built on an event.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"

namespace quill::kernel {

class SpinLock {
public:
    void Initialize();
    // Raises to DISPATCH_LEVEL and takes the lock; returns the level to restore.
    [[nodiscard]] Irql Acquire();
    void Release(Irql previous);
    // For code already at DISPATCH_LEVEL.
    void AcquireAtDpcLevel();
    void ReleaseFromDpcLevel();

private:
    std::atomic<std::uint32_t> word_{0};
};

class SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock& lock) : lock_(lock), previous_(lock.Acquire()) {}
    ~SpinLockGuard() { lock_.Release(previous_); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& lock_;
    Irql previous_;
};

// A mutex made of a synchronization event that starts signalled: Acquire waits, Release
// signals. Only for PASSIVE_LEVEL code; not recursive.
class Mutex {
public:
    void Initialize() { event_.Initialize(Event::Type::Synchronization, true); }
    // A wait without a timeout: it ends with the mutex held.
    void Acquire() { WaitForSingleObject(&event_); }
    void Release() { event_.Set(); }

private:
    Event event_;
};

// Holds a mutex for a scope.
class MutexHold {
public:
    explicit MutexHold(Mutex& m) : mutex_(m) { mutex_.Acquire(); }
    ~MutexHold() { mutex_.Release(); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace quill::kernel
