// System threads: created with a routine, waitable until they end.
#pragma once

#include <cstdint>

#include "platform/kernel/dispatcher.h"

namespace quill::kernel {

// The object of a thread; signalled once the thread has ended. The platform backend owns
// the storage: release it with ReleaseThread after the last use.
struct ThreadObject : DispatcherObject {};

using ThreadRoutine = void (*)(void* context);

// Starts a system thread that runs routine(context) and ends when it returns. The
// name shows in the simulated machine's reports.
[[nodiscard]] NtStatus CreateSystemThread(ThreadRoutine routine, void* context, const char* name,
                                          ThreadObject** thread);

// Drops the caller's reference to a thread object.
void ReleaseThread(ThreadObject* thread);

// Sets the calling thread's scheduling priority (0 to 31); returns the previous one.
std::int32_t SetCurrentThreadPriority(std::int32_t priority);

}  // namespace quill::kernel
