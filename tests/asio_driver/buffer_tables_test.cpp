// The buffer tables: what createBuffers records, what clearing leaves, and that channel
// numbers outside the tables touch nothing.
#include "asio/buffer_tables.h"

#include <gtest/gtest.h>

namespace quill::asio {
namespace {

// Counts over both directions and all 512 channels, so a flag set in the wrong place is noticed as
// well as a missing one.
int ActiveFlags(const BufferTables& tables) {
    int count = 0;
    for (Direction direction : {Direction::Input, Direction::Output})
        for (std::int32_t channel = 0; channel < kMaxHostChannels; ++channel)
            count += tables.IsActive(direction, channel) ? 1 : 0;
    return count;
}

TEST(BufferTables, RecordsInListOrderAndClears) {
    BufferTables tables;
    // Channel 1 goes first so that list order and channel order differ; the entries must come back
    // in the order of the calls.
    tables.Record(Direction::Input, 1, {0, 1});
    tables.Record(Direction::Input, 0, {0, 0});
    tables.Record(Direction::Output, 1, {0, 1});

    ASSERT_EQ(tables.Created(Direction::Input).size(), 2u);
    EXPECT_EQ(tables.Created(Direction::Input)[0], (ChannelLocation{0, 1}));
    EXPECT_EQ(tables.Created(Direction::Input)[1], (ChannelLocation{0, 0}));
    EXPECT_EQ(tables.Created(Direction::Output).size(), 1u);
    EXPECT_TRUE(tables.IsActive(Direction::Input, 0));
    EXPECT_TRUE(tables.IsActive(Direction::Output, 1));
    // Input 0 was recorded but output 0 was not, so the flags of the two directions must be
    // separate.
    EXPECT_FALSE(tables.IsActive(Direction::Output, 0));

    tables.Clear();
    EXPECT_TRUE(tables.Created(Direction::Input).empty());
    EXPECT_TRUE(tables.Created(Direction::Output).empty());
    EXPECT_EQ(ActiveFlags(tables), 0);
    // The next creation starts again at the first map entry.
    tables.Record(Direction::Input, 0, {1, 0});
    // If Clear left the entry count alone, this record would land after the old ones and entry 0
    // would not be {1, 0}.
    EXPECT_EQ(tables.Created(Direction::Input)[0], (ChannelLocation{1, 0}));
}

// Records 515 entries using only channels 0 and 1. Repeated channels take an entry each, so the
// table does fill up, and the last three are dropped without spilling into the input table.
TEST(BufferTables, KeepsAtMost512EntriesPerDirection) {
    BufferTables tables;
    for (std::int32_t i = 0; i < kMaxHostChannels + 3; ++i)
        tables.Record(Direction::Output, i % 2, {0, i % 2});
    EXPECT_EQ(tables.Created(Direction::Output).size(), static_cast<std::size_t>(kMaxHostChannels));
    EXPECT_TRUE(tables.Created(Direction::Input).empty());
}

class ChannelOutsideTables : public ::testing::TestWithParam<std::int32_t> {};

// A channel number outside 0..511 keeps its map entry but sets no flag, in either table.
TEST_P(ChannelOutsideTables, SetsNoFlag) {
    for (Direction direction : {Direction::Input, Direction::Output}) {
        // New tables for each direction, so the size of 1 below counts this record alone.
        BufferTables tables;
        tables.Record(direction, GetParam(), {});
        // Looks at all flags rather than one, since an unchecked index such as 512 could hit a
        // neighbouring table's flag.
        EXPECT_EQ(ActiveFlags(tables), 0);
        EXPECT_FALSE(tables.IsActive(direction, GetParam()));
        EXPECT_EQ(tables.Created(direction).size(), 1u);
    }
}

// 512 is the first number past the end and -1 the last before the start; INT32_MAX shows up an
// index calculation that overflows.
INSTANTIATE_TEST_SUITE_P(Numbers, ChannelOutsideTables,
                         ::testing::Values(-1, -512, 512, 513, INT32_MAX));

}  // namespace
}  // namespace quill::asio
