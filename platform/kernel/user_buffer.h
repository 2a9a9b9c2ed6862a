// Locking a user-mode buffer in memory and mapping it for kernel use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/status.h"

namespace quill::kernel {

struct Mdl;  // describes a locked buffer; owned by the platform backend

enum class LockOperation : std::uint8_t { Read, Write, ReadWrite };

// Probes and locks length bytes at a user address of the requesting process. An address
// range the process does not own, or one it may only read locked for Write or ReadWrite,
// gives STATUS_ACCESS_VIOLATION and locks nothing; a zero length STATUS_INVALID_PARAMETER.
[[nodiscard]] NtStatus LockUserBuffer(std::uint64_t userAddress, std::size_t length, LockOperation operation,
                                      Mdl** mdl);
// A kernel address of the locked pages, or nullptr when no mapping can be made.
void* MapLockedBuffer(Mdl* mdl);
// Unmaps (if mapped), unlocks and frees the description.
void UnlockUserBuffer(Mdl* mdl);

}  // namespace quill::kernel
