#include "asio/com_object.h"

#include <algorithm>

namespace quill::asio::QUILL_ASIO_VARIANT {

namespace {

std::atomic<std::int32_t> liveObjects{0};

}  // namespace

CBaseObject::CBaseObject() {
    liveObjects.fetch_add(1);
}

CBaseObject::~CBaseObject() {
    liveObjects.fetch_sub(1);
}

std::int32_t CBaseObject::LiveObjects() {
    return liveObjects.load();
}

// INonDelegatingUnknown has IUnknown's table, so its pointer serves callers as an IUnknown.
CUnknown::CUnknown(const char* /*name*/, com::IUnknown* outer)
    : owner_(outer != nullptr
                 ? outer
                 : reinterpret_cast<com::IUnknown*>(static_cast<INonDelegatingUnknown*>(this))) {}

com::HRESULT QUILL_COM_CALL CUnknown::NonDelegatingQueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return com::E_POINTER;
    if (iid == IID_IUnknown) {
        *object = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
}

std::uint32_t QUILL_COM_CALL CUnknown::NonDelegatingAddRef() {
    const std::int32_t count = references_.fetch_add(1) + 1;
    return static_cast<std::uint32_t>(std::max(count, 1));
}

std::uint32_t QUILL_COM_CALL CUnknown::NonDelegatingRelease() {
    const std::int32_t count = references_.fetch_sub(1) - 1;
    if (count == 0) {
        // Releases made while the object is being destroyed must not reach zero again.
        references_.store(1);
        delete this;
        return 0;
    }
    return static_cast<std::uint32_t>(std::max(count, 1));
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
