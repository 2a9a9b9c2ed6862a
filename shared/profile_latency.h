// Latencies computed from the rate table and the buffer level: converter shares, the
// transfer queue, and the input and output latency reported to the ASIO driver.
#pragma once

#include <cstdint>

#include "shared/buffer_level.h"
#include "shared/rate_table.h"

namespace quill {

// Input share ceil(v/2) of rate's converter latency v; 0 when the rate is not in the table.
std::uint32_t InputShare(const RateRow* table, std::uint32_t rate);
// Output share floor(v/2); 0 when the rate is not in the table.
std::uint32_t OutputShare(const RateRow* table, std::uint32_t rate);

// Frames queued in transfers at rate r, rounded, plus the output share of the converter
// latency (no converter term for a rate not in the table): (r x T_ms x T_n + 500) / 1000 + floor(v/2).
std::uint32_t QueueLatency(const RateRow* table, std::uint32_t rate, BufferLevel level);

// What the ASIO latencies depend on. Rates in Hz; delays in frames of the converters'
// source rate, as FilterDelay reports them.
struct AsioLatencyInputs {
    std::uint32_t asioRate;             // Rc, the ASIO client rate
    std::uint32_t deviceRate;           // Rd, the rate on the USB stream
    std::int32_t deviceLatencySamples;  // vd, the converter latency of Rd's row (0 if absent)
    std::uint32_t captureFilterDelay;   // Dcap, converter Rd -> Rs
    std::uint32_t renderFilterDelay;    // Dren, converter Rs -> Rd
    BufferLevel level;
};

// Dren + floor(Rc x floor(vd/2) / Rd) + (T_n x T_ms x Rc + 500) / 1000. 0 when Rd is 0.
std::uint32_t AsioOutputLatency(const AsioLatencyInputs& in);

// With a = Rc/100, b = Rd/100, c = ceil(vd/2), e = floor(vd/2):
// f = a(c + Dcap)/b; g = a(c + Dcap + e)100/b - (f + ae/b)100; f + g/100, plus 1 when
// g mod 100 > 0. Rates are taken in hundreds of Hz, so 0 when Rd is below 100 Hz.
std::uint32_t AsioInputLatency(const AsioLatencyInputs& in);

}  // namespace quill
