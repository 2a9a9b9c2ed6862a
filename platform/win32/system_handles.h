// Our handles and the system's. Our handles are 64-bit values; a 32-bit program's handles are
// widened with sign extension, as the system widens them, so that INVALID_HANDLE_VALUE and
// the pseudo-handles keep their meaning (kInvalidHandle, GetCurrentThread's ~1).
#pragma once

#include <cstdint>

#include "platform/user/handle.h"
#include "platform/user/registry.h"
#include "platform/win32/windows_api.h"

namespace quill::win32 {

inline user::Handle FromSystem(HANDLE handle) {
    return static_cast<user::Handle>(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(handle)));
}

inline HANDLE ToSystem(user::Handle handle) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

// Registry keys: our predefined keys are their 32-bit values (HKEY_LOCAL_MACHINE is
// 0x80000002); the system's are those values sign-extended to a pointer.
inline HKEY ToSystemKey(user::RegistryKey key) {
    if (key == user::HKEY_CLASSES_ROOT) return system::ClassesRoot();
    if (key == user::HKEY_LOCAL_MACHINE) return system::LocalMachine();
    return static_cast<HKEY>(ToSystem(key));
}

// The system answers an open of a predefined key with no subkey with the predefined key itself.
inline user::RegistryKey FromSystemKey(HKEY key) {
    if (key == system::ClassesRoot()) return user::HKEY_CLASSES_ROOT;
    if (key == system::LocalMachine()) return user::HKEY_LOCAL_MACHINE;
    return FromSystem(key);
}

}  // namespace quill::win32
