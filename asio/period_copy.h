// One period's copies between a slot's channel rings (the stream block the kernel driver
// fills and drains) and the host's double buffers (the slot's sample block).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "shared/shared_ring_header.h"

namespace quill::asio {

// Header words are shared with the kernel driver, which reads and writes them without locks:
// each is read and written whole, as one aligned word.
template <typename Word>
Word LoadWord(const Word& word) {
    // Loading never writes; atomic_ref only takes a non-const word.
    return std::atomic_ref<Word>(const_cast<Word&>(word)).load(std::memory_order_acquire);
}
template <typename Word>
void StoreWord(Word& word, Word value) {
    std::atomic_ref<Word>(word).store(value, std::memory_order_release);
}

// What the copies need of one slot. The ring length is the driver's own (64 periods), not the
// header's copy of it, so a header word can never stretch a copy outside the block.
struct SlotRings {
    SharedRingHeader* header = nullptr;  // start of the stream block
    std::byte* sampleStart = nullptr;    // usable start of the sample block
    std::int32_t inputs = 0;             // channels of the slot's group
    std::int32_t outputs = 0;
    std::size_t periodBytes = 0;
};

// Copies one period of every input channel from its ring, at the header's read offset, into
// the channel's half bufferIndex, then advances the read offset by a period (wrapping, counted
// in inWraps). A read offset outside the ring skips the copies; the offset still advances.
void CopyInputPeriod(const SlotRings& slot, int bufferIndex);
// Copies every output channel's half bufferIndex into its ring at the header's write offset,
// then advances the write offset by a period (wrapping, counted in outWraps).
void CopyOutputPeriod(const SlotRings& slot, int bufferIndex);

}  // namespace quill::asio
