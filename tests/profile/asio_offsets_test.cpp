// ComputeAsioOffsets: the figures the kernel driver and the ASIO driver must agree on.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "shared/asio_offsets.h"

namespace quill {
namespace {

struct OffsetCase {
    std::uint32_t frames;
    std::uint32_t rate;
    BufferLevel level;
    std::int32_t startOffset;
    std::int32_t extraLatency;
};

void PrintTo(const OffsetCase& c, std::ostream* os) {
    *os << "A " << c.frames << ", R " << c.rate << ", level " << c.level;
}

class AsioOffsetsTable : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(AsioOffsetsTable, OffsetAndExtraLatency) {
    const OffsetCase c = GetParam();
    AsioOffsets out{};
    ASSERT_TRUE(ComputeAsioOffsets(c.frames, c.rate, c.level, &out));
    EXPECT_EQ(out.startOffset, c.startOffset);
    EXPECT_EQ(out.extraLatency, c.extraLatency);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, AsioOffsetsTable,
    ::testing::Values(OffsetCase{48, 44100, 0, 11, 87},      // A > c
                      OffsetCase{32, 44100, 0, 21, 58},      // A < c
                      OffsetCase{44, 44100, 0, 42, 93},      // A = c, offset folded back into the buffer
                      OffsetCase{256, 44100, 5, 252, 143},   // the ASIO driver's worked example
                      OffsetCase{96, 48000, 3, 52, 111},     // guard of 11 frames
                      OffsetCase{2048, 44100, 9, 1898, 604},  // level 9: 441 frames per transfer
                      OffsetCase{45, 44100, 0, 5, 90},        // A = c + 1
                      OffsetCase{88, 44100, 0, 48, 92},        // A = 2c
                      OffsetCase{1, 44100, 0, 2, 45},         // one-frame buffer
                      OffsetCase{2, 2000, 0, 0, 9}),          // smallest transfer: two frames, A = c
    [](const ::testing::TestParamInfo<OffsetCase>& caseInfo) {
        return "A" + std::to_string(caseInfo.param.frames) + "_R" + std::to_string(caseInfo.param.rate) + "_Level" +
               std::to_string(caseInfo.param.level);
    });

TEST(AsioOffsets, GuardDependsOnRateAndLevelFlag) {
    AsioOffsets withGuard{};
    AsioOffsets without{};
    // Levels 3 and 0 both carry 1 ms transfers; only level 3 has the guard flag.
    ASSERT_TRUE(ComputeAsioOffsets(256, 192000, 3, &withGuard));
    ASSERT_TRUE(ComputeAsioOffsets(256, 192000, 0, &without));
    EXPECT_EQ(withGuard.startOffset, without.startOffset);
    EXPECT_EQ(withGuard.extraLatency - without.extraLatency, 192000 * 11 / 44100);
}

struct FailureCase {
    std::uint32_t frames;
    std::uint32_t rate;
    BufferLevel level;
};

class AsioOffsetsFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AsioOffsetsFailure, FailsAndLeavesOutputsUnwritten) {
    const FailureCase c = GetParam();
    AsioOffsets out{-7, -9};
    EXPECT_FALSE(ComputeAsioOffsets(c.frames, c.rate, c.level, &out));
    EXPECT_EQ(out.startOffset, -7);
    EXPECT_EQ(out.extraLatency, -9);
}

INSTANTIATE_TEST_SUITE_P(Inputs, AsioOffsetsFailure,
                         ::testing::Values(FailureCase{0, 44100, 5}, FailureCase{256, 0, 5}, FailureCase{0, 0, 0},
                                           // One frame per transfer would divide by zero.
                                           FailureCase{256, 1500, 0}, FailureCase{1, 1999, 3},
                                           // No frame per transfer at all.
                                           FailureCase{256, 999, 0}),
                         [](const ::testing::TestParamInfo<FailureCase>& caseInfo) {
                             return "A" + std::to_string(caseInfo.param.frames) + "_R" + std::to_string(caseInfo.param.rate) +
                                    "_Level" + std::to_string(caseInfo.param.level);
                         });

TEST(AsioOffsets, LevelAboveNineComputesAsNine) {
    AsioOffsets nine{};
    AsioOffsets twelve{};
    ASSERT_TRUE(ComputeAsioOffsets(2048, 44100, 9, &nine));
    ASSERT_TRUE(ComputeAsioOffsets(2048, 44100, 12, &twelve));
    EXPECT_EQ(nine.startOffset, twelve.startOffset);
    EXPECT_EQ(nine.extraLatency, twelve.extraLatency);
}

// Sizes a caller may pass from outside compute in wrapping 32-bit arithmetic; the
// sanitizer build checks that nothing overflows undefinedly on the way.
TEST(AsioOffsets, ExtremeSizesStayDefined) {
    const std::uint32_t sizes[] = {std::numeric_limits<std::uint32_t>::max(), 0x80000000u, 0x7FFFFFFFu, 1u << 20};
    const std::uint32_t rates[] = {2000, 44100, 384000, std::numeric_limits<std::uint32_t>::max()};
    for (std::uint32_t a : sizes)
        for (std::uint32_t r : rates)
            for (BufferLevel level : {0u, 4u, 9u}) {
                AsioOffsets out{};
                ComputeAsioOffsets(a, r, level, &out);
            }
    SUCCEED();
}

}  // namespace
}  // namespace quill
