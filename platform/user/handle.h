// Handles of a user-mode program's objects (devices, events, threads) and the Win32 error
// codes its calls leave for LastError().
#pragma once

#include <cstdint>

namespace quill::user {

// A 32-bit program's handles fit in the low 32 bits (INVALID_HANDLE_VALUE sign-extends).
using Handle = std::uint64_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};

// Win32 error codes the calls report.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_NOT_LOCKED = 158;
inline constexpr std::uint32_t ERROR_BUSY = 170;
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr std::uint32_t ERROR_DLL_INIT_FAILED = 1114;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;

// Closes a device, event or thread handle.
bool CloseHandle(Handle handle);
// The calling thread's last error.
std::uint32_t LastError();

}  // namespace quill::user
