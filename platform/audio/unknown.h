// The object model of the port class library: GUIDs and reference-counted interfaces.
#pragma once

#include <cstdint>

#include "platform/guid.h"

#include "platform/kernel/status.h"

namespace quill::audio {

using quill::Guid;
using quill::IID_IUnknown;

// Every interface starts with these three operations. Objects are released through
// Release, never deleted by their users.
class IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus QueryInterface(const Guid& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

}  // namespace quill::audio
