// Starting programs, message boxes and the system directory of user-mode programs on Windows.
#include "platform/user/shell.h"
#include "platform/win32/windows_api.h"

namespace quill::user {

std::uint32_t WinExec(const char* commandLine, std::uint32_t show) {
    if (commandLine == nullptr) return ERROR_FILE_NOT_FOUND;
    return ::WinExec(commandLine, show);
}

std::int32_t MessageBoxA(const char* text, const char* caption, std::uint32_t type) {
    return ::MessageBoxA(nullptr, text, caption, type);
}

std::uint32_t GetSystemDirectoryA(char* buffer, std::uint32_t size) {
    // Without a buffer the system answers only the size it needs.
    return ::GetSystemDirectoryA(buffer, buffer != nullptr ? size : 0);
}

}  // namespace quill::user
