// The settings dialog's arithmetic, free of any window: the ASIO buffer size shown for a level
// and rate, the per-level values the panel writes into the settings record, the exchange
// between the record and the controls, the comparison that decides whether Close asks to
// apply, and the text helpers of the panel's lines.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "shared/profile_settings.h"

namespace quill::panel {

inline constexpr const char* kModelName = "QZ-7K";
inline constexpr int kMaxLevel = 9;
inline constexpr int kDefaultLevel = 5;

// The rates the rate list offers, in list order (32000 and 384000 are never offered).
inline constexpr std::array<std::uint32_t, 7> kCandidateRates = {44100, 48000, 88200, 96000,
                                                                  176400, 192000, 352800};

// The ASIO buffer size in samples for a level (clamped to 0..9) and an ASIO rate.
std::uint32_t AsioBufferSize(std::int32_t level, std::uint32_t rate);
// MidiInLite for a level: 1 for the small buffers of levels 0..4, else 0.
std::int32_t MidiInLiteForLevel(std::int32_t level);
// The largest magnitude the two offsets may take at a level.
std::int32_t OffsetBound(std::int32_t level);
// Clamps both offsets to +-bound of the level while enabled; a disabled offset becomes 0.
void ClampOffsets(ProfileSettings& settings, std::int32_t level);

// What the slider and the match check box show.
struct ControlState {
    int sliderPosition = kDefaultLevel;
    bool matchChecked = true;
};
// The controls for a record; clamps the record's offsets to its level first.
ControlState ShowSettings(ProfileSettings& settings);
// Writes the controls into the record: level, offsets, FsSyncOff and MidiInLite.
void CollectSettings(ProfileSettings& settings, const ControlState& controls);

// Whether Close has something to apply: the fields the panel and the driver act on, with the
// flags compared as booleans and an offset's value only while it is enabled.
bool SettingsChangedSinceSaved(const ProfileSettings& edited, const ProfileSettings& saved);

// Combines the change codes the devices answered: 2 when any needs a power cycle (2 or 3),
// else 1 when any waits for its clients, else 0.
std::uint32_t CombineChangeCodes(std::span<const std::uint32_t> codes);

// Every non-overlapping occurrence of token, scanned left to right, replaced.
std::string ReplaceToken(std::string_view text, std::string_view token, std::string_view replacement);

// Formats a string-table pattern with integers: each "%d" or "%<width>d" takes the next
// number, right-aligned in the width; "%%" is a percent sign. Anything else, and a
// conversion without a number left, is copied as it stands, so a faulty translation can
// never read beyond the numbers given.
std::string FormatIntegers(std::string_view pattern, std::initializer_list<long long> numbers);

// The meters: "Real Time" is long for small buffers, "Stability" for large ones.
std::string RealTimeMeter(int position, int maximum);
std::string StabilityMeter(int position, int maximum);

// A device row: the model alone for slot 0, "model(slot + 1)" for the others.
std::string DeviceRowText(std::string_view model, int slot);

}  // namespace quill::panel
