// Which filters convert between a client-side rate and the device streaming rate, and the
// delay they add.
#pragma once

#include <cstdint>

#include "driver/engine/filter_designs.h"

namespace quill::engine {

// The device streams at this rate; every conversion runs from or to it.
inline constexpr std::uint32_t kDeviceStreamingRate = 44100;

// The client-side rates, in table order.
inline constexpr std::uint32_t kClientRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
bool IsClientRate(std::uint32_t rate);

struct ConversionStage {
    FilterId filter;
    std::uint32_t fromRate;
    std::uint32_t toRate;
};

// One or two stages; 352800 and 384000 Hz pass through 88200 and 96000 Hz, whose filters
// do the band limiting.
struct ConversionPlan {
    std::uint32_t stageCount = 1;
    ConversionStage stages[2] = {{FilterId::Identity, kDeviceStreamingRate, kDeviceStreamingRate},
                                 {FilterId::Identity, kDeviceStreamingRate, kDeviceStreamingRate}};
};

// The plan from `from` to `to`. Equal rates give the identity filter. False for a pair
// without filters (a rate outside the table, or neither side at 44100 Hz): the plan is
// then the identity at 44100 Hz, so that a converter set up from it still moves one frame
// per frame.
bool LookupConversion(std::uint32_t from, std::uint32_t to, ConversionPlan* plan);

// The delay of the conversion in input frames: (N - 1) / 2 / L + 1 of its filter (3 for the
// identity); a later stage's delay counts in input frames too, rounded up.
std::uint32_t FilterDelay(std::uint32_t from, std::uint32_t to);

}  // namespace quill::engine
