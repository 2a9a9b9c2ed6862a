// ComputeAsioOffsets: where the ASIO rings start and how much playback latency they add.
// The kernel driver, the ASIO driver and the panel all call this one implementation, so the
// arithmetic below is the contract between them and must not change.
#pragma once

#include <cstdint>

#include "shared/buffer_level.h"

namespace quill {

struct AsioOffsets {
    std::int32_t startOffset;   // frames by which input positions lead the buffer position
    std::int32_t extraLatency;  // frames added to the playback distance
};

// bufferFrames A and rate R at buffer level `level` (clamped to 0..9). Returns false and
// leaves *out unwritten when A or R is 0, or when a transfer at R carries fewer than two
// frames (R below 2000 Hz at 1 ms transfers), where the computation has no meaning and
// would divide by zero.
bool ComputeAsioOffsets(std::uint32_t bufferFrames, std::uint32_t rate, BufferLevel level, AsioOffsets* out);

}  // namespace quill
