/*
 * Works out the sizes of a slot's two memory blocks and the place of each channel in them, without
 * allocating or touching the memory. Both offset functions take the channel order from
 * ChannelOrdinal, so double buffers and rings are laid out alike.
 */
#include "asio/shared_blocks.h"

#include "shared/shared_ring_header.h"

namespace quill::asio {
namespace {

// Position of a channel among the slot's channels: its inputs first, then its outputs.
std::size_t ChannelOrdinal(Direction direction, std::int32_t index, std::int32_t groupInputs) {
    // With 2 inputs, output 1 gets ordinal 3.
    const std::int32_t ordinal = direction == Direction::Input ? index : groupInputs + index;
    return static_cast<std::size_t>(ordinal);
}

}  // namespace

std::size_t SampleBlockBytes(std::uint32_t bytesPerSample, std::uint32_t channels) {
    return std::size_t{bytesPerSample} * kMaxBufferFrames * channels * 2 + kSampleBlockAlignment;
}

std::size_t StreamBlockBytes(std::uint32_t bufferFrames, std::uint32_t bytesPerSample,
                             std::uint32_t channels) {
    return std::size_t{bufferFrames} * bytesPerSample * channels * kAsioPeriodsPerRing +
           kSharedRingHeaderBytes;
}

std::byte* SampleBlockStart(std::byte* block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t misalignment = address % kSampleBlockAlignment;
    // Address 0x1010 is 16 past a multiple of 64, so the start moves up 48 to 0x1040. The move is
    // at most 63 bytes, which the 64 extra in SampleBlockBytes cover.
    return misalignment == 0 ? block : block + (kSampleBlockAlignment - misalignment);
}

std::size_t HostBufferOffset(Direction direction, std::int32_t index, std::int32_t groupInputs,
                             std::size_t periodBytes) {
    return 2 * ChannelOrdinal(direction, index, groupInputs) * periodBytes;
}

std::size_t RingOffset(Direction direction, std::int32_t index, std::int32_t groupInputs,
                       std::size_t periodBytes) {
    // With 2 inputs and 256-byte periods, output 0 starts at 104 + 2 x 64 x 256 = 32872.
    return kSharedRingHeaderBytes +
           ChannelOrdinal(direction, index, groupInputs) * kAsioPeriodsPerRing * periodBytes;
}

}  // namespace quill::asio
