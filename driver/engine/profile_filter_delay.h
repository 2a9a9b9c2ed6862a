// The inputs of the ASIO latencies: the device's converter latency and the delays of the
// rate converters a device streaming at deviceRate uses for clients at clientRate.
#pragma once

#include <cstdint>

#include "driver/engine/conversion_plan.h"
#include "shared/profile_latency.h"
#include "shared/profile_settings.h"

namespace quill::driver {

// Delay in input frames of the converter from `from` to `to`.
inline std::uint32_t ConverterDelay(std::uint32_t from, std::uint32_t to) { return engine::FilterDelay(from, to); }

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
