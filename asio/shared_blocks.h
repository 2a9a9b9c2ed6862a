// The two memory blocks of a slot and where each channel lies in them.
//
// Sample block: the host's double buffers. Sized for the largest buffer whatever the asked
// size; its usable area starts at the block's address rounded up to 64. Every channel of the
// slot's device owns two consecutive halves of periodBytes (half 0, then half 1), the input
// channels first, then the output channels.
//
// Stream block: the SharedRingHeader, then one ring of 64 periods per channel, inputs first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asio/channel_map.h"

namespace quill::asio {

inline constexpr std::uint32_t kMaxBufferFrames = 16384;  // the largest buffer a slot can hold
inline constexpr std::size_t kSampleBlockAlignment = 64;

// Buffer sizes the blocks can be made for: 1 to 16384 frames. Zero frames would make empty
// rings the kernel driver refuses and leave "no buffers" (bufferFrames 0) with blocks held.
constexpr bool SlotCanHold(std::int32_t bufferFrames) {
    return bufferFrames >= 1 && bufferFrames <= static_cast<std::int32_t>(kMaxBufferFrames);
}

// Bytes of a slot's sample block: bytesPerSample x 16384 x channels x 2 + 64.
std::size_t SampleBlockBytes(std::uint32_t bytesPerSample, std::uint32_t channels);

// Bytes of a slot's stream block: bufferFrames x bytesPerSample x channels x 64 + 104.
std::size_t StreamBlockBytes(std::uint32_t bufferFrames, std::uint32_t bytesPerSample,
                             std::uint32_t channels);

// The first usable byte of a sample block: its address rounded up to a multiple of 64.
std::byte* SampleBlockStart(std::byte* block);

// Byte offset of a channel's first half in the usable area of the sample block (half 1 follows
// periodBytes later). index is the channel within the slot, groupInputs the input count of the
// slot's group.
std::size_t HostBufferOffset(Direction direction, std::int32_t index, std::int32_t groupInputs,
                             std::size_t periodBytes);

// Byte offset of a channel's ring in the stream block.
std::size_t RingOffset(Direction direction, std::int32_t index, std::int32_t groupInputs,
                       std::size_t periodBytes);

}  // namespace quill::asio
