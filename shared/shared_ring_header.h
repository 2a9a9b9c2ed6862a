// The header of the stream block the ASIO driver shares with the kernel driver: 104 bytes,
// little-endian, the same layout for 64-bit and 32-bit ASIO drivers (addresses travel in
// 64-bit fields, sign-extended by a 32-bit build). The channel rings follow it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill {

struct SharedRingHeader {
    std::uint32_t headerSize;       // ASIO driver: 104; the rings start this many bytes in
    std::uint32_t spareWord;        // kernel driver: its client position in frames
    std::uint32_t stopState;        // kernel driver: 1 = this slot's stream stopped
    std::uint32_t stopAck;          // ASIO driver: 1 = it has seen stopState 1
    std::uint32_t drvPeriod;        // kernel driver: its period index, 0 to 63
    std::uint32_t hostPeriod;       // ASIO driver: its period index, 0 to 63
    std::uint64_t inScratchStart;   // ASIO driver: the input ring it last copied
    std::uint64_t inScratchEnd;
    std::uint32_t inReadOffset;     // ASIO driver: read offset in every input ring, bytes
    std::uint32_t inWraps;          // ASIO driver: wraps of that offset
    std::uint64_t inDriverWord;     // kernel driver: low 32 bits its write offset, high its wraps
    std::uint32_t inRingLength;     // bytes of each input ring
    std::uint32_t inReserved;
    std::uint64_t outScratchStart;  // ASIO driver: the output ring it last copied
    std::uint64_t outScratchEnd;
    std::uint64_t outDriverWord;    // kernel driver: low 32 bits its read offset, high its wraps
    std::uint32_t outWriteOffset;   // ASIO driver: write offset in every output ring, bytes
    std::uint32_t outWraps;         // ASIO driver: wraps of that offset
    std::uint32_t outRingLength;    // bytes of each output ring
    std::uint32_t outReserved;
};

inline constexpr std::uint32_t kSharedRingHeaderBytes = 104;
static_assert(sizeof(SharedRingHeader) == kSharedRingHeaderBytes);
static_assert(offsetof(SharedRingHeader, inScratchStart) == 24);
static_assert(offsetof(SharedRingHeader, inReadOffset) == 40);
static_assert(offsetof(SharedRingHeader, inDriverWord) == 48);
static_assert(offsetof(SharedRingHeader, inRingLength) == 56);
static_assert(offsetof(SharedRingHeader, outScratchStart) == 64);
static_assert(offsetof(SharedRingHeader, outDriverWord) == 80);
static_assert(offsetof(SharedRingHeader, outWriteOffset) == 88);
static_assert(offsetof(SharedRingHeader, outRingLength) == 96);

// ASIO periods per ring.
inline constexpr std::uint32_t kAsioPeriodsPerRing = 64;

}  // namespace quill
