#include "shared/profile_latency.h"

namespace quill {

std::uint32_t InputShare(const RateRow* table, std::uint32_t rate) {
    const RateRow* row = FindRateRow(table, rate);
    return row != nullptr ? InputShareOf(row->latencySamples) : 0;
}

std::uint32_t OutputShare(const RateRow* table, std::uint32_t rate) {
    const RateRow* row = FindRateRow(table, rate);
    return row != nullptr ? OutputShareOf(row->latencySamples) : 0;
}

std::uint32_t QueueLatency(const RateRow* table, std::uint32_t rate, BufferLevel level) {
    const std::uint32_t queued = (rate * QueuedMs(level) + 500u) / 1000u;
    return queued + OutputShare(table, rate);
}

// The latencies are computed in 64 bits: with the built-in tables every intermediate fits
// in 32 bits and the results are the same, while a large registry override cannot wrap.
std::uint32_t AsioOutputLatency(const AsioLatencyInputs& in) {
    if (in.deviceRate == 0) return 0;
    const std::uint64_t rc = in.asioRate;
    const std::uint64_t converter = rc * OutputShareOf(in.deviceLatencySamples) / in.deviceRate;
    const std::uint64_t queued = (QueuedMs(in.level) * rc + 500) / 1000;
    return static_cast<std::uint32_t>(in.renderFilterDelay + converter + queued);
}

std::uint32_t AsioInputLatency(const AsioLatencyInputs& in) {
    const std::uint64_t a = in.asioRate / 100;
    const std::uint64_t b = in.deviceRate / 100;
    if (b == 0) return 0;
    const std::uint64_t c = InputShareOf(in.deviceLatencySamples);
    const std::uint64_t e = OutputShareOf(in.deviceLatencySamples);
    const std::uint64_t d = in.captureFilterDelay;
    const std::uint64_t f = a * (c + d) / b;
    // g >= 0: floor(100x + 100y) >= 100 floor(x) + 100 floor(y).
    const std::uint64_t g = a * (c + d + e) * 100 / b - (f + a * e / b) * 100;
    return static_cast<std::uint32_t>(f + g / 100 + (g % 100 > 0 ? 1 : 0));
}

}  // namespace quill
