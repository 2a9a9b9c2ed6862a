/*
 * Converts between the settings record and the dialog's controls, and builds the panel's text
 * lines, keeping no state between calls. ShowSettings turns a record into control positions and
 * CollectSettings writes positions back; both fit the offsets to the level through ClampOffsets.
 * SettingsChangedSinceSaved compares the edited record with the saved one, and CombineChangeCodes
 * reduces several devices' answers to one.
 */
#include "panel/panel_settings.h"

#include <algorithm>
#include <cstddef>

#include "shared/buffer_level.h"

namespace quill::panel {

namespace {

// A level outside 0..9 counts as 9, as the driver reads it.
std::uint32_t LevelIndex(std::int32_t level) { return ClampBufferLevel(level); }

// The bound must not be negative, because std::clamp needs its low end at or below its high end.
// With a bound of 20, an enabled -35 becomes -20, while a disabled 15 becomes 0.
void ClampOffset(std::int32_t enabled, std::int32_t& value, std::int32_t bound) {
    value = enabled != 0 ? std::clamp(value, -bound, bound) : 0;
}

bool AsBool(std::int32_t v) { return v != 0; }

}  // namespace

std::uint32_t AsioBufferSize(std::int32_t level, std::uint32_t rate) {
    return AsioBufferFrames(LevelIndex(level), rate);
}

std::int32_t MidiInLiteForLevel(std::int32_t level) { return LevelIndex(level) <= 4 ? 1 : 0; }

// The bound is the audio the driver keeps queued at that level, in milliseconds.
std::int32_t OffsetBound(std::int32_t level) { return static_cast<std::int32_t>(QueuedMs(LevelIndex(level))); }

void ClampOffsets(ProfileSettings& settings, std::int32_t level) {
    const std::int32_t bound = OffsetBound(level);
    ClampOffset(settings.offsetAEnabled, settings.offsetAValue, bound);
    ClampOffset(settings.offsetBEnabled, settings.offsetBValue, bound);
}

ControlState ShowSettings(ProfileSettings& settings) {
    // A stored level outside 0..9 shows as the level the driver computes with.
    const int level = static_cast<int>(LevelOf(settings));
    // Only the offsets are changed in the record. A stored level of 12 shows as 9 but stays 12
    // until CollectSettings writes the slider's value.
    ClampOffsets(settings, level);
    return {level, settings.fsSyncOff == 0};
}

void CollectSettings(ProfileSettings& settings, const ControlState& controls) {
    // A position below 0 becomes level 0 here, whereas LevelIndex would read it as 9. Clamping
    // first makes the later steps agree on one level.
    const std::int32_t level = std::clamp(controls.sliderPosition, 0, kMaxLevel);
    settings.bufferLevel = level;
    ClampOffsets(settings, level);
    settings.fsSyncOff = controls.matchChecked ? 0 : 1;
    settings.midiInLite = MidiInLiteForLevel(level);
}

bool SettingsChangedSinceSaved(const ProfileSettings& edited, const ProfileSettings& saved) {
    auto offsetDiffers = [](std::int32_t editedEnabled, std::int32_t editedValue, std::int32_t savedEnabled,
                            std::int32_t savedValue) {
        if (AsBool(editedEnabled) != AsBool(savedEnabled)) return true;
        // The enabled states are equal at this point, so testing one is enough. Two disabled
        // offsets count as equal whatever values they hold.
        return AsBool(editedEnabled) && editedValue != savedValue;
    };
    return AsBool(edited.restartOnChange) != AsBool(saved.restartOnChange) ||
           AsBool(edited.asioSmaller) != AsBool(saved.asioSmaller) || edited.bufferLevel != saved.bufferLevel ||
           edited.fsSyncOff != saved.fsSyncOff || edited.midiInLite != saved.midiInLite ||
           edited.powerCycleField1 != saved.powerCycleField1 || edited.powerCycleField2 != saved.powerCycleField2 ||
           offsetDiffers(edited.offsetAEnabled, edited.offsetAValue, saved.offsetAEnabled, saved.offsetAValue) ||
           offsetDiffers(edited.offsetBEnabled, edited.offsetBValue, saved.offsetBEnabled, saved.offsetBValue);
}

// A 1 is only remembered, since a later device may still answer 2 or 3: the codes 1, 0, 3 give
// kChangeNeedsPowerCycle. No codes at all give kChangeNone.
std::uint32_t CombineChangeCodes(std::span<const std::uint32_t> codes) {
    std::uint32_t combined = kChangeNone;
    for (std::uint32_t code : codes) {
        if (code == 2 || code == 3) return kChangeNeedsPowerCycle;
        if (code == 1) combined = kChangePendingUntilIdle;
    }
    return combined;
}

std::string ReplaceToken(std::string_view text, std::string_view token, std::string_view replacement) {
    // An empty token is found at the current position without moving forward, so the loop below
    // would never end.
    if (token.empty()) return std::string(text);
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, from)) {
        result.append(text.substr(from, at - from));
        result.append(replacement);
        // The search goes on in the original text, so a replacement that contains the token is not
        // replaced again.
        from = at + token.size();
    }
    result.append(text.substr(from));
    return result;
}

std::string FormatIntegers(std::string_view pattern, std::initializer_list<long long> numbers) {
    std::string result;
    const long long* next = numbers.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] != '%') {
            result.push_back(pattern[i++]);
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            result.push_back('%');
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t width = 0;
        // Reading stops once the width reaches 100, which keeps it at 999 or less. In "%1000d" the
        // last 0 is left over, so the text is copied unchanged.
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100)
            width = width * 10 + static_cast<std::size_t>(pattern[j++] - '0');
        if (j < pattern.size() && pattern[j] == 'd' && next != numbers.end()) {
            const std::string digits = std::to_string(*next++);
            // Numbers wider than the field are not cut. "%6d" turns 44100 into one space and five
            // digits.
            if (digits.size() < width) result.append(width - digits.size(), ' ');
            result.append(digits);
            i = j + 1;
        } else {
            // Copies just the percent sign; the characters after it pass through the loop as
            // ordinary text.
            result.push_back(pattern[i++]);
        }
    }
    return result;
}

// With a maximum of 9, position 0 gives ten letters and position 9 gives one. The max with 0 keeps
// a negative count from turning into a huge size.
std::string RealTimeMeter(int position, int maximum) {
    return std::string(static_cast<std::size_t>(std::max(maximum - position + 1, 0)), 'O');
}

std::string StabilityMeter(int position, int /*maximum*/) {
    return std::string(static_cast<std::size_t>(std::max(position + 1, 0)), 'O');
}

// Slot 1 gives the model followed by "(2)", as the number shown counts from 1.
std::string DeviceRowText(std::string_view model, int slot) {
    std::string row(model);
    if (slot != 0) row += "(" + std::to_string(slot + 1) + ")";
    return row;
}

}  // namespace quill::panel
