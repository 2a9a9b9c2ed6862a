// ProfileSettings: the driver-wide settings record, 336 bytes exactly as the settings
// control requests carry it between the driver, the ASIO driver and the panel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "shared/buffer_level.h"
#include "shared/rate_table.h"

namespace quill {

// Little-endian 32-bit fields; offsets are checked below. Booleans are 32-bit integers
// compared as "nonzero".
struct ProfileSettings {
    RateRow rateTable[kRateTableRows];  // a row with rate 0 ends it
    std::int32_t restartOnChange;       // compared only
    std::int32_t asioSmaller;           // compared only; the ASIO driver uses it
    std::int32_t bufferLevel;           // BufferLevel; read through ClampBufferLevel
    std::int32_t sampleWidth;           // nonzero: 4-byte ASIO samples, 0: 2-byte
    std::int32_t fsSyncOff;             // system audio does not follow ASIO rate changes
    std::int32_t offsetAEnabled;        // offset pairs: carried and compared only
    std::int32_t offsetAValue;
    std::int32_t offsetBEnabled;
    std::int32_t offsetBValue;
    std::int32_t midiInLite;            // MIDI input alternate setting 1 (set) or 0
    std::int32_t powerCycleField1;      // a pending/current difference needs a power cycle;
    std::int32_t powerCycleField2;      // never copied to the current block
    std::int32_t midiInOverrideFlag;    // when set, midiInOverrideValue replaces midiInLite
    std::int32_t midiInOverrideValue;
};

inline constexpr std::size_t kProfileSettingsBytes = 336;
// Applying pending settings copies the record up to, not including, the power-cycle pair.
inline constexpr std::size_t kProfileSettingsAppliedBytes = 320;

static_assert(std::is_standard_layout_v<ProfileSettings> && std::is_trivially_copyable_v<ProfileSettings>);
static_assert(sizeof(ProfileSettings) == kProfileSettingsBytes);
static_assert(offsetof(ProfileSettings, rateTable) == 0);
static_assert(offsetof(ProfileSettings, restartOnChange) == 280);
static_assert(offsetof(ProfileSettings, asioSmaller) == 284);
static_assert(offsetof(ProfileSettings, bufferLevel) == 288);
static_assert(offsetof(ProfileSettings, sampleWidth) == 292);
static_assert(offsetof(ProfileSettings, fsSyncOff) == 296);
static_assert(offsetof(ProfileSettings, offsetAEnabled) == 300);
static_assert(offsetof(ProfileSettings, offsetAValue) == 304);
static_assert(offsetof(ProfileSettings, offsetBEnabled) == 308);
static_assert(offsetof(ProfileSettings, offsetBValue) == 312);
static_assert(offsetof(ProfileSettings, midiInLite) == 316);
static_assert(offsetof(ProfileSettings, powerCycleField1) == kProfileSettingsAppliedBytes);
static_assert(offsetof(ProfileSettings, powerCycleField2) == 324);
static_assert(offsetof(ProfileSettings, midiInOverrideFlag) == 328);
static_assert(offsetof(ProfileSettings, midiInOverrideValue) == 332);

// The defaults of a fresh driver: built-in rate table, level 5, 4-byte samples, both offset
// pairs enabled with value 0, power-cycle pair (1, 0), everything else 0.
constexpr ProfileSettings DefaultProfileSettings() {
    ProfileSettings s{};
    for (std::size_t i = 0; i < kRateTableRows; ++i) s.rateTable[i] = kDefaultRateTable[i];
    s.bufferLevel = static_cast<std::int32_t>(kDefaultBufferLevel);
    s.sampleWidth = 1;
    s.offsetAEnabled = 1;
    s.offsetBEnabled = 1;
    s.powerCycleField1 = 1;
    return s;
}

// The level the engine computes with: a stored level above 9 (read as unsigned) counts as 9.
constexpr BufferLevel LevelOf(const ProfileSettings& s) { return ClampBufferLevel(s.bufferLevel); }

// MidiInLite as the MIDI side uses it: the override value when its flag is set.
constexpr std::int32_t EffectiveMidiInLite(const ProfileSettings& s) {
    return s.midiInOverrideFlag != 0 ? s.midiInOverrideValue : s.midiInLite;
}

// Settings that take effect once no stream is active: offset pairs (flag as boolean, value
// only when enabled), level, restart flag and AsioSmaller (booleans), FsSyncOff. The rate
// table, sample width and MidiInLite are not compared.
bool SettingsDiffer(const ProfileSettings& pending, const ProfileSettings& current);
// Settings that take effect only after the device is power-cycled.
bool PowerCycleDiffers(const ProfileSettings& pending, const ProfileSettings& current);

// The change code the panel shows: bit 0 settings differ (wait until streams close),
// bit 1 the power-cycle pair differs. 0 none, 1 pending, 2 power cycle, 3 both.
enum ChangeCode : std::uint32_t {
    kChangeNone = 0,
    kChangePendingUntilIdle = 1,
    kChangeNeedsPowerCycle = 2,
};
std::uint32_t ComputeChangeCode(const ProfileSettings& pending, const ProfileSettings& current);

}  // namespace quill
