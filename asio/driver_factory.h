// How the class factory makes the driver object: with the outer unknown, returning the
// object's non-delegating unknown (null when it cannot be allocated; *result stays S_OK).
#pragma once

#include "asio/build_variant.h"
#include "platform/com/unknown.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

class CUnknown;

// The driver's class identifier {A3F0C962-1B7D-4e85-9D2A-70C15E8B3F46}; it also serves as the
// interface identifier of IASIO.
inline constexpr Guid kDriverClassId = {0xA3F0C962, 0x1B7D, 0x4E85, {0x9D, 0x2A, 0x70, 0xC1, 0x5E, 0x8B, 0x3F, 0x46}};
// The driver's name: the ASIO key, the registered description and getDriverName.
inline constexpr const char* kDriverName = "QZ-7K";

CUnknown* CreateAsioDriver(com::IUnknown* outer, com::HRESULT* result);

}  // namespace quill::asio::QUILL_ASIO_VARIANT
