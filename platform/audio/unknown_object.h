// The reference counting every port-class object shares. The three IUnknown operations go
// to the controlling unknown when the object is aggregated, else to the object itself; the
// non-delegating count frees the object from pool when it reaches zero. A derived class
// answers NonDelegatingQueryInterface and befriends this base for its destructor.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/audio/miniport.h"
#include "platform/audio/unknown.h"
#include "platform/kernel/pool.h"

namespace quill::audio {

template <class Derived, class... Interfaces>
class UnknownObject : public Interfaces..., public INonDelegatingUnknown {
public:
    [[nodiscard]] kernel::NtStatus QueryInterface(const Guid& iid, void** object) final {
        return outer_ != nullptr ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
    }
    std::uint32_t AddRef() final { return outer_ != nullptr ? outer_->AddRef() : NonDelegatingAddRef(); }
    std::uint32_t Release() final { return outer_ != nullptr ? outer_->Release() : NonDelegatingRelease(); }

    std::uint32_t NonDelegatingAddRef() final { return references_.fetch_add(1) + 1; }
    std::uint32_t NonDelegatingRelease() final {
        const std::uint32_t left = references_.fetch_sub(1) - 1;
        if (left == 0) {
            Derived* self = static_cast<Derived*>(this);
            self->~Derived();
            kernel::FreePool(self);
        }
        return left;
    }

protected:
    explicit UnknownObject(IUnknown* outer) : outer_(outer) {}
    ~UnknownObject() = default;

private:
    IUnknown* outer_;
    std::atomic<std::uint32_t> references_{1};
};

}  // namespace quill::audio
