// The driver's persistent settings: "Parameters\Common" and "Parameters\Device%d" below the
// service key, and the read-only shared key the installation creates. No registry failure
// is ever reported: reads fall back to defaults and failed writes keep the stored value.
#pragma once

#include <cstdint>

#include "driver/engine/device_profile.h"
#include "platform/kernel/strings.h"
#include "shared/profile_settings.h"

namespace quill::driver {

inline constexpr const char16_t* kSharedKeyPath =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5D0E3B21-7C44-4f0a-9E13-2A6B8C4F7D01}\\QLID0042";

// Driver entry keeps a NUL-terminated copy of its service key path; without memory the
// copy stays empty and every read yields defaults, every write does nothing.
void SaveServiceKeyPath(const kernel::UnicodeString* path);
void FreeServiceKeyPath();
const char16_t* ServiceKeyPath();

// The four persisted options of "Common" into or from a settings record.
void ReadCommonSettings(ProfileSettings& settings);
void WriteCommonSettings(const ProfileSettings& settings);
// Applies the converter latency of one rate from "Common", or imports it from the shared key,
// to the driver's rate table.
void LoadConverterLatency(DeviceProfile& profile, std::uint32_t rate, const char16_t* name);
// At device start: the options into both settings copies when no client is active, the
// converter latencies into the driver's rate table, and that table into the pending copy.
void LoadDriverSettings(DeviceProfile& profile);
// Writes the pending copy's options ("Common"); the moments are the set-settings request,
// a power-down and the adapter's teardown. The copy is taken under the profile lock.
void SaveSettings(DeviceProfile& profile);

// "DrvFreq" of a device slot (0..3): the stored rate, else the shared key's (copied into the
// slot's key), else 0.
std::uint32_t ReadSelectedRate(std::uint32_t slot);
void WriteSelectedRate(std::uint32_t slot, std::uint32_t rate);

}  // namespace quill::driver
