#include "asio/latencies.h"

#include "shared/buffer_level.h"

namespace quill::asio {
namespace {

// Sums in 32-bit two's complement, as the reported values are 32-bit: whatever the kernel's
// records held, the arithmetic stays defined.
ASIOLong Sum32(std::uint32_t a, std::uint32_t b, std::uint32_t c = 0) {
    return static_cast<ASIOLong>(a + b + c);
}

}  // namespace

AsioOffsets RingOffsets(std::uint32_t frames, std::int32_t sampleRate, std::int32_t storedLevel) {
    AsioOffsets offsets{0, 0};  // stays so where the computation has no answer
    ComputeAsioOffsets(frames, static_cast<std::uint32_t>(sampleRate),
                       ClampBufferLevel(storedLevel), &offsets);
    return offsets;
}

void ComputeLatencies(const KernelLatencies& kernel, const LatencyInputs& in,
                      ASIOLong* inputLatency, ASIOLong* outputLatency) {
    const std::uint32_t frames =
        in.bufferFrames != 0 ? in.bufferFrames : static_cast<std::uint32_t>(in.preferredFrames);
    const AsioOffsets offsets = RingOffsets(frames, in.sampleRate, in.storedLevel);
    *inputLatency = Sum32(frames, static_cast<std::uint32_t>(kernel.input));
    *outputLatency = Sum32(static_cast<std::uint32_t>(kernel.output),
                           static_cast<std::uint32_t>(offsets.startOffset),
                           static_cast<std::uint32_t>(offsets.extraLatency));
}

}  // namespace quill::asio
