// DeviceState: where a device is in its life. Held as a plain 32-bit value because its
// transitions test ranges ("negative or greater than 5") that an enum would hide.
#pragma once

#include <cstdint>

namespace quill::driver {

inline constexpr std::int32_t kStateNotStarted = 0;
inline constexpr std::int32_t kStateRunning = 1;
inline constexpr std::int32_t kStateResuming = 2;
inline constexpr std::int32_t kStatePoweredDown = 3;
inline constexpr std::int32_t kStateSurpriseRemoved = 4;
inline constexpr std::int32_t kStateRemoved = 5;

// Running, resuming or powered down: the device can be opened and asked.
constexpr bool IsActiveState(std::int32_t s) { return s >= kStateRunning && s <= kStatePoweredDown; }

}  // namespace quill::driver
