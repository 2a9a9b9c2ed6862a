// The two blocks of a slot: their sizes and where each channel lies in them.
#include "asio/shared_blocks.h"

#include <gtest/gtest.h>

namespace quill::asio {
namespace {

struct BlockSizeCase {
    std::uint32_t frames;
    std::uint32_t bytesPerSample;
    std::uint32_t channels;
    std::size_t sampleBlock;
    std::size_t streamBlock;
};

class BlockSizes : public ::testing::TestWithParam<BlockSizeCase> {};

TEST_P(BlockSizes, SampleBlockForTheLargestBufferStreamBlockForTheAskedOne) {
    const BlockSizeCase& c = GetParam();
    // The frame count is no argument here because this block is sized for 16384 frames whatever
    // the host asks: 2 halves * 16384 frames * 4 bytes * 4 channels + 64 = 524,352.
    EXPECT_EQ(SampleBlockBytes(c.bytesPerSample, c.channels), c.sampleBlock);
    // Each channel has a ring of 64 periods, and 104 bytes come before the rings: 256 frames * 4
    // bytes * 64 = 65,536, times 4 channels plus 104 = 262,248. The largest case, 2,139,095,144,
    // still lies below 2^31.
    EXPECT_EQ(StreamBlockBytes(c.frames, c.bytesPerSample, c.channels), c.streamBlock);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockSizes,
    ::testing::Values(BlockSizeCase{256, 4, 4, 524'352,
                                    262'248},  // 2 + 2 channels: each ring 65,536 bytes
                      BlockSizeCase{16384, 4, 4, 524'352, 16'777'320},
                      BlockSizeCase{48, 2, 4, 262'208, 24'680},
                      BlockSizeCase{16384, 4, 510, 66'846'784, 2'139'095'144}));  // largest counts

TEST(SampleBlock, UsableAreaStartsAtTheNext64ByteBoundary) {
    // The array itself must be aligned, or the expected addresses would depend on where the stack
    // put it. An aligned address stays as it is and others move up by at most 63 bytes, which the
    // 64 extra bytes of the sample block cover.
    alignas(64) std::byte block[256];
    EXPECT_EQ(SampleBlockStart(block), block);
    EXPECT_EQ(SampleBlockStart(block + 1), block + 64);
    EXPECT_EQ(SampleBlockStart(block + 63), block + 64);
    EXPECT_EQ(SampleBlockStart(block + 64), block + 64);
}

TEST(SlotCanHold, OneTo16384Frames) {
    EXPECT_FALSE(SlotCanHold(INT32_MIN));
    EXPECT_FALSE(SlotCanHold(-1));
    EXPECT_FALSE(SlotCanHold(0));
    EXPECT_TRUE(SlotCanHold(1));
    EXPECT_TRUE(SlotCanHold(16384));
    EXPECT_FALSE(SlotCanHold(16385));
}

struct ChannelPlaceCase {
    Direction direction;
    std::int32_t index;
    std::size_t firstHalf;  // 256 frames of 4 bytes, two inputs in the group
    std::size_t ring;
};

class ChannelPlaces : public ::testing::TestWithParam<ChannelPlaceCase> {};

// Inputs first, then outputs after the group's inputs; two halves or one ring each.
TEST_P(ChannelPlaces, InputsFirstThenOutputs) {
    const ChannelPlaceCase& c = GetParam();
    // With 1,024 bytes per period, output 0 follows two inputs of two halves each: 2 * 2 * 1,024 =
    // 4,096. Its ring likewise follows two input rings: 104 + 2 * 65,536.
    EXPECT_EQ(HostBufferOffset(c.direction, c.index, 2, 1024), c.firstHalf);
    EXPECT_EQ(RingOffset(c.direction, c.index, 2, 1024), c.ring);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelPlaces,
    ::testing::Values(ChannelPlaceCase{Direction::Input, 0, 0, 104},
                      ChannelPlaceCase{Direction::Input, 1, 2048, 104 + 65'536},
                      ChannelPlaceCase{Direction::Output, 0, 4096, 104 + 2 * 65'536},
                      ChannelPlaceCase{Direction::Output, 1, 6144, 104 + 3 * 65'536}));

}  // namespace
}  // namespace quill::asio
