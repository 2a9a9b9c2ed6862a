// The last error of the simulated machine's user-mode calls, per thread, and the system's
// mapping of kernel statuses to Win32 errors.
#pragma once

#include <cstdint>

#include "platform/kernel/status.h"

namespace quill::sim {

void SetUserError(std::uint32_t error);
std::uint32_t UserErrorFromStatus(kernel::NtStatus status);

}  // namespace quill::sim
