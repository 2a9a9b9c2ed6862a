/*
 * Runs numbered operations on the words of a mapped ring header. Operate is the gate: it answers
 * -1 while no header is bound, handles the header-wide codes itself and hands the two pair blocks
 * to PairOperate, which picks the read side, the write side and the ring length given to Bind.
 * Beneath it, Load and Store turn a side into an offset and wrap count, Advance moves one side,
 * and Lead compares the two. The helpers dereference the header unchecked, so they rely on having
 * been reached through Operate.
 */
#include "driver/engine/asio/shared_header_accessor.h"

#include <atomic>
#include <cstdint>

namespace quill::engine {
namespace {

// One aligned access per word: the ASIO driver reads and writes them concurrently.
template <class T>
T Get(T& word) {
    // Relaxed order keeps each word whole but promises nothing about the order in which different
    // words become visible.
    return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}
template <class T>
void Put(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

// Wraps fill the high half, the offset the low half: offset 256 with 3 wraps gives
// 0x0000000300000100. The widening must come before the shift, since shifting a 32-bit value by 32
// is undefined.
std::uint64_t Pack(std::uint32_t offset, std::uint32_t wraps) {
    return static_cast<std::uint64_t>(wraps) << 32 | offset;
}

}  // namespace

// A null header passes the alignment test and leaves the accessor unbound. The lengths are stored
// even when the header is refused, but Operate then answers -1 before using them.
void SharedHeaderAccessor::Bind(SharedRingHeader* header, std::uint32_t inRingBytes, std::uint32_t outRingBytes) {
    const bool aligned = reinterpret_cast<std::uintptr_t>(header) % alignof(SharedRingHeader) == 0;
    header_ = aligned ? header : nullptr;
    inRingBytes_ = inRingBytes;
    outRingBytes_ = outRingBytes;
}

void SharedHeaderAccessor::Unbind() {
    header_ = nullptr;
    inRingBytes_ = 0;
    outRingBytes_ = 0;
}

SharedHeaderAccessor::Cursor SharedHeaderAccessor::Load(Side side) {
    SharedRingHeader& h = *header_;
    switch (side) {
    case Side::InRead:
        return {Get(h.inReadOffset), Get(h.inWraps)};
    case Side::OutWrite:
        return {Get(h.outWriteOffset), Get(h.outWraps)};
    case Side::InWrite:
    case Side::OutRead:
        break;
    }
    // A single 64-bit load takes offset and wraps from the same store; the sides handled above
    // need two loads.
    const std::uint64_t word = Get(side == Side::InWrite ? h.inDriverWord : h.outDriverWord);
    return {static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32)};
}

void SharedHeaderAccessor::Store(Side side, Cursor cursor) {
    SharedRingHeader& h = *header_;
    switch (side) {
    case Side::InRead:
        Put(h.inReadOffset, cursor.offset);
        Put(h.inWraps, cursor.wraps);
        return;
    case Side::OutWrite:
        Put(h.outWriteOffset, cursor.offset);
        Put(h.outWraps, cursor.wraps);
        return;
    case Side::InWrite:
        Put(h.inDriverWord, Pack(cursor.offset, cursor.wraps));
        return;
    case Side::OutRead:
        Put(h.outDriverWord, Pack(cursor.offset, cursor.wraps));
        return;
    }
}

// With a ring of 1024, offset 1000 and 100 bytes, the sum 1100 adds one wrap and leaves offset 76.
// The 64-bit sum cannot overflow. Load and Store are separate steps, so two advances of the same
// side must not overlap; the period clock makes its calls under the hub's lock A.
std::int64_t SharedHeaderAccessor::Advance(Side side, std::uint32_t bytes, std::uint32_t ringBytes) {
    if (ringBytes == 0) return -1;
    // The stored offset may be anything user mode wrote: one division brings any sum back
    // into the ring and counts every length it passed as a wrap.
    Cursor c = Load(side);
    const std::uint64_t sum = static_cast<std::uint64_t>(c.offset) + bytes;
    c.wraps += static_cast<std::uint32_t>(sum / ringBytes);
    c.offset = static_cast<std::uint32_t>(sum % ringBytes);
    Store(side, c);
    return c.offset;
}

// With a ring of 1024, a writer at wrap 3, offset 100 and a reader at wrap 2, offset 900 give 1024
// + 100 - 900 = 224. The result is negative when the reader is ahead.
std::int64_t SharedHeaderAccessor::Lead(bool input, std::uint32_t ringBytes) {
    const Cursor reader = Load(input ? Side::InRead : Side::OutRead);
    const Cursor writer = Load(input ? Side::InWrite : Side::OutWrite);
    // Wrap counts compare modulo 2^32, so a count that wrapped still reads as one ahead.
    const auto wrapLead = static_cast<std::int32_t>(writer.wraps - reader.wraps);
    return static_cast<std::int64_t>(wrapLead) * ringBytes + writer.offset - static_cast<std::int64_t>(reader.offset);
}

// 63 is followed by 0, and a stored value outside the range comes back into it: 200 gives 201 % 64
// = 9.
std::uint32_t SharedHeaderAccessor::NextPeriod(std::uint32_t& counter) {
    const std::uint32_t next = (Get(counter) + 1) % kAsioPeriodsPerRing;
    Put(counter, next);
    return next;
}

std::int64_t SharedHeaderAccessor::PairOperate(bool input, std::uint32_t op, std::uint32_t argument) {
    SharedRingHeader& h = *header_;
    const std::uint32_t ringBytes = input ? inRingBytes_ : outRingBytes_;
    const Side read = input ? Side::InRead : Side::OutRead;
    const Side write = input ? Side::InWrite : Side::OutWrite;
    switch (op) {
    // Only the header's word changes; range checks and wrapping go on using the length given to
    // Bind.
    case kPairSetLength:
        Put(input ? h.inRingLength : h.outRingLength, argument);
        [[fallthrough]];
    case kPairClear:
        Store(read, {0, 0});
        Store(write, {0, 0});
        return 0;
    case kPairReadOffset:
        return Load(read).offset;
    case kPairWriteOffset:
        return Load(write).offset;
    case kPairReadWraps:
        return Load(read).wraps;
    case kPairWriteWraps:
        return Load(write).wraps;
    case kPairLength:
        return Get(input ? h.inRingLength : h.outRingLength);
    case kPairSetReadOffset:
    case kPairSetWriteOffset: {
        // A ring length of 0 refuses every offset.
        if (argument >= ringBytes) return 0;
        const Side side = op == kPairSetReadOffset ? read : write;
        Store(side, {argument, Load(side).wraps});
        return 1;
    }
    case kPairAdvanceRead:
        return Advance(read, argument, ringBytes);
    case kPairAdvanceWrite:
        return Advance(write, argument, ringBytes);
    // These three tests are signed, so a reader ahead of its writer counts as caught up and has
    // nothing readable, not even 0 bytes. In a ring of 1024 with a lead of 224, up to 224 bytes
    // are readable and up to 800 writable.
    case kPairReadCaughtUp:
        return Lead(input, ringBytes) <= 0 ? 1 : 0;
    case kPairReadable:
        return Lead(input, ringBytes) >= argument ? 1 : 0;
    case kPairWritable:
        return Lead(input, ringBytes) + argument <= ringBytes ? 1 : 0;
    default:
        return -1;
    }
}

// Header words are widened to 64 bits, so a stored 0xFFFFFFFF is returned as a positive number and
// stays distinct from -1.
std::int64_t SharedHeaderAccessor::Operate(std::uint32_t code, std::uint32_t argument) {
    if (header_ == nullptr) return -1;
    SharedRingHeader& h = *header_;
    switch (code) {
    case kHeaderCaughtUp:
    case kHeaderReadable:
    case kHeaderWritable: {
        const std::uint32_t op = code == kHeaderCaughtUp ? kPairReadCaughtUp
                                 : code == kHeaderReadable ? kPairReadable
                                                           : kPairWritable;
        return PairOperate(true, op, argument) == 1 && PairOperate(false, op, argument) == 1 ? 1 : 0;
    }
    case kHeaderReadSpare:
        return Get(h.spareWord);
    case kHeaderWriteSpare:
        Put(h.spareWord, argument);
        return 0;
    case kHeaderBothStopFlags:
        return Get(h.stopState) != 0 && Get(h.stopAck) != 0 ? 1 : 0;
    case kHeaderEitherStopFlag:
        return Get(h.stopState) != 0 || Get(h.stopAck) != 0 ? 1 : 0;
    case kHeaderReadStopAck:
        return Get(h.stopAck);
    case kHeaderReadStopState:
        return Get(h.stopState);
    case kHeaderSetStopAck:
        Put(h.stopAck, 1u);
        return 0;
    case kHeaderSetStopState:
        Put(h.stopState, 1u);
        return 0;
    case kHeaderClearStopFlags:
        Put(h.stopState, 0u);
        Put(h.stopAck, 0u);
        return 0;
    // The ring length words and the header size keep their values.
    case kHeaderClearAll:
        PairOperate(true, kPairClear, 0);
        PairOperate(false, kPairClear, 0);
        Put(h.spareWord, 0u);
        Put(h.drvPeriod, 0u);
        Put(h.hostPeriod, 0u);
        Put(h.stopState, 0u);
        Put(h.stopAck, 0u);
        return 0;
    case kHeaderAdvanceDrvPeriod:
        return NextPeriod(h.drvPeriod);
    case kHeaderAdvanceHostPeriod:
        return NextPeriod(h.hostPeriod);
    case kHeaderReadDrvPeriod:
        return Get(h.drvPeriod);
    case kHeaderReadHostPeriod:
        return Get(h.hostPeriod);
    case kHeaderClearDrvPeriod:
        Put(h.drvPeriod, 0u);
        return 0;
    case kHeaderClearHostPeriod:
        Put(h.hostPeriod, 0u);
        return 0;
    case kHeaderReadHeaderSize:
        return Get(h.headerSize);
    default:
        break;
    }
    // Subtracting the block's base gives the pair operation: 29 becomes 9, advance read, on the
    // input pair, and 43 becomes the same on the output pair.
    if (code >= kHeaderInputPair && code < kHeaderOutputPair) return PairOperate(true, code - kHeaderInputPair, argument);
    if (code >= kHeaderOutputPair && code < kHeaderOpCount) return PairOperate(false, code - kHeaderOutputPair, argument);
    return -1;
}

}  // namespace quill::engine
