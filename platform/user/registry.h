// The registry as a user-mode program reaches it, with ANSI texts (and one query that reads
// texts as the registry keeps them, in UTF-16). Each call returns a Win32
// error code (ERROR_SUCCESS on success) and leaves LastError alone. A 32-bit program sees
// the system's 32-bit view: its keys below HKLM\SOFTWARE lie in WOW6432Node.
#pragma once

#include <cstdint>

#include "platform/user/handle.h"

namespace quill::user {

using RegistryKey = std::uint64_t;  // an open key, or one of the roots
inline constexpr RegistryKey HKEY_CLASSES_ROOT = 0x80000000;
inline constexpr RegistryKey HKEY_LOCAL_MACHINE = 0x80000002;

// Access rights of an open key.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// Value types.
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

// What RegCreateKeyExA did.
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Opens key\subKey (subKey empty or null: key itself again). A missing key gives
// ERROR_FILE_NOT_FOUND.
std::uint32_t RegOpenKeyExA(RegistryKey key, const char* subKey, std::uint32_t access, RegistryKey* result);
// Opens key\subKey, creating it and missing keys above it (non-volatile); creating needs
// KEY_CREATE_SUB_KEY on key. *disposition (if given) tells which happened.
std::uint32_t RegCreateKeyExA(RegistryKey key, const char* subKey, std::uint32_t access, RegistryKey* result,
                             std::uint32_t* disposition);
std::uint32_t RegCloseKey(RegistryKey key);
// Deletes key\subKey, which must have no subkeys (else ERROR_ACCESS_DENIED).
std::uint32_t RegDeleteKeyA(RegistryKey key, const char* subKey);
// The name of the index-th subkey (in name order): *nameChars holds the buffer's capacity in
// characters and gets the name's length without terminator. ERROR_MORE_DATA if it does not
// fit, ERROR_NO_MORE_ITEMS past the last one. Needs KEY_ENUMERATE_SUB_KEYS.
std::uint32_t RegEnumKeyExA(RegistryKey key, std::uint32_t index, char* name, std::uint32_t* nameChars);

// name empty or null: the key's default value. REG_SZ data is ANSI text; a terminator counted
// in bytes is stored with it. Needs KEY_SET_VALUE.
std::uint32_t RegSetValueExA(RegistryKey key, const char* name, std::uint32_t type, const void* data,
                            std::uint32_t bytes);
// *type (if given) gets the type. *bytes holds data's capacity and gets the value's size;
// null data asks for the size only, data too small gives ERROR_MORE_DATA. Texts come back as
// ANSI. A missing value gives ERROR_FILE_NOT_FOUND. Needs KEY_QUERY_VALUE.
std::uint32_t RegQueryValueExA(RegistryKey key, const char* name, std::uint32_t* type, void* data,
                              std::uint32_t* bytes);
// The same with the name in UTF-16, and texts as the registry keeps them: UTF-16 (little-endian),
// sizes in bytes of those, a terminator counted when it was stored.
std::uint32_t RegQueryValueExW(RegistryKey key, const char16_t* name, std::uint32_t* type, void* data,
                              std::uint32_t* bytes);

}  // namespace quill::user
