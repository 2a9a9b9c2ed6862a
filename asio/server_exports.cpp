// The library's exports, by which the system loads it, registers it, gets its class factory
// and learns whether it may unload it.
#include <cstdint>
#include <new>

#include "asio/class_factory.h"
#include "asio/com_object.h"
#include "asio/deliverables.h"
#include "asio/registration.h"
#include "platform/user/module.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

// Runs the load hooks of the factory table, with true on loading and false on unloading. An entry
// with a null hook, like the driver's, is passed over.
std::int32_t QUILL_COM_CALL DllEntryPoint(user::ModuleHandle instance, std::uint32_t reason,
                                          void* /*reserved*/) {
    if (reason == user::DLL_PROCESS_ATTACH || reason == user::DLL_PROCESS_DETACH) {
        const bool loading = reason == user::DLL_PROCESS_ATTACH;
        // Nothing here needs to hear of threads starting and ending.
        if (loading) user::DisableThreadLibraryCalls(instance);
        for (int i = 0; i < kFactoryTemplateCount; ++i)
            if (kFactoryTemplates[i].loadHook != nullptr)
                kFactoryTemplates[i].loadHook(loading, kFactoryTemplates[i].classId);
    }
    // The loader takes 0 on process attach as a failed load, so this must stay non-zero.
    return 1;
}

com::HRESULT QUILL_COM_CALL DllGetClassObject(const Guid& classId, const Guid& iid, void** object) {
    if (object == nullptr) return com::E_POINTER;
    // IClassFactory derives from IUnknown, so the one pointer handed out below fits either
    // request.
    if (!(iid == IID_IUnknown) && !(iid == com::IID_IClassFactory)) return com::E_NOINTERFACE;
    for (int i = 0; i < kFactoryTemplateCount; ++i) {
        if (!(*kFactoryTemplates[i].classId == classId)) continue;
        // The non-throwing form turns a failed allocation into a result code; no exception may
        // cross a COM call.
        auto* factory = new (std::nothrow) CClassFactory(&kFactoryTemplates[i]);
        if (factory == nullptr) {
            *object = nullptr;
            return com::E_OUTOFMEMORY;
        }
        *object = static_cast<com::IClassFactory*>(factory);
        // This reference belongs to the caller, who gives it back with Release.
        factory->AddRef();
        return com::S_OK;
    }
    *object = nullptr;
    return com::CLASS_E_CLASSNOTAVAILABLE;
}

com::HRESULT QUILL_COM_CALL DllCanUnloadNow() {
    // Either a server lock or a live object keeps the library loaded. Unloading while an object
    // exists would leave its method table pointing into unmapped memory.
    return CClassFactory::ServerLocks() > 0 || CBaseObject::LiveObjects() != 0 ? com::S_FALSE
                                                                               : com::S_OK;
}

com::HRESULT QUILL_COM_CALL DllRegisterServer() {
    return RegisterServer();
}

com::HRESULT QUILL_COM_CALL DllUnregisterServer() {
    return UnregisterServer();
}

// Offers the five functions as pointers, so they can be reached without the exported names, which
// exist only on Windows. The table is built on the first call and the reference stays valid
// afterwards.
const com::ServerExports& Exports() {
    static const com::ServerExports exports{&DllEntryPoint, &DllGetClassObject, &DllCanUnloadNow,
                                            &DllRegisterServer, &DllUnregisterServer};
    return exports;
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT

#if defined(_WIN32)
// The names the system's loader and COM look up (the module definition file lists them).
extern "C" {

// The system hands over the module handle as a pointer, while ModuleHandle is made from its
// integer value, hence the two casts.
std::int32_t QUILL_COM_CALL DllEntryPoint(void* instance, std::uint32_t reason, void* reserved) {
    return quill::asio::QUILL_ASIO_VARIANT::DllEntryPoint(
        static_cast<quill::user::ModuleHandle>(reinterpret_cast<std::uintptr_t>(instance)), reason,
        reserved);
}

// This and the three functions below pass their arguments on unchanged. The call must keep its
// full namespace, because the plain name would find the export itself and recurse without end.
quill::com::HRESULT QUILL_COM_CALL DllGetClassObject(const quill::Guid& classId,
                                                     const quill::Guid& iid, void** object) {
    return quill::asio::QUILL_ASIO_VARIANT::DllGetClassObject(classId, iid, object);
}

quill::com::HRESULT QUILL_COM_CALL DllCanUnloadNow() {
    return quill::asio::QUILL_ASIO_VARIANT::DllCanUnloadNow();
}

quill::com::HRESULT QUILL_COM_CALL DllRegisterServer() {
    return quill::asio::QUILL_ASIO_VARIANT::DllRegisterServer();
}

quill::com::HRESULT QUILL_COM_CALL DllUnregisterServer() {
    return quill::asio::QUILL_ASIO_VARIANT::DllUnregisterServer();
}

}  // extern "C"
#endif
