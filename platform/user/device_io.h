// What a user-mode program needs to talk to a driver: open a device by its path, send it
// device-control requests, close it (CloseHandle). Failures leave a Win32 error code for
// LastError().
#pragma once

#include <cstdint>

#include "platform/user/handle.h"

namespace quill::user {

// Opens "\\.\Name" for reading and writing; kInvalidHandle on failure.
Handle OpenDevice(const char16_t* path);

inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;

// Opens a device by its ANSI path ("\\.\Name") as the system's CreateFileA does, with no
// sharing, security attributes or template: access GENERIC_READ | GENERIC_WRITE and
// disposition OPEN_EXISTING; flags 0 or FILE_FLAG_OVERLAPPED (requests on the handle are still
// sent synchronously by DeviceControl). kInvalidHandle on failure.
Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t disposition, std::uint32_t flags);
// A synchronous device-control request; false on failure (see LastError).
bool DeviceControl(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                   void* output, std::uint32_t outputLength, std::uint32_t* returned);

}  // namespace quill::user
