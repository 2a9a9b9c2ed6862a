// The driver-wide rate table: the nine client-side rates with the converter latency of the
// device at each, as the driver, the ASIO driver and the settings panel all carry it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quill {

// One row of the rate table; seven signed 32-bit fields, in the order of the settings record.
struct RateRow {
    std::int32_t rate;                // Hz; 0 ends the table
    std::int32_t latencySamples;      // converter latency, input and output together
    std::int32_t reserved;            // -rate/1000; carried, never read
    std::int32_t latencyMs;           // the latency in milliseconds
    std::int32_t extraMs;             // added to latencyMs; 0 in every row
    std::int32_t latencyMicroframes;  // the latency in 125-microsecond units
    std::int32_t extraMicroframes;    // added to latencyMicroframes; 0 in every row
};
static_assert(sizeof(RateRow) == 28);

inline constexpr std::size_t kRateTableRows = 10;  // nine rates and the terminator
inline constexpr std::size_t kSupportedRateCount = 9;
using RateTable = std::array<RateRow, kRateTableRows>;

inline constexpr std::array<std::uint32_t, kSupportedRateCount> kSupportedRates = {
    32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// Registry value names of the converter latency overrides, in the order of kSupportedRates.
inline constexpr std::array<const char16_t*, kSupportedRateCount> kConverterLatencyValueNames = {
    u"As32", u"As44", u"As48", u"As88", u"As96", u"As176", u"As192", u"As352", u"As384"};

// The built-in latencies; the millisecond and microframe columns are rounded to nearest.
inline constexpr RateTable kDefaultRateTable = {{
    {32000, 90, -32, 3, 0, 23, 0},
    {44100, 94, -44, 2, 0, 17, 0},
    {48000, 97, -48, 2, 0, 16, 0},
    {88200, 110, -88, 1, 0, 10, 0},
    {96000, 112, -96, 1, 0, 9, 0},
    {176400, 139, -176, 1, 0, 6, 0},
    {192000, 145, -192, 1, 0, 6, 0},
    {352800, 278, -352, 1, 0, 6, 0},
    {384000, 290, -384, 1, 0, 6, 0},
    {0, 0, 0, 0, 0, 0, 0},
}};

// The row of rate, searching at most kRateTableRows rows and stopping at the terminator;
// nullptr when the rate is not in the table (0 is never found).
const RateRow* FindRateRow(const RateRow* table, std::uint32_t rate);
RateRow* FindRateRow(RateRow* table, std::uint32_t rate);

// The converter latency split between the directions. The stored latency is read as
// unsigned: a registry override may hold any 32-bit value.
constexpr std::uint32_t InputShareOf(std::int32_t latencySamples) {
    const auto v = static_cast<std::uint32_t>(latencySamples);
    return (v >> 1) + (v & 1u);  // ceil(v/2) without overflowing at 0xFFFFFFFF
}
constexpr std::uint32_t OutputShareOf(std::int32_t latencySamples) {
    return static_cast<std::uint32_t>(latencySamples) >> 1;
}

// Replaces the latency of rate's row with value and recomputes the millisecond and
// microframe columns with truncating unsigned 32-bit arithmetic (products wrap, as the
// stored tables of earlier releases were computed). Returns false, changing nothing, when
// the rate is not in the table.
bool ApplyConverterLatency(RateRow* table, std::uint32_t rate, std::uint32_t value);

// Registry overrides of the converter latency, one per supported rate in table order.
struct ConverterLatencyOverride {
    bool present = false;
    std::uint32_t value = 0;
};
using ConverterLatencyOverrides = std::array<ConverterLatencyOverride, kSupportedRateCount>;

// Applies every present override, in ascending rate order, to the table.
void ApplyConverterLatencyOverrides(RateRow* table, const ConverterLatencyOverrides& overrides);

}  // namespace quill
