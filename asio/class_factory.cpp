#include "asio/class_factory.h"

#include "asio/com_object.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

namespace {

std::int32_t serverLocks = 0;

}  // namespace

CClassFactory::CClassFactory(const FactoryTemplate* classTemplate) : template_(classTemplate) {}

com::HRESULT QUILL_COM_CALL CClassFactory::QueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return com::E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == com::IID_IClassFactory)) return com::E_NOINTERFACE;
    *object = static_cast<com::IClassFactory*>(this);
    AddRef();
    return com::S_OK;
}

std::uint32_t QUILL_COM_CALL CClassFactory::AddRef() {
    return static_cast<std::uint32_t>(++references_);
}

std::uint32_t QUILL_COM_CALL CClassFactory::Release() {
    if (--references_ == 0) {
        delete this;
        return 0;
    }
    return static_cast<std::uint32_t>(references_);
}

com::HRESULT QUILL_COM_CALL CClassFactory::CreateInstance(com::IUnknown* outer, const Guid& iid,
                                                          void** object) {
    if (object == nullptr) return com::E_POINTER;
    // Whatever fails leaves the caller no pointer to misuse.
    *object = nullptr;
    // An aggregating object can only hold the inner object's non-delegating unknown.
    if (outer != nullptr && !(iid == IID_IUnknown)) return com::E_NOINTERFACE;
    com::HRESULT result = com::S_OK;
    CUnknown* created = template_->create(outer, &result);
    if (created == nullptr) return com::E_OUTOFMEMORY;
    // The reference held across the query makes a refused query, or a failed construction,
    // destroy the object the way its last release always does.
    created->NonDelegatingAddRef();
    if (com::Succeeded(result)) result = created->NonDelegatingQueryInterface(iid, object);
    created->NonDelegatingRelease();
    return result;
}

com::HRESULT QUILL_COM_CALL CClassFactory::LockServer(std::int32_t lock) {
    serverLocks += lock != 0 ? 1 : -1;
    return com::S_OK;
}

std::int32_t CClassFactory::ServerLocks() {
    return serverLocks;
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
