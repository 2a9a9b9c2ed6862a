// References to user-mode objects named by handle, checked by type.
#pragma once

#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/status.h"

namespace quill::kernel {

// A handle value as a process sees it; 32-bit processes pass the low 32 bits.
using Handle = std::uint64_t;

enum class ObjectType : std::uint8_t { Event, Thread };

// Resolves a handle of the requesting process (or of the system, from system threads) to
// a referenced object of the given type. Fails with STATUS_INVALID_HANDLE for a handle the
// process does not have, STATUS_OBJECT_TYPE_MISMATCH for another kind of object. On
// success *object is an Event* or a ThreadObject*; release it with DereferenceObject.
[[nodiscard]] NtStatus ReferenceObjectByHandle(Handle handle, ObjectType type, AccessMode mode, void** object);
void DereferenceObject(void* object);

}  // namespace quill::kernel
