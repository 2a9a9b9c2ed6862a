// What a user-mode program needs to talk to a driver: open a device by its path, send it
// device-control requests, close it. Failures leave a Win32 error code for LastError().
#pragma once

#include <cstdint>

namespace quill::user {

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
inline constexpr std::uint32_t ERROR_BUSY = 170;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;

// Opens "\\.\Name" for reading and writing; kInvalidHandle on failure.
Handle OpenDevice(const char16_t* path);
// A synchronous device-control request; false on failure (see LastError).
bool DeviceControl(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                   void* output, std::uint32_t outputLength, std::uint32_t* returned);
bool CloseHandle(Handle handle);
// The calling thread's last error.
std::uint32_t LastError();

}  // namespace quill::user
