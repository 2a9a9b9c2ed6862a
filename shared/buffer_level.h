// Buffer levels: how much audio each USB transfer carries, how many transfers stay queued,
// and the ASIO buffer size that belongs to each level and rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quill {

// An index 0..9 into the level tables. Stored as a signed 32-bit field in the settings
// record; every lookup goes through ClampBufferLevel.
using BufferLevel = std::uint32_t;

inline constexpr std::size_t kBufferLevelCount = 10;
inline constexpr BufferLevel kMaxBufferLevel = 9;
inline constexpr BufferLevel kDefaultBufferLevel = 5;

// A level above 9, read as unsigned and from whatever source (registry, settings record
// from user mode), counts as 9, so no table is read outside its ten entries.
constexpr BufferLevel ClampBufferLevel(std::uint32_t level) {
    return level > kMaxBufferLevel ? kMaxBufferLevel : level;
}
constexpr BufferLevel ClampBufferLevel(std::int32_t storedLevel) {
    return ClampBufferLevel(static_cast<std::uint32_t>(storedLevel));
}

// ASIO buffer size columns, chosen by the ASIO rate.
inline constexpr std::size_t kAsioColumnCount = 4;
inline constexpr std::array<std::uint32_t, kAsioColumnCount> kAsioColumnMaxRate = {48000, 96000, 192000,
                                                                                   384000};

struct LevelRow {
    std::uint32_t msPerTransfer;    // T_ms: each transfer carries 8 x T_ms microframe packets
    std::uint32_t transfersQueued;  // T_n: transfers per direction kept in flight
    bool guard;                     // ComputeAsioOffsets adds rate x 11 / 44100 frames
    std::array<std::uint32_t, kAsioColumnCount> asioBufferFrames;
};

inline constexpr std::array<LevelRow, kBufferLevelCount> kLevelTable = {{
    {1, 2, false, {48, 96, 192, 384}},
    {1, 3, true, {48, 96, 192, 384}},
    {1, 3, true, {64, 128, 256, 512}},
    {1, 4, true, {96, 192, 384, 768}},
    {2, 4, true, {128, 256, 512, 1024}},
    {3, 4, false, {256, 512, 1024, 2048}},
    {3, 4, false, {384, 768, 1536, 3072}},
    {4, 4, false, {512, 1024, 2048, 4096}},
    {5, 5, false, {1024, 2048, 4096, 8192}},
    {10, 7, false, {2048, 4096, 8192, 16384}},
}};

constexpr const LevelRow& LevelRowOf(std::uint32_t level) { return kLevelTable[ClampBufferLevel(level)]; }
constexpr std::uint32_t TransferMs(std::uint32_t level) { return LevelRowOf(level).msPerTransfer; }
constexpr std::uint32_t TransfersQueued(std::uint32_t level) { return LevelRowOf(level).transfersQueued; }
constexpr std::uint32_t QueuedMs(std::uint32_t level) { return TransferMs(level) * TransfersQueued(level); }
constexpr bool GuardFlag(std::uint32_t level) { return LevelRowOf(level).guard; }

// Above the last column the size ignores the level: ceil(ceil(rate x 34 / 10000) / 16) x 16.
// Widened so that no rate overflows; equal to the 32-bit form for every rate below 126 MHz.
constexpr std::uint32_t AsioBufferFramesAboveTable(std::uint32_t rate) {
    const std::uint64_t unrounded = (static_cast<std::uint64_t>(rate) * 34 + 9999) / 10000;
    return static_cast<std::uint32_t>((unrounded + 15) / 16 * 16);
}

// The ASIO buffer size in frames at an ASIO rate; the ASIO minimum, maximum and preferred
// sizes are all this value and the granularity is 0.
constexpr std::uint32_t AsioBufferFrames(std::uint32_t level, std::uint32_t rate) {
    for (std::size_t column = 0; column < kAsioColumnCount; ++column)
        if (rate <= kAsioColumnMaxRate[column]) return LevelRowOf(level).asioBufferFrames[column];
    return AsioBufferFramesAboveTable(rate);
}

static_assert(AsioBufferFrames(9, 44100) == 2048);
static_assert(AsioBufferFrames(0, 384000) == 384);
static_assert(AsioBufferFrames(3, 400000) == 1360);

}  // namespace quill
