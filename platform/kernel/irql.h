// Interrupt request levels: code at DISPATCH_LEVEL must not wait.
#pragma once

#include <cstdint>

namespace quill::kernel {

using Irql = std::uint8_t;
inline constexpr Irql PASSIVE_LEVEL = 0;
inline constexpr Irql APC_LEVEL = 1;
inline constexpr Irql DISPATCH_LEVEL = 2;

Irql CurrentIrql();

}  // namespace quill::kernel
