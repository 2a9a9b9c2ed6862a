/*
 * Finds rate rows by linear search and rewrites converter latencies in place through that same
 * search.
 */
#include "shared/rate_table.h"

namespace quill {

const RateRow* FindRateRow(const RateRow* table, std::uint32_t rate) {
    if (table == nullptr || rate == 0) return nullptr;
    // The index is tested first, so a table without a terminator is not read past its tenth row.
    for (std::size_t i = 0; i < kRateTableRows && table[i].rate != 0; ++i)
        if (static_cast<std::uint32_t>(table[i].rate) == rate) return &table[i];
    return nullptr;
}

RateRow* FindRateRow(RateRow* table, std::uint32_t rate) {
    return const_cast<RateRow*>(FindRateRow(static_cast<const RateRow*>(table), rate));
}

bool ApplyConverterLatency(RateRow* table, std::uint32_t rate, std::uint32_t value) {
    RateRow* row = FindRateRow(table, rate);
    if (row == nullptr) return false;
    const auto rowRate = static_cast<std::uint32_t>(row->rate);
    row->latencySamples = static_cast<std::int32_t>(value);
    // rowRate is nonzero because the search never matches 0. For 110 at 88200 Hz this gives 1 ms
    // and 880000 / 88200 = 9 microframes.
    row->latencyMs = static_cast<std::int32_t>(value * 1000u / rowRate);
    row->latencyMicroframes = static_cast<std::int32_t>(value * 8000u / rowRate);
    return true;
}

void ApplyConverterLatencyOverrides(RateRow* table, const ConverterLatencyOverrides& overrides) {
    // Overrides pair with rates by index; one whose rate has no row is skipped.
    for (std::size_t i = 0; i < kSupportedRateCount; ++i)
        if (overrides[i].present) ApplyConverterLatency(table, kSupportedRates[i], overrides[i].value);
}

}  // namespace quill
