// The packet arithmetic on its own: nominal and substitute counts, the millisecond frame
// accumulator of the pre-roll, the frame distribution of a playback transfer, and the
// frame distance that aligns a device to another.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/engine/packet_arithmetic.h"

namespace quill::driver {
namespace {

TEST(PacketArithmetic, NominalFramesAndShortThresholdAt44100) {
    EXPECT_EQ(NominalPacketFrames(44100), 5u);
    EXPECT_EQ(ShortPacketThreshold(44100), 2u);  // 0 or 1 frames is a short packet
}

TEST(PacketArithmetic, SubstitutesAverageTheDeviceRateOverEightThousandMicroframes) {
    SubstituteCounter counter;
    counter.Reset(44100);
    EXPECT_EQ(counter.base(), 5u);
    EXPECT_EQ(counter.remainder(), 4056u);
    // The accumulator reaches 8000 at the second substitution, then every second or so.
    const std::array<std::uint32_t, 6> expected = {5, 6, 5, 6, 5, 6};
    for (std::uint32_t want : expected) EXPECT_EQ(counter.Next(), want);
    counter.Reset(44100);
    std::uint64_t total = 0;
    for (int i = 0; i < 8000; ++i) total += counter.Next();
    EXPECT_EQ(total, 44056u) << "B = Rd - Rd/1000 frames per 8000 substitutions";
}

TEST(PacketArithmetic, PreRollTransfersFollowTheMillisecondAccumulator) {
    struct Case {
        std::uint32_t rate, transferMs;
        std::vector<std::uint32_t> frames;
    };
    const Case cases[] = {
        {44100, 3, {132, 132, 132, 133}},  // +100 per ms reaches 1000 in the tenth ms
        {44100, 1, {44, 44, 44, 44, 44, 44, 44, 44, 44, 45}},
        {44100, 10, {441, 441, 441}},
        {48000, 2, {96, 96}},
    };
    for (const Case& c : cases) {
        MillisecondFrames frames;
        frames.Reset(c.rate);
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(frames.Next(c.transferMs), c.frames[i]) << c.rate << " Hz, " << c.transferMs << " ms, transfer " << i;
    }
}

TEST(PacketArithmetic, OneHundredThirtyThreeFramesOverTwentyFourPackets) {
    usb::IsoPacket packets[24];
    DistributeFrames(133, 24, packets);
    std::uint32_t total = 0, offset = 0;
    std::vector<std::uint32_t> sixes;
    for (std::uint32_t i = 0; i < 24; ++i) {
        EXPECT_EQ(packets[i].offset, offset) << "packet " << i;
        const std::uint32_t frames = packets[i].length / 8;
        EXPECT_TRUE(frames == 5 || frames == 6) << "packet " << i;
        if (frames == 6) sixes.push_back(i + 1);
        offset += packets[i].length;
        total += packets[i].length;
    }
    EXPECT_EQ(total, 1064u);
    // 5, 6, 5, 6, ... with two sixes in a row at packets 12-13 and 23-24 (counting from 1).
    const std::vector<std::uint32_t> expected = {2, 4, 6, 8, 10, 12, 13, 15, 17, 19, 21, 23, 24};
    EXPECT_EQ(sixes, expected);
}

TEST(PacketArithmetic, DistributionCoversEveryFrameForAnyCount) {
    for (std::uint32_t packets : {8u, 24u, 80u}) {
        for (std::uint32_t frames : {1u, 5u, 44u, 133u, 441u, 640u}) {
            std::vector<usb::IsoPacket> out(packets);
            DistributeFrames(frames, packets, out.data());
            std::uint32_t total = 0;
            for (const auto& p : out) {
                EXPECT_LE(p.length / 8, frames / packets + 1);
                EXPECT_EQ(p.offset, total);
                total += p.length;
            }
            EXPECT_EQ(total, frames * 8) << frames << " frames over " << packets;
        }
    }
}

TEST(PacketArithmetic, AlignmentTransferLength) {
    struct Case {
        std::uint32_t own, partner, transferMs, packets;
    };
    const Case cases[] = {
        {1005, 1000, 3, 8},          // k = 2: one millisecond of packets
        {1004, 1000, 3, 16},         // k = 1
        {1006, 1000, 3, 0},          // already on the partner's boundaries
        {1000, 1000, 1, 0},          // 1 ms transfers are always aligned
        {1017, 1000, 10, 24},        // k = 7
        {2, 0xFFFFFFFEu, 3, 16},     // across the counter's wrap: 4 frames apart, k = 1
        {0, 0xFFFFFFFDu, 3, 0},      // 3 frames apart across the wrap
        {1003, 1000, 5, 16},         // k = 3
        // The partner's last start is later than ours: k = distance mod T_ms in [0, T_ms).
        {999, 1000, 3, 8},           // -1 frame: k = 2
        {999, 1000, 5, 8},           // k = 4
        {998, 1000, 3, 16},          // k = 1
        {997, 1000, 3, 0},           // a whole transfer behind
        {990, 1000, 10, 0},
        {993, 1000, 10, 56},         // k = 3
        {0xFFFFFFFFu, 0, 3, 8},      // behind across the wrap: -1 frame
        {0xFFFFFFFEu, 1, 3, 0},      // -3 frames
        {0xFFFFFFFDu, 2, 5, 0},      // -5 frames
        {0xFFFFFFFDu, 2, 3, 16},     // -5 frames: k = 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(AlignmentPackets(c.own, c.partner, c.transferMs), c.packets)
            << c.own << " against " << c.partner << ", " << c.transferMs << " ms";
}

}  // namespace
}  // namespace quill::driver
