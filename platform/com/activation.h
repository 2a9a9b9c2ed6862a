// Creating objects of registered in-process classes. The class's key
// HKCR\CLSID\{clsid}\InprocServer32 names the library; the system loads it into the program,
// asks its class object for a factory and creates the object through it.
#pragma once

#include <cstdint>

#include "platform/com/unknown.h"

namespace quill::com {

inline constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;

// REGDB_E_CLASSNOTREG when the class or its in-process server is not registered (or the
// context lacks CLSCTX_INPROC_SERVER), HresultFromWin32(ERROR_MOD_NOT_FOUND) when the library
// is missing, CO_E_ERRORINDLL when it exports no class object; otherwise what the library's
// class object and factory answer. *object is null on failure.
HRESULT CoCreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t context, const Guid& iid,
                         void** object);
// Unloads the libraries of the calling program that answer DllCanUnloadNow with S_OK.
void CoFreeUnusedLibraries();

}  // namespace quill::com
