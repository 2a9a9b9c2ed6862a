// The control device through which user-mode programs reach one interface:
// "\Device\Quilldrv00N" with the link "\DosDevices\Quilldrv00N", N = 1 to 4.
#pragma once

#include "driver/core/device_context.h"
#include "platform/kernel/status.h"

namespace quill::driver {

// Creates the first free of the four control devices for the context; fails when all four
// names are taken. Sets context.instance to its number - 1.
[[nodiscard]] kernel::NtStatus CreateControlDevice(DeviceContext& context);
// The symbolic link of a high-speed device's control device.
[[nodiscard]] kernel::NtStatus CreateControlLink(DeviceContext& context);
// Deletes the link (if made) and the control device (if any).
void DeleteControlDevice(DeviceContext& context);

// Writes "<prefix><base><NNN>" into out (kNameChars characters with the terminator).
void FormatControlName(char16_t* out, const char16_t* prefix, std::uint32_t number);

}  // namespace quill::driver
