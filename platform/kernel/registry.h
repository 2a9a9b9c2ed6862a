// The registry as kernel code reaches it: keys by absolute path or below an open key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/status.h"

namespace quill::kernel {

struct RegistryKey;  // an open key; owned by the platform backend

// path is absolute ("\Registry\Machine\...") when parent is null, else relative to it.
[[nodiscard]] NtStatus RegistryOpenKey(RegistryKey* parent, const char16_t* path, RegistryKey** key);
// Opens the key, creating it (and missing keys above it) if needed; *created, when given,
// tells whether it was new.
[[nodiscard]] NtStatus RegistryCreateKey(RegistryKey* parent, const char16_t* path, RegistryKey** key,
                                         bool* created = nullptr);
void RegistryCloseKey(RegistryKey* key);
// The software ("driver") key of a plug-and-play device, given its physical device object.
[[nodiscard]] NtStatus RegistryOpenDeviceKey(DeviceObject* physicalDevice, RegistryKey** key);

// A value that does not exist gives STATUS_OBJECT_NAME_NOT_FOUND, one of another type
// STATUS_OBJECT_TYPE_MISMATCH. An empty or null name is the key's default value.
[[nodiscard]] NtStatus RegistryQueryDword(RegistryKey* key, const char16_t* name, std::uint32_t* value);
// Copies the text with its terminator into buffer (capacity in characters) and stores its
// length without terminator in *length. A buffer too small gives STATUS_BUFFER_TOO_SMALL
// with the needed length (without terminator) in *length and nothing copied.
[[nodiscard]] NtStatus RegistryQueryString(RegistryKey* key, const char16_t* name, char16_t* buffer,
                                           std::size_t capacity, std::size_t* length);

[[nodiscard]] NtStatus RegistrySetDword(RegistryKey* key, const char16_t* name, std::uint32_t value);
[[nodiscard]] NtStatus RegistrySetString(RegistryKey* key, const char16_t* name, const char16_t* text);

}  // namespace quill::kernel
