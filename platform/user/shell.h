// Starting programs, message boxes and the system directory. Failures leave a Win32 error
// code for LastError() unless said otherwise.
#pragma once

#include <cstdint>

#include "platform/user/handle.h"

namespace quill::user {

inline constexpr std::uint32_t SW_SHOW = 5;
inline constexpr std::uint32_t MB_OK = 0;
inline constexpr std::int32_t IDOK = 1;

// Starts the program the command line names. Above 31 on success, else an error code.
std::uint32_t WinExec(const char* commandLine, std::uint32_t show);
// A modal message box without owner window; a null caption shows the system's default one
// ("Error"). Returns the button pressed, 0 on failure.
std::int32_t MessageBoxA(const char* text, const char* caption, std::uint32_t type);
// Copies the system directory (no trailing backslash) with its terminator into buffer and
// returns its length without terminator; if it does not fit, copies nothing and returns the
// size it needs, terminator included.
std::uint32_t GetSystemDirectoryA(char* buffer, std::uint32_t size);

}  // namespace quill::user
