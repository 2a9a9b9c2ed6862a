// COM activation of in-process classes in the simulated machine, for the calling thread's
// process.
#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "platform/sim/user_registry_view.h"
#include "platform/sim/user_state.h"
#include "platform/user/handle.h"

namespace quill::com {

// Looks up the class's server in the registry, loads that module into the calling process, and has
// its class factory create the object.
HRESULT CoCreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t context, const Guid& iid,
                         void** object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    sim::Machine& m = sim::Machine::Current();
    sim::Process& process = m.currentProcess();
    char text[kGuidTextLength + 1];
    FormatGuid(clsid, text);
    sim::ComActivation record{process.name(), text, {}, {}, S_OK};
    // Later returns go through here, so failed activations are recorded too, with the server and
    // threading model known by then.
    auto finish = [&](HRESULT result) {
        record.result = result;
        m.modules().recordActivation(record);
        return result;
    };
    // Only in-process servers exist on this machine.
    if ((context & CLSCTX_INPROC_SERVER) == 0) return finish(REGDB_E_CLASSNOTREG);

    // The path depends on the process's bitness, so 32-bit and 64-bit programs can find different
    // servers.
    const std::u16string key = sim::UserRegistryPath(
        process.is32Bit(), u"SOFTWARE\\Classes\\CLSID\\" + sim::ToUtf16(text) + u"\\InprocServer32");
    std::u16string server, model;
    if (!m.registry().getString(key, u"", &server) || server.empty()) return finish(REGDB_E_CLASSNOTREG);
    // A missing threading model is no error; it is only noted in the record.
    if (m.registry().getString(key, u"ThreadingModel", &model)) record.threadingModel = sim::ToUtf8(model);
    record.server = sim::ToUtf8(server);

    sim::ModuleFile file;
    const std::uint32_t error = process.user().modules().load(m.modules(), process.is32Bit(), record.server, true, &file);
    // The loader reports a Win32 error, which callers of this function expect as an HRESULT.
    if (error != user::ERROR_SUCCESS) return finish(HresultFromWin32(error));
    if (file.getClassObject == nullptr) return finish(CO_E_ERRORINDLL);
    void* factoryObject = nullptr;
    HRESULT result = file.getClassObject(clsid, IID_IClassFactory, &factoryObject);
    if (Failed(result)) return finish(result);
    if (factoryObject == nullptr) return finish(E_NOINTERFACE);
    auto* factory = static_cast<IClassFactory*>(factoryObject);
    result = factory->CreateInstance(outer, iid, object);
    // The factory is released whether or not creation succeeded, as it was needed only for this
    // one call.
    factory->Release();
    // Clears anything a failed CreateInstance may have left in the caller's pointer.
    if (Failed(result)) *object = nullptr;
    return finish(result);
}

void CoFreeUnusedLibraries() { sim::Machine::Current().currentProcess().user().modules().freeUnused(); }

}  // namespace quill::com
