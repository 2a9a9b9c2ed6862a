// The rate table, its converter latency overrides, and the buffer level tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/buffer_level.h"
#include "shared/profile_latency.h"
#include "shared/rate_table.h"

namespace quill {
namespace {

// Checks nine rate rows plus a tenth row whose rate of 0 ends the table. Looking up rate 0 must
// give null and not that last row, so the search has to test for the end before it compares rates.
TEST(RateTable, DefaultRowsAndTerminator) {
    for (std::size_t i = 0; i < kSupportedRateCount; ++i) {
        const RateRow& row = kDefaultRateTable[i];
        EXPECT_EQ(static_cast<std::uint32_t>(row.rate), kSupportedRates[i]);
        // The minus applies before the division, which truncates toward zero: 44100 gives -44.
        EXPECT_EQ(row.reserved, -row.rate / 1000);
        EXPECT_EQ(row.extraMs, 0);
        EXPECT_EQ(row.extraMicroframes, 0);
        // The built-in millisecond and microframe columns are the latency rounded to nearest.
        EXPECT_EQ(row.latencyMs, (row.latencySamples * 1000 + row.rate / 2) / row.rate) << row.rate;
        // Adding half the rate before the division turns truncation into rounding. For 90 samples
        // at 32000, 22.5 microframes become 23 and 2.8 ms become 3.
        EXPECT_EQ(row.latencyMicroframes, (row.latencySamples * 8000 + row.rate / 2) / row.rate) << row.rate;
    }
    EXPECT_EQ(kDefaultRateTable[9].rate, 0);
    EXPECT_EQ(FindRateRow(kDefaultRateTable.data(), 0), nullptr);
    EXPECT_EQ(FindRateRow(kDefaultRateTable.data(), 22050), nullptr);
    EXPECT_EQ(FindRateRow(kDefaultRateTable.data(), 384000), &kDefaultRateTable[8]);
}

// Zeroing one rate hides that row and the rows after it, even though their data is still in the
// table.
TEST(RateTable, SearchStopsAtTheFirstTerminator) {
    RateTable table = kDefaultRateTable;
    table[3].rate = 0;  // 88200 now ends the table
    EXPECT_NE(FindRateRow(table.data(), 48000), nullptr);
    EXPECT_EQ(FindRateRow(table.data(), 96000), nullptr);
}

struct OverrideCase {
    std::uint32_t rate;
    std::uint32_t value;
    std::int32_t ms;
    std::int32_t microframes;
};

class ConverterLatencyOverride : public ::testing::TestWithParam<OverrideCase> {};

// Overrides drop the fraction where the built-in columns round. For 2000 samples at 384000, 5.2 ms
// is stored as 5 and 41.67 microframes as 41.
TEST_P(ConverterLatencyOverride, RecomputesWithTruncatingUnsignedDivision) {
    const OverrideCase c = GetParam();
    RateTable table = kDefaultRateTable;
    // Stops the test when the rate has no row, since the lookup below would then give null and the
    // next lines read through it.
    ASSERT_TRUE(ApplyConverterLatency(table.data(), c.rate, c.value));
    const RateRow* row = FindRateRow(table.data(), c.rate);
    EXPECT_EQ(row->latencySamples, static_cast<std::int32_t>(c.value));
    EXPECT_EQ(row->latencyMs, c.ms);
    EXPECT_EQ(row->latencyMicroframes, c.microframes);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConverterLatencyOverride,
    ::testing::Values(OverrideCase{32000, 90, 2, 22},    // truncated, unlike the built-in 3 and 23
                      OverrideCase{44100, 94, 2, 17},    //
                      OverrideCase{384000, 2000, 5, 41},  //
                      // The products wrap modulo 2^32: 5e9 -> 705032704, 4e10 -> 1345294336.
                      OverrideCase{48000, 5'000'000, 14688, 28026}),
    [](const ::testing::TestParamInfo<OverrideCase>& caseInfo) {
        // Test names may hold only letters, digits and underscores and must be unique, hence the
        // rate in whole thousands followed by the value: As44_94.
        return "As" + std::to_string(caseInfo.param.rate / 1000) + "_" + std::to_string(caseInfo.param.value);
    });

// Rate 0 is refused like an unknown one, so an override can't write into the terminator row. The
// byte comparison shows that a refused call leaves the whole table alone.
TEST(RateTable, OverrideOfAnUnknownRateIsIgnored) {
    RateTable table = kDefaultRateTable;
    EXPECT_FALSE(ApplyConverterLatency(table.data(), 22050, 10));
    EXPECT_FALSE(ApplyConverterLatency(table.data(), 0, 10));
    EXPECT_EQ(0, std::memcmp(table.data(), kDefaultRateTable.data(), sizeof(table)));
}

// Entry i of the overrides belongs to row i of the table. Entries left value-initialized count as
// absent, and rows 1 to 7 must stay identical byte for byte.
TEST(RateTable, OverridesApplyOnlyWherePresent) {
    RateTable table = kDefaultRateTable;
    ConverterLatencyOverrides overrides{};
    overrides[0] = {true, 90};    // As32
    overrides[8] = {true, 1000};  // As384
    ApplyConverterLatencyOverrides(table.data(), overrides);
    EXPECT_EQ(table[0].latencySamples, 90);
    EXPECT_EQ(table[0].latencyMs, 2);
    EXPECT_EQ(table[8].latencySamples, 1000);
    EXPECT_EQ(table[8].latencyMicroframes, 20);
    for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(0, std::memcmp(&table[i], &kDefaultRateTable[i], sizeof(RateRow)));
}

// The input side takes the odd sample, so the two shares always add up to the latency: 97 splits
// into 49 and 48. For 0xFFFFFFFF, adding one before halving would wrap to 0, so the halves have to
// be formed without that sum.
TEST(RateTable, SharesSplitTheLatencyAndReadItUnsigned) {
    EXPECT_EQ(InputShareOf(94), 47u);
    EXPECT_EQ(OutputShareOf(94), 47u);
    EXPECT_EQ(InputShareOf(97), 49u);
    EXPECT_EQ(OutputShareOf(97), 48u);
    // An override of 0xFFFFFFFF is a latency, not -1.
    EXPECT_EQ(InputShareOf(-1), 0x80000000u);
    EXPECT_EQ(OutputShareOf(-1), 0x7FFFFFFFu);
    EXPECT_EQ(InputShare(kDefaultRateTable.data(), 22050), 0u);
}

// The lookups apply the limit themselves, so callers may pass a raw stored level. The 2048 frames
// expected for 0xFFFFFFFF are the level 9 entry at 44100.
TEST(BufferLevel, ValuesAboveNineCountAsNine) {
    EXPECT_EQ(ClampBufferLevel(std::uint32_t{0}), 0u);
    EXPECT_EQ(ClampBufferLevel(std::uint32_t{9}), 9u);
    EXPECT_EQ(ClampBufferLevel(std::uint32_t{12}), 9u);  // a stored BufSize2 of 12
    EXPECT_EQ(ClampBufferLevel(std::int32_t{-1}), 9u);   // read as unsigned
    EXPECT_EQ(TransferMs(12), TransferMs(9));
    EXPECT_EQ(AsioBufferFrames(0xFFFFFFFFu, 44100), 2048u);
}

struct LevelCase {
    BufferLevel level;
    std::uint32_t rate;
    std::uint32_t transferMs;
    std::uint32_t queued;
    std::uint32_t asioFrames;
};

class LevelTable : public ::testing::TestWithParam<LevelCase> {};

// The queued time is the product of the two other columns, for example 10 ms x 7 transfers = 70 ms
// at level 9.
TEST_P(LevelTable, TransferGeometryAndAsioBuffer) {
    const LevelCase c = GetParam();
    EXPECT_EQ(TransferMs(c.level), c.transferMs);
    EXPECT_EQ(TransfersQueued(c.level), c.queued);
    EXPECT_EQ(QueuedMs(c.level), c.transferMs * c.queued);
    EXPECT_EQ(AsioBufferFrames(c.level, c.rate), c.asioFrames);
}

// The level 5 cases at 48000 and 48001 sit on either side of a step in the table: the boundary
// rate still gets 256 frames, and one more hertz gets 512.
INSTANTIATE_TEST_SUITE_P(Values, LevelTable,
                         ::testing::Values(LevelCase{9, 44100, 10, 7, 2048}, LevelCase{0, 44100, 1, 2, 48},
                                           LevelCase{5, 48000, 3, 4, 256}, LevelCase{5, 48001, 3, 4, 512},
                                           LevelCase{3, 96000, 1, 4, 192}, LevelCase{4, 192000, 2, 4, 512},
                                           LevelCase{0, 384000, 1, 2, 384}, LevelCase{9, 384000, 10, 7, 16384},
                                           LevelCase{8, 352800, 5, 5, 8192}),
                         [](const ::testing::TestParamInfo<LevelCase>& caseInfo) {
                             return "Level" + std::to_string(caseInfo.param.level) + "_" + std::to_string(caseInfo.param.rate);
                         });

// Past 384000 the size is 3.4 ms of frames, rounded up to a whole frame and then to a multiple of
// 16. The highest 32-bit rate gives 14602889 and then 14602896; its product with 34 is about 146
// billion, so it needs 64-bit arithmetic.
TEST(BufferLevel, AboveTheTableTheAsioBufferIgnoresTheLevel) {
    for (BufferLevel level = 0; level < kBufferLevelCount; ++level) {
        EXPECT_EQ(AsioBufferFrames(level, 400000), 1360u) << level;  // ((400000*34+9999)/10000+15)/16*16
        EXPECT_EQ(AsioBufferFrames(level, 384001), 1312u) << level;  // 1306 rounded up to 16
    }
    // No overflow for rates whose product with 34 exceeds 32 bits.
    EXPECT_EQ(AsioBufferFrames(5, 0xFFFFFFFFu), 14602896u);
}

TEST(BufferLevel, GuardFlags) {
    // Indexed by level: only levels 1 to 4 have the flag, and level 0 does not.
    const bool expected[kBufferLevelCount] = {false, true, true, true, true, false, false, false, false, false};
    for (BufferLevel level = 0; level < kBufferLevelCount; ++level) EXPECT_EQ(GuardFlag(level), expected[level]);
}

// The sum is the queued time of the level in frames, rounded to nearest, plus the output half of
// the converter latency. The input half is left out.
TEST(QueueLatency, TransfersRoundedPlusOutputShare) {
    // Level 5: 3 ms x 4 transfers. 44100: 529.2 -> 529, plus 47.
    EXPECT_EQ(QueueLatency(kDefaultRateTable.data(), 44100, 5), 529u + 47u);
    // 48000 at level 9: 70 ms = 3360 frames, plus floor(97/2).
    EXPECT_EQ(QueueLatency(kDefaultRateTable.data(), 48000, 9), 3360u + 48u);
    // A rate absent from the table has no converter term: 22050 x 12 / 1000 = 264.6 -> 265.
    EXPECT_EQ(QueueLatency(kDefaultRateTable.data(), 22050, 5), 265u);
}

}  // namespace
}  // namespace quill
