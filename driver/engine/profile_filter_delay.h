// Delays of the rate converters as the ASIO latencies need them, in input frames:
// (N - 1) / 2 / L + 1 of the filter a conversion uses.
//
// Interim table: the rate converters and their generated filters are not in the tree yet.
// The L and N below are those the converters are built with; once the converter code lands,
// its own FilterDelay replaces this file.
#pragma once

#include <array>
#include <cstdint>

#include "shared/profile_latency.h"
#include "shared/profile_settings.h"

namespace quill::driver {

struct FilterShape {
    std::uint32_t phases;  // L
    std::uint32_t taps;    // N, odd
};

constexpr std::uint32_t FilterDelayOf(FilterShape f) { return (f.taps - 1) / 2 / f.phases + 1; }

inline constexpr FilterShape kIdentityFilter{1, 5};
inline constexpr std::uint32_t kConverterHubRate = 44100;  // every filter converts to or from it

// Per client-side rate other than 44100: the render filter (rate -> 44100) and the capture
// filter (44100 -> rate).
struct ConverterFilterPair {
    std::uint32_t rate;
    FilterShape render;
    FilterShape capture;
};
inline constexpr std::array<ConverterFilterPair, 4> kConverterFilters = {{
    {48000, {147, 4705}, {320, 10241}},
    {88200, {1, 65}, {2, 65}},
    {96000, {147, 9409}, {320, 10241}},
    {192000, {147, 14113}, {640, 20481}},
}};

// The filter for a conversion from `from` to `to`. A rate without filters counts as 44100;
// equal rates use the identity filter, and so does any pair not through 44100 (the device
// streams at 44100 Hz, so no such pair occurs).
constexpr FilterShape ConverterFilter(std::uint32_t from, std::uint32_t to) {
    auto known = [](std::uint32_t rate) {
        for (const auto& pair : kConverterFilters)
            if (pair.rate == rate) return rate;
        return kConverterHubRate;
    };
    from = known(from);
    to = known(to);
    if (from == to) return kIdentityFilter;
    for (const auto& pair : kConverterFilters) {
        if (from == pair.rate && to == kConverterHubRate) return pair.render;
        if (from == kConverterHubRate && to == pair.rate) return pair.capture;
    }
    return kIdentityFilter;
}

constexpr std::uint32_t ConverterDelay(std::uint32_t from, std::uint32_t to) {
    return FilterDelayOf(ConverterFilter(from, to));
}

static_assert(ConverterDelay(44100, 44100) == 3);
static_assert(ConverterDelay(48000, 44100) == 17 && ConverterDelay(44100, 48000) == 17);
static_assert(ConverterDelay(192000, 44100) == 49);

// The inputs of the ASIO latencies for a device streaming at deviceRate with clients at
// clientRate, reported at asioRate, from the given settings block.
inline AsioLatencyInputs MakeAsioLatencyInputs(const ProfileSettings& settings, std::uint32_t asioRate,
                                               std::uint32_t deviceRate, std::uint32_t clientRate) {
    const RateRow* row = FindRateRow(settings.rateTable, deviceRate);
    return AsioLatencyInputs{asioRate,
                             deviceRate,
                             row != nullptr ? row->latencySamples : 0,
                             ConverterDelay(deviceRate, clientRate),
                             ConverterDelay(clientRate, deviceRate),
                             LevelOf(settings)};
}

}  // namespace quill::driver
