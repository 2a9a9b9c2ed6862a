// The ids of the panel's strings that its code loads by name (the dialogs' control texts come
// with their templates).
#pragma once

#include <cstdint>

namespace quill::panel {

inline constexpr std::uint32_t kStrApplyQuestion = 32912;
inline constexpr std::uint32_t kStrRateChanged = 32953;
inline constexpr std::uint32_t kStrClockInternal = 32954;
inline constexpr std::uint32_t kStrClockExternal = 32955;
inline constexpr std::uint32_t kStrClockUnlocked = 32956;
inline constexpr std::uint32_t kStrAsioLine = 32957;
inline constexpr std::uint32_t kStrTitle = 33088;
inline constexpr std::uint32_t kStrConnectAndRetry = 33089;
inline constexpr std::uint32_t kStrDeviceInUse = 33090;
inline constexpr std::uint32_t kStrPowerCycle = 33091;
inline constexpr std::uint32_t kStrVersionLine = 33093;
inline constexpr std::uint32_t kStrBuiltInCopyright = 33094;
inline constexpr std::uint32_t kStrReadmeName = 33095;
inline constexpr std::uint32_t kStrNoAsioLine = 33136;
inline constexpr std::uint32_t kStrMessageCaption = 57344;

}  // namespace quill::panel
