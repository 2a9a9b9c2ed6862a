// What a dialog program asks of the system around it: named mutexes for a single instance,
// the top-level windows of all programs, whether a file exists, and the shell's "open" verb.
// Texts are UTF-8. Failures leave a Win32 error code for LastError().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user/handle.h"

namespace quill::user {

inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_NOT_OWNER = 288;

// Opens the mutex of that name with full access; 0 (ERROR_FILE_NOT_FOUND) when none exists.
// A mutex exists while any process holds a handle to it.
Handle OpenMutexA(std::string_view name);
// Creates the named mutex, owned by the calling thread when initialOwner; when it exists
// already, opens it and leaves ERROR_ALREADY_EXISTS (else ERROR_SUCCESS). 0 on failure.
// CloseHandle closes the handle. Waiting on a mutex handle is not offered.
Handle CreateMutexA(bool initialOwner, std::string_view name);
// Gives up the calling thread's ownership; ERROR_NOT_OWNER when it does not own the mutex.
bool ReleaseMutex(Handle mutex);

using WindowHandle = std::uint64_t;  // 0 is no window
inline constexpr std::uint32_t SW_RESTORE = 9;

// The top-level windows from the topmost down.
std::vector<WindowHandle> TopLevelWindows();
// The window's text, cut to maxChars characters; empty for no such window.
std::string WindowText(WindowHandle window, std::size_t maxChars);
bool ShowWindow(WindowHandle window, std::uint32_t show);
bool BringWindowToTop(WindowHandle window);
bool SetForegroundWindow(WindowHandle window);

// Whether the path names an existing file (not a directory).
bool FileExists(std::string_view path);
// The shell's "open" verb on the path, no parameters or directory, shown normally; above 31
// on success, else an error code.
std::uint32_t ShellOpen(std::string_view path);

}  // namespace quill::user
