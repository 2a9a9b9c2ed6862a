// Devices of user-mode programs on Windows: opening a control device, device-control
// requests, closing handles, and the calling thread's last error.
#include "platform/user/device_io.h"
#include "platform/user/handle.h"
#include "platform/win32/system_handles.h"
#include "platform/win32/windows_api.h"

namespace quill::user {

using win32::FromSystem;
using win32::ToSystem;

Handle OpenDevice(const char16_t* path) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return kInvalidHandle;
    }
    static_assert(sizeof(char16_t) == sizeof(wchar_t));
    return FromSystem(::CreateFileW(reinterpret_cast<const wchar_t*>(path), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
}

Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t disposition, std::uint32_t flags) {
    // Devices are all this opens: other access, dispositions and flags are not offered.
    if (path == nullptr || access != (GENERIC_READ | GENERIC_WRITE) || disposition != OPEN_EXISTING ||
        (flags & ~FILE_FLAG_OVERLAPPED) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return kInvalidHandle;
    }
    return FromSystem(::CreateFileA(path, access, 0, nullptr, disposition, flags, nullptr));
}

bool DeviceControl(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                   std::uint32_t outputLength, std::uint32_t* returned) {
    // A handle opened for overlapped I/O needs an OVERLAPPED record, and one opened without
    // ignores it: waiting for its event keeps the request synchronous for both kinds.
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return false;
    const HANDLE handle = ToSystem(device);
    DWORD bytes = 0;
    BOOL done = ::DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output, outputLength, &bytes,
                                  &overlapped);
    if (!done && ::GetLastError() == ERROR_IO_PENDING) done = ::GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(overlapped.hEvent);
    if (returned != nullptr) *returned = bytes;
    ::SetLastError(error);
    return done != FALSE;
}

bool CloseHandle(Handle handle) { return ::CloseHandle(ToSystem(handle)) != FALSE; }

std::uint32_t LastError() { return ::GetLastError(); }

}  // namespace quill::user
