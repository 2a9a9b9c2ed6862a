// The classes this server creates and the class factory a host gets for one of them.
#pragma once

#include <cstdint>

#include "asio/build_variant.h"
#include "platform/com/unknown.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

class CUnknown;

// One creatable class.
struct FactoryTemplate {
    const char16_t* name;
    const Guid* classId;
    // Makes an object inside outer (or stand-alone for null) and returns its non-delegating
    // unknown, null when it cannot be allocated. A failure reported in *result (preset to
    // S_OK) makes the factory destroy the object again.
    CUnknown* (*create)(com::IUnknown* outer, com::HRESULT* result);
    // Told of the library's loading (true) and unloading (false); may be null.
    void (*loadHook)(bool loading, const Guid* classId);
};

// The classes of this server.
extern const FactoryTemplate kFactoryTemplates[];
extern const int kFactoryTemplateCount;

// Reference count and server lock count are plain: the class is registered for the
// apartment threading model.
class CClassFactory : public com::IClassFactory {
  public:
    explicit CClassFactory(const FactoryTemplate* classTemplate);
    virtual ~CClassFactory() = default;
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    com::HRESULT QUILL_COM_CALL QueryInterface(const Guid& iid, void** object) override;
    std::uint32_t QUILL_COM_CALL AddRef() override;
    std::uint32_t QUILL_COM_CALL Release() override;
    com::HRESULT QUILL_COM_CALL CreateInstance(com::IUnknown* outer, const Guid& iid,
                                               void** object) override;
    com::HRESULT QUILL_COM_CALL LockServer(std::int32_t lock) override;

    // Locks taken by LockServer and not yet undone, over all factories of the module.
    static std::int32_t ServerLocks();

  private:
    const FactoryTemplate* const template_;
    std::int32_t references_ = 0;
};

}  // namespace quill::asio::QUILL_ASIO_VARIANT
