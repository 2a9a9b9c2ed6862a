// The control requests the panel sends to the driver's control devices. Every request opens
// the slot's control device afresh, sends one synchronous request whose input and output are
// the same zero-filled record, and closes the handle at once, so the panel never keeps a
// device open across a user's unplugging it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/profile_settings.h"

namespace quill::panel {

inline constexpr int kSlotCount = 4;

struct DevicePath {
    int slot = 0;
    std::string path;  // "\\.\Quilldrv001" for slot 0 up to "...004" for slot 3
};
using DevicePathTable = std::array<DevicePath, kSlotCount>;

DevicePathTable MakeDevicePathTable();

// Whether the control device can be opened (it is closed again at once).
bool DeviceIsPresent(const DevicePath& device);

// The driver's settings record, sent with `sent` in place; empty when the request failed.
struct SettingsReply {
    ProfileSettings settings{};
    std::uint32_t valid = 0;  // nonzero when the driver filled the record
};
std::optional<SettingsReply> ReadSettings(const DevicePath& device, const ProfileSettings& sent);
// Sends a new record; the change code it answers, or empty when the request failed.
std::optional<std::uint32_t> WriteSettings(const DevicePath& device, const ProfileSettings& settings);
// The change code of the settings the driver holds; empty when the request failed.
std::optional<std::uint32_t> ReadSettingsState(const DevicePath& device);

struct ClockStatus {
    std::uint32_t selectedRate = 0;
    std::uint32_t currentRate = 0;
    bool externalClock = false;
    bool externalLocked = false;
};
std::optional<ClockStatus> ReadClockStatus(const DevicePath& device);
// Whether the rate can be chosen now; a failed request counts as "no".
bool CanChooseRate(const DevicePath& device, std::uint32_t rate);
// Asks the driver to change the rate; the driver decides, the panel follows the next refresh.
void ChooseRate(const DevicePath& device, std::uint32_t rate);

// The rate of the ASIO stream running on the device, or empty when none runs or the request
// failed.
std::optional<std::uint32_t> AsioStreamRate(const DevicePath& device);
// The device's selected rate, when it answers both the host controller name and the selected
// rate requests.
std::optional<std::uint32_t> SelectedRateOfAttachedDevice(const DevicePath& device);

}  // namespace quill::panel
