// COM activation of in-process classes on Windows: the system's COM library, which the
// calling thread must have initialised.
#include <cstring>

#include "platform/com/activation.h"
#include "platform/win32/windows_api.h"

namespace quill::com {

namespace {

GUID ToSystem(const Guid& guid) {
    static_assert(sizeof(Guid) == sizeof(GUID));
    GUID system;
    std::memcpy(&system, &guid, sizeof system);
    return system;
}

}  // namespace

HRESULT CoCreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t context, const Guid& iid,
                         void** object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    const GUID classId = ToSystem(clsid);
    const GUID interfaceId = ToSystem(iid);
    // Our IUnknown has the system's table layout and calling convention.
    return ::CoCreateInstance(classId, reinterpret_cast<::IUnknown*>(outer), context, interfaceId, object);
}

void CoFreeUnusedLibraries() { ::CoFreeUnusedLibraries(); }

}  // namespace quill::com
