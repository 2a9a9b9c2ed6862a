// Named mutexes, top-level windows, file existence and the shell's "open" verb on Win32.
// Names and paths are UTF-8 and go to the wide calls; failures leave the system's error code.
#include "platform/user/ui_shell.h"

#include <algorithm>
#include <cstdint>

#include "platform/win32/system_handles.h"
#include "platform/win32/ui/text.h"
#include "platform/win32/ui/windows_api.h"

namespace quill::user {

namespace {

using win32::FromSystem;
using win32::ToSystem;

WindowHandle FromWindow(HWND window) { return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window)); }
HWND ToWindow(WindowHandle window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }

BOOL CALLBACK CollectWindow(HWND window, LPARAM found) {
    reinterpret_cast<std::vector<WindowHandle>*>(found)->push_back(FromWindow(window));
    return TRUE;
}

}  // namespace

Handle OpenMutexA(std::string_view name) {
    return FromSystem(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, win32::Widen(name).c_str()));
}

Handle CreateMutexA(bool initialOwner, std::string_view name) {
    HANDLE mutex = CreateMutexW(nullptr, initialOwner ? TRUE : FALSE, win32::Widen(name).c_str());
    if (mutex == nullptr) return 0;
    // The system says ERROR_ALREADY_EXISTS for an existing mutex and leaves no promise otherwise.
    if (GetLastError() != ERROR_ALREADY_EXISTS) SetLastError(ERROR_SUCCESS);
    return FromSystem(mutex);
}

bool ReleaseMutex(Handle mutex) { return ::ReleaseMutex(ToSystem(mutex)) != FALSE; }

std::vector<WindowHandle> TopLevelWindows() {
    // The system enumerates them in z-order, topmost first.
    std::vector<WindowHandle> windows;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::string WindowText(WindowHandle window, std::size_t maxChars) {
    HWND hwnd = ToWindow(window);
    if (hwnd == nullptr || !IsWindow(hwnd) || maxChars == 0) return {};
    // For another program's window this reads the caption the system keeps, without asking it.
    std::wstring text(std::min<std::size_t>(maxChars, 0x7FFF) + 1, L'\0');
    const int copied = GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return win32::Narrow(text);
}

bool ShowWindow(WindowHandle window, std::uint32_t show) {
    HWND hwnd = ToWindow(window);
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The return value is the earlier visibility, not success.
    ::ShowWindow(hwnd, static_cast<int>(show));
    return true;
}

bool BringWindowToTop(WindowHandle window) { return ::BringWindowToTop(ToWindow(window)) != FALSE; }

bool SetForegroundWindow(WindowHandle window) { return ::SetForegroundWindow(ToWindow(window)) != FALSE; }

bool FileExists(std::string_view path) {
    if (path.empty()) return false;
    // The attributes of exactly this path: wildcards in it match nothing.
    const DWORD attributes = GetFileAttributesW(win32::Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::uint32_t ShellOpen(std::string_view path) {
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
    // The shell may hand the verb to extensions that need COM on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", win32::Widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(result));
}

}  // namespace quill::user
