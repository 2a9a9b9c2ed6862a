// The exports of an in-process server library, by which the system registers it, gets its
// class objects and learns whether it may be unloaded.
#pragma once

#include <cstdint>

#include "platform/com/unknown.h"
#include "platform/user/module.h"

namespace quill::com {

// Called with DLL_PROCESS_ATTACH when the library is loaded and DLL_PROCESS_DETACH when it
// is unloaded; false at attach fails the load.
using DllEntryPointFunction = std::int32_t(QUILL_COM_CALL*)(user::ModuleHandle instance, std::uint32_t reason,
                                                            void* reserved);
using DllGetClassObjectFunction = HRESULT(QUILL_COM_CALL*)(const Guid& clsid, const Guid& iid, void** object);
// S_OK when no object and no server lock remains, else S_FALSE.
using DllCanUnloadNowFunction = HRESULT(QUILL_COM_CALL*)();
using DllRegisterServerFunction = HRESULT(QUILL_COM_CALL*)();
using DllUnregisterServerFunction = HRESULT(QUILL_COM_CALL*)();

// The five exports of one server library, as its loader finds them by name.
struct ServerExports {
    DllEntryPointFunction entryPoint = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
    DllRegisterServerFunction registerServer = nullptr;
    DllUnregisterServerFunction unregisterServer = nullptr;
};

}  // namespace quill::com
