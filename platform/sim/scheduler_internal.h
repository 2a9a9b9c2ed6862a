// What the scheduler's own files share and nobody else sees: the calling host thread's
// place in the machine, the limits of the system timer, and the host's scheduling of the
// threads that carry processors and simulated threads.
//
// Contract: the thread-local state belongs to the host thread it lives on and needs no lock;
// everything else here is constant.
#pragma once

#include <cstdint>

#include "platform/kernel/irql.h"
#include "platform/sim/scheduler.h"

namespace quill::sim::scheduling {

// The simulated thread the calling host thread carries (nullptr until it has one).
extern thread_local constinit ThreadRecord* tlsThread;
extern thread_local constinit kernel::Irql tlsIrql;
// Set on a processor's host thread while it runs no routine: it picks next itself.
extern thread_local constinit bool tlsProcessorBetweenEvents;

// The system timer's default period and the finest one it offers, 100-ns units.
inline constexpr std::uint32_t kDefaultTimerResolution = 156'250;
inline constexpr std::uint32_t kMinimumTimerResolution = 5'000;
inline constexpr std::uint32_t kMaximumProcessors = 64;
// Realtime mode: how long before an event's due time a processor stops sleeping and spins.
inline constexpr std::uint64_t kRealtimeSpinUnits = 1'500;  // 150 µs

// Realtime mode: host threads of processors run above those of simulated threads, as
// DISPATCH_LEVEL runs above PASSIVE_LEVEL.
inline constexpr int kProcessorPriority = 20;
inline constexpr int kThreadPriority = 10;

// The adopted thread (a tool's or a test's own) gets its host scheduling back when the
// machine ends: SaveScheduling remembers it, RestoreScheduling puts it back.
void SaveScheduling();
void RestoreScheduling();
// Asks the host for real-time scheduling of the calling thread: a spinning or woken thread
// is then not preempted by the host's ordinary work. False where the host refuses it.
bool EnterRealtimeScheduling(int priority);

}  // namespace quill::sim::scheduling
