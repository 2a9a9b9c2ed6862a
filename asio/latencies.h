// getLatencies, and the ring offsets the start sequence places the output ring with. Both
// come from ComputeAsioOffsets, the computation the kernel driver runs too, so that the two
// sides agree on where the rings start.
#pragma once

#include <cstdint>

#include "asio/asio_contract.h"
#include "shared/asio_offsets.h"

namespace quill::asio {

// The kernel driver's answer to IOCTL_QDRV_ASIO_GET_LATENCIES, in frames.
struct KernelLatencies {
    std::int32_t input = 0;
    std::int32_t output = 0;
};

// What getLatencies reads besides the kernel's latencies.
struct LatencyInputs {
    std::uint32_t bufferFrames;    // of the created buffers; 0 when none exist
    std::int32_t preferredFrames;  // the kernel's preferred buffer size, used without buffers
    std::int32_t sampleRate;       // Hz
    std::int32_t storedLevel;      // BufferLevel from the driver's settings copy, any value
};

// ComputeAsioOffsets for F frames at the rate and level; both zero where it has no answer
// (no frames, no rate), so that callers add nothing.
AsioOffsets RingOffsets(std::uint32_t frames, std::int32_t sampleRate, std::int32_t storedLevel);

// With F = bufferFrames, or the preferred size when no buffers exist: input latency = F + the
// kernel's input latency; output latency = the kernel's output latency + the start offset +
// the extra latency of ComputeAsioOffsets(F, rate).
void ComputeLatencies(const KernelLatencies& kernel, const LatencyInputs& in,
                      ASIOLong* inputLatency, ASIOLong* outputLatency);

}  // namespace quill::asio
