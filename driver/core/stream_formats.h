// The stream format record: which client rates each direction offers and with what packet
// size, derived from the audio streaming interfaces' descriptors and their vendor rate
// descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::driver {

// Rate slots: a default slot that is always 0, then the nine rates in table order.
inline constexpr std::size_t kRateSlots = 10;
inline constexpr std::uint32_t kSlotRates[kRateSlots] = {0,      32000,  44100,  48000,  88200,
                                                         96000,  176400, 192000, 352800, 384000};
inline constexpr std::uint16_t kRateBitmapMask = 0x1FF;
inline constexpr std::uint8_t kMaximumAlternateSettings = 9;

inline constexpr std::uint8_t kPlaybackInterface = 1;
inline constexpr std::uint8_t kCaptureInterface = 2;
inline constexpr std::uint8_t kMidiInterface = 3;

// One parsed alternate setting of a streaming interface.
struct AlternateSettingRecord {
    std::uint32_t valid = 0;  // the setting carries a non-zero rate bitmap
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t formatType = 0;
    std::uint8_t channels = 0;
    std::uint8_t bitResolution = 0;
    std::uint8_t frequencyCount = 0;
    std::uint32_t firstFrequency = 0;
    std::uint8_t direction = 0;    // 1: device to host
    std::uint8_t isochronous = 0;
    std::uint16_t maxPacketSize = 0;
    std::uint32_t rate = 0;
    std::uint16_t rateBitmap = 0;
};

struct DirectionFormats {
    std::uint32_t present = 0;
    std::uint8_t rateFlags[kRateSlots] = {};
    std::uint16_t maxPacketSizes[kRateSlots] = {};
    std::uint32_t validSettings = 0;  // alternate settings parsed as valid
};

struct StreamFormatRecord {
    std::uint32_t layoutFlag = 0;  // also the sync-bypass capability; always 0 here
    DirectionFormats playback;
    DirectionFormats capture;
    // The alternate setting to select for each rate slot: 1 where the device offers the
    // rate, else 0 (a copy of the playback flags).
    std::uint8_t alternateForRate[kRateSlots] = {};
};

// Parses up to nine alternate settings (1, 2, ...) of one streaming interface, stopping at
// the first that is missing or carries no rate bitmap. A malformed descriptor ends the set
// where it stands. Returns how many valid settings were found.
std::uint32_t ParseAlternateSettings(const std::uint8_t* set, std::size_t length,
                                     std::uint8_t interfaceNumber,
                                     AlternateSettingRecord (&records)[kMaximumAlternateSettings]);

// Builds the whole record from a configuration descriptor set.
void BuildStreamFormats(const std::uint8_t* set, std::size_t length, StreamFormatRecord* record);

// The rate slot of a rate in Hz, or 0 (the default slot) when it is not one of the nine.
std::size_t RateSlot(std::uint32_t rate);

}  // namespace quill::driver
