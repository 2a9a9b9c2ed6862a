// Events and waits of a user-mode program. Waits with a time-out end on a tick of the system
// timer, as the system's own do. Failures leave a Win32 error code for LastError().
#pragma once

#include <cstdint>

#include "platform/user/handle.h"

namespace quill::user {

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t MAXIMUM_WAIT_OBJECTS = 64;

// What a wait returns: WAIT_OBJECT_0 + the index of the object that ended it, a time-out,
// or a failure (a bad handle, or a thread that cannot wait any more).
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// An unnamed event: manual-reset stays signalled until reset, auto-reset releases one waiter
// and resets itself. 0 on failure.
Handle CreateEventA(bool manualReset, bool initialState);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Waits for an event or a thread (signalled once it has ended).
std::uint32_t WaitForSingleObject(Handle object, std::uint32_t timeoutMs);
// Waits until any of 1 to MAXIMUM_WAIT_OBJECTS objects is signalled; the lowest index wins.
std::uint32_t WaitForAnyObject(std::uint32_t count, const Handle* objects, std::uint32_t timeoutMs);

}  // namespace quill::user
