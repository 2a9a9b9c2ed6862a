// What a user-mode program needs to talk to a driver: open a device by its path, send it
// device-control requests, close it (CloseHandle). Failures leave a Win32 error code for
// LastError().
#pragma once

#include <cstdint>

#include "platform/user/handle.h"

namespace quill::user {

// Opens "\\.\Name" for reading and writing; kInvalidHandle on failure.
Handle OpenDevice(const char16_t* path);
// A synchronous device-control request; false on failure (see LastError).
bool DeviceControl(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                   void* output, std::uint32_t outputLength, std::uint32_t* returned);

}  // namespace quill::user
