/*
 * Moves one period of samples between the rings shared with the kernel driver and the host's
 * double buffers, for every channel of one direction. Both public functions run CopyPeriod, which
 * reaches the direction's header words through a table of member pointers, so input and output
 * share one body. Each call loads the ring position once, copies the channels from that position,
 * then stores it moved on by a period for the next call to continue from.
 */
#include "asio/period_copy.h"

#include <cstring>

#include "asio/channel_map.h"
#include "asio/shared_blocks.h"

namespace quill::asio {
namespace {

struct RingWords {
    std::uint64_t SharedRingHeader::*scratchStart;
    std::uint64_t SharedRingHeader::*scratchEnd;
    std::uint32_t SharedRingHeader::*offset;
    std::uint32_t SharedRingHeader::*wraps;
};
constexpr RingWords kInputWords = {&SharedRingHeader::inScratchStart, &SharedRingHeader::inScratchEnd,
                                   &SharedRingHeader::inReadOffset, &SharedRingHeader::inWraps};
constexpr RingWords kOutputWords = {&SharedRingHeader::outScratchStart, &SharedRingHeader::outScratchEnd,
                                    &SharedRingHeader::outWriteOffset, &SharedRingHeader::outWraps};

std::uint64_t AddressWord(const std::byte* address) {
    // A 32-bit build's addresses travel sign-extended, as the system widens pointers.
    if constexpr (sizeof(void*) == 4) {
        // Address 0x80001000 becomes 0xFFFFFFFF80001000; going through the unsigned type would
        // leave the upper half zero.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(address)));
    } else {
        return reinterpret_cast<std::uintptr_t>(address);
    }
}

// Copies one period of every channel of a direction between the rings and the halves, then
// moves the direction's ring position on by a period.
void CopyPeriod(const SlotRings& slot, int bufferIndex, Direction direction) {
    const RingWords& words = direction == Direction::Input ? kInputWords : kOutputWords;
    SharedRingHeader& header = *slot.header;
    auto* block = reinterpret_cast<std::byte*>(slot.header);
    const std::size_t period = slot.periodBytes;
    const std::size_t ringLength = period * kAsioPeriodsPerRing;
    const std::uint32_t position = LoadWord(header.*words.offset);
    const std::int32_t channels = direction == Direction::Input ? slot.inputs : slot.outputs;
    // The position comes from shared memory, so it is checked before it becomes an address. A
    // position equal to ringLength passes: first is then 0 and the whole period lies at the ring's
    // start.
    if (position <= ringLength && period <= ringLength) {
        // With 256-byte periods the ring has 16384 bytes; at position 16256 the first part is 128
        // bytes and the other 128 continue at the ring's start.
        const std::size_t first = position + period <= ringLength ? period : ringLength - position;
        for (std::int32_t c = 0; c < channels; ++c) {
            std::byte* ring = block + RingOffset(direction, c, slot.inputs, period);
            std::byte* half =
                slot.sampleStart + HostBufferOffset(direction, c, slot.inputs, period) + bufferIndex * period;
            // Every channel overwrites the same two words, so after the loop they hold the bounds
            // of the last channel's ring.
            StoreWord(header.*words.scratchStart, AddressWord(ring));
            StoreWord(header.*words.scratchEnd, AddressWord(ring + ringLength));
            if (direction == Direction::Input) {
                std::memcpy(half, ring + position, first);
                std::memcpy(half + first, ring, period - first);
            } else {
                std::memcpy(ring + position, half, first);
                std::memcpy(ring, half + first, period - first);
            }
        }
    }
    // The position is stored after the copies and with release order, so whoever acquires the new
    // value also sees the samples. Reaching the end exactly counts as a wrap: 16128 + 256 gives 0,
    // not 16384.
    std::uint64_t next = std::uint64_t{position} + period;
    if (next >= ringLength) {
        next -= ringLength;
        StoreWord(header.*words.wraps, LoadWord(header.*words.wraps) + 1);
    }
    // A position that was outside the ring stays out of it rather than wrapping into a guess.
    StoreWord(header.*words.offset, static_cast<std::uint32_t>(next));
}

}  // namespace

void CopyInputPeriod(const SlotRings& slot, int bufferIndex) { CopyPeriod(slot, bufferIndex, Direction::Input); }

void CopyOutputPeriod(const SlotRings& slot, int bufferIndex) { CopyPeriod(slot, bufferIndex, Direction::Output); }

}  // namespace quill::asio
