// Threads of user-mode programs on Windows and their priorities.
#include <new>

#include "platform/user/threads.h"
#include "platform/win32/system_handles.h"
#include "platform/win32/windows_api.h"

namespace quill::user {

using win32::FromSystem;
using win32::ToSystem;

namespace {

// Our routines use the compiler's default calling convention, the system's thread start
// routine its own (they differ on 32-bit Windows): a new thread starts here and calls ours.
struct ThreadStart {
    ThreadRoutine routine;
    void* parameter;
};

DWORD WINAPI RunThread(void* start) {
    const ThreadStart what = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    return what.routine(what.parameter);
}

}  // namespace

Handle CreateThread(ThreadRoutine routine, void* parameter, std::uint32_t* threadId) {
    if (routine == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* start = new (std::nothrow) ThreadStart{routine, parameter};
    if (start == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    DWORD id = 0;
    const HANDLE thread = ::CreateThread(nullptr, 0, &RunThread, start, 0, &id);
    if (thread == nullptr) {
        const DWORD error = ::GetLastError();
        delete start;
        ::SetLastError(error);
        return 0;
    }
    if (threadId != nullptr) *threadId = id;
    return FromSystem(thread);
}

Handle GetCurrentThread() { return FromSystem(::GetCurrentThread()); }

bool SetThreadPriority(Handle thread, int priority) { return ::SetThreadPriority(ToSystem(thread), priority) != FALSE; }

}  // namespace quill::user
