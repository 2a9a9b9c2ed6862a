// SharedHeaderAccessor: the kernel driver's only way into the SharedRingHeader of a mapped
// stream block. User mode can rewrite any header word at any moment, so every word read
// here is only ever arithmetic input for a word written back: nothing addresses memory with
// it, and offsets wrap at the ring lengths the kernel captured when it mapped the block.
// Words are read and written as single aligned relaxed atomics (plain moves on x86), the
// way the ASIO driver reads them without locks.
#pragma once

#include <cstdint>

#include "shared/shared_ring_header.h"

namespace quill::engine {

// Operation codes. Each ring pair has a read offset (the consumer's) and a write offset
// (the producer's), each with its wrap count: the input pair is read by the ASIO driver
// (inReadOffset/inWraps) and written by the kernel (inDriverWord), the output pair is read
// by the kernel (outDriverWord) and written by the ASIO driver (outWriteOffset/outWraps).
// Flags read as set when non-zero; "set" stores 1.
enum HeaderOp : std::uint32_t {
    kHeaderCaughtUp = 0,          // 1 when both pairs' read offsets are at or past their write offsets
    kHeaderReadSpare = 1,
    kHeaderWriteSpare = 2,        // argument: the value
    kHeaderReadable = 3,          // 1 when both pairs hold at least `argument` bytes to read
    kHeaderWritable = 4,          // 1 when both pairs have room for `argument` more bytes
    kHeaderBothStopFlags = 5,
    kHeaderEitherStopFlag = 6,
    kHeaderReadStopAck = 7,
    kHeaderReadStopState = 8,
    kHeaderSetStopAck = 9,
    kHeaderSetStopState = 10,
    kHeaderClearStopFlags = 11,
    kHeaderClearAll = 12,         // both pairs' offsets and wraps, the spare word, counters, flags
    kHeaderAdvanceDrvPeriod = 13, // by one, modulo 64; result the new value
    kHeaderAdvanceHostPeriod = 14,
    kHeaderReadDrvPeriod = 15,
    kHeaderReadHostPeriod = 16,
    kHeaderClearDrvPeriod = 17,
    kHeaderClearHostPeriod = 18,
    kHeaderReadHeaderSize = 19,
    kHeaderInputPair = 20,        // first code of the input pair's block
    kHeaderOutputPair = 34,       // first code of the output pair's block
    kHeaderOpCount = 48,
};

// A pair's block of codes, added to kHeaderInputPair or kHeaderOutputPair.
enum HeaderPairOp : std::uint32_t {
    kPairSetLength = 0,       // writes the header's length word, clears both offsets and wraps
    kPairClear = 1,           // both offsets and wraps
    kPairReadOffset = 2,
    kPairWriteOffset = 3,
    kPairReadWraps = 4,
    kPairWriteWraps = 5,
    kPairLength = 6,          // the header's length word
    kPairSetReadOffset = 7,   // only below the ring length; 1 when set, else 0
    kPairSetWriteOffset = 8,
    kPairAdvanceRead = 9,     // by `argument` bytes, wrapping and counting wraps; result the new offset
    kPairAdvanceWrite = 10,
    kPairReadCaughtUp = 11,   // 1 when the read offset is at or past the write offset
    kPairReadable = 12,       // 1 when advancing the read offset by `argument` stays at or behind the write offset
    kPairWritable = 13,       // 1 when advancing the write offset by `argument` stays at or behind the
                              // read offset one ring later
    kPairOpCount = 14,
};
constexpr std::uint32_t InputPairOp(HeaderPairOp op) { return kHeaderInputPair + static_cast<std::uint32_t>(op); }
constexpr std::uint32_t OutputPairOp(HeaderPairOp op) { return kHeaderOutputPair + static_cast<std::uint32_t>(op); }

class SharedHeaderAccessor {
public:
    // Binds to a mapped header; the ring lengths are in bytes, the kernel's own. A header
    // that is not aligned for its 64-bit words is refused: the accessor stays unbound.
    void Bind(SharedRingHeader* header, std::uint32_t inRingBytes, std::uint32_t outRingBytes);
    void Unbind();
    bool bound() const { return header_ != nullptr; }

    // The accessor's entry point: operation code 0..47 and one argument; -1 for any other
    // code, and for every code while unbound. Advancing a pair whose ring length is 0 also
    // answers -1 and writes nothing.
    std::int64_t Operate(std::uint32_t code, std::uint32_t argument = 0);

    // Typed forms for the period clock.
    bool BothStopFlags() { return Operate(kHeaderBothStopFlags) == 1; }
    bool EitherStopFlag() { return Operate(kHeaderEitherStopFlag) == 1; }
    bool StopAck() { return Operate(kHeaderReadStopAck) > 0; }
    std::uint32_t DrvPeriod() { return static_cast<std::uint32_t>(Operate(kHeaderReadDrvPeriod)); }

private:
    enum class Side : std::uint8_t { InRead, InWrite, OutRead, OutWrite };
    struct Cursor {
        std::uint32_t offset;
        std::uint32_t wraps;
    };

    std::int64_t PairOperate(bool input, std::uint32_t op, std::uint32_t argument);
    Cursor Load(Side side);
    void Store(Side side, Cursor cursor);
    std::int64_t Advance(Side side, std::uint32_t bytes, std::uint32_t ringBytes);
    // Bytes the write offset leads the read offset by, counting wraps.
    std::int64_t Lead(bool input, std::uint32_t ringBytes);
    std::uint32_t NextPeriod(std::uint32_t& counter);

    SharedRingHeader* header_ = nullptr;
    std::uint32_t inRingBytes_ = 0;
    std::uint32_t outRingBytes_ = 0;
};

}  // namespace quill::engine
