#include "platform/win32/ui/this_module.h"

namespace quill::win32 {

HMODULE ThisModule() {
    // The module that holds this very function, whether a program or a library loaded by one.
    static const HMODULE module = [] {
        HMODULE found = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ThisModule), &found);
        return found != nullptr ? found : GetModuleHandleW(nullptr);
    }();
    return module;
}

}  // namespace quill::win32
