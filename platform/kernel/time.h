// Interrupt time, milliseconds and the system timer's resolution.
#pragma once

#include <cstdint>

namespace quill::kernel {

// 100-nanosecond units, the unit of every kernel time value.
inline constexpr std::int64_t kUnitsPerMicrosecond = 10;
inline constexpr std::int64_t kUnitsPerMillisecond = 10'000;
inline constexpr std::int64_t kUnitsPerSecond = 10'000'000;

// Time since boot in 100-nanosecond units; never goes backwards.
std::uint64_t InterruptTime();

// Time since boot in milliseconds.
std::uint64_t InterruptTimeMs();

// Asks for a finer system timer (set = true) or withdraws one request (set = false).
// Returns the resolution in force afterwards, in 100-nanosecond units.
std::uint32_t SetTimerResolution(std::uint32_t desired, bool set);

}  // namespace quill::kernel
