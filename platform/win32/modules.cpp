// What a library the system loaded may ask about itself on Windows.
#include <cstdint>

#include "platform/user/module.h"
#include "platform/win32/windows_api.h"

namespace quill::user {

bool DisableThreadLibraryCalls(ModuleHandle module) {
    return ::DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(module))) != FALSE;
}

}  // namespace quill::user
