// Events, waits, the millisecond clock and sleeping of user-mode programs on Windows.
#include <array>

#include "platform/user/events.h"
#include "platform/user/time.h"
#include "platform/win32/system_handles.h"
#include "platform/win32/windows_api.h"

namespace quill::user {

using win32::FromSystem;
using win32::ToSystem;

// The event has no name. With manualReset it stays signalled until ResetEvent; otherwise a
// satisfied wait resets it.
Handle CreateEventA(bool manualReset, bool initialState) {
    return FromSystem(::CreateEventA(nullptr, manualReset, initialState, nullptr));
}

bool SetEvent(Handle event) { return ::SetEvent(ToSystem(event)) != FALSE; }

bool ResetEvent(Handle event) { return ::ResetEvent(ToSystem(event)) != FALSE; }

std::uint32_t WaitForSingleObject(Handle object, std::uint32_t timeoutMs) {
    return ::WaitForSingleObject(ToSystem(object), timeoutMs);
}

std::uint32_t WaitForAnyObject(std::uint32_t count, const Handle* objects, std::uint32_t timeoutMs) {
    // The upper bound also keeps the copy below inside its fixed array.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> handles{};
    // The system takes an array of its own HANDLE type, so each handle is converted first.
    for (std::uint32_t i = 0; i < count; ++i) handles[i] = ToSystem(objects[i]);
    // FALSE waits for any one object; the answer is WAIT_OBJECT_0 plus its index, the lowest if
    // several are signalled: with objects 1 and 2 ready, WAIT_OBJECT_0 + 1.
    return ::WaitForMultipleObjects(count, handles.data(), FALSE, timeoutMs);
}

// Wraps to 0 after about 49.7 days, so compare times by unsigned subtraction.
std::uint32_t timeGetTime() { return ::timeGetTime(); }

void Sleep(std::uint32_t ms) { ::Sleep(ms); }

}  // namespace quill::user
