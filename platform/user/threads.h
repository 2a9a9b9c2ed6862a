// Threads of a user-mode program and their priorities. Failures leave a Win32 error code
// for LastError().
#pragma once

#include <cstdint>

#include "platform/user/handle.h"

namespace quill::user {

using ThreadRoutine = std::uint32_t (*)(void* parameter);

// Relative priorities within the program's (normal) priority class.
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Starts routine(parameter) on a new thread with the default stack; the handle is signalled
// once the routine has returned. *threadId (if given) gets the thread's identifier. 0 on
// failure.
Handle CreateThread(ThreadRoutine routine, void* parameter, std::uint32_t* threadId);
// A pseudo-handle that names the calling thread; it needs no closing.
Handle GetCurrentThread();
// One of the THREAD_PRIORITY_ values above.
bool SetThreadPriority(Handle thread, int priority);

}  // namespace quill::user
