// The COM base of the driver object: a count of the module's live objects (the library stays
// loaded while it is not 0) and the non-delegating unknown that aggregation needs. An object
// created inside an outer object forwards its IUnknown to the outer one and lets the outer one
// hold its non-delegating unknown; a stand-alone object is its own owner.
#pragma once

#include <atomic>
#include <cstdint>

#include "asio/build_variant.h"
#include "platform/com/unknown.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

// Every instance counts as one live object of the module while it exists.
class CBaseObject {
  public:
    CBaseObject();
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static std::int32_t LiveObjects();
};

// IUnknown's table under other names, so that an object can expose both its own unknown and
// the one it forwards to its owner.
class INonDelegatingUnknown {
  public:
    virtual com::HRESULT QUILL_COM_CALL NonDelegatingQueryInterface(const Guid& iid,
                                                                    void** object) = 0;
    virtual std::uint32_t QUILL_COM_CALL NonDelegatingAddRef() = 0;
    virtual std::uint32_t QUILL_COM_CALL NonDelegatingRelease() = 0;

  protected:
    ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
  public:
    // name is for the reader of the code only; outer is the aggregating object or null.
    CUnknown(const char* name, com::IUnknown* outer);

    // Answers IUnknown with the non-delegating unknown; refuses the rest. Derived classes
    // answer their own interfaces first.
    com::HRESULT QUILL_COM_CALL NonDelegatingQueryInterface(const Guid& iid,
                                                            void** object) override;
    std::uint32_t QUILL_COM_CALL NonDelegatingAddRef() override;
    // The last release destroys the object.
    std::uint32_t QUILL_COM_CALL NonDelegatingRelease() override;
    virtual ~CUnknown() = default;

    // Where IUnknown calls go: the outer object, or this object's own non-delegating unknown.
    com::IUnknown* GetOwner() const { return owner_; }

  private:
    com::IUnknown* const owner_;
    std::atomic<std::int32_t> references_{0};
};

}  // namespace quill::asio::QUILL_ASIO_VARIANT
