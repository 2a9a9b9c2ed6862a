// The channel walk: host channel numbers over the open slots, main group first.
#include "asio/channel_map.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::asio {
namespace {

// One row of the walk table. The expected location is a slot and the channel's index within that
// slot, and a number that no open slot covers is expected as -1 for both.
struct WalkCase {
    const char* name;
    std::array<bool, kSlotCount> openFlags;
    std::int32_t mainCount;
    std::int32_t extCount;
    std::int32_t channel;
    ChannelLocation expected;
};

// GoogleTest finds this by argument type and prints the row's name in failures instead of its raw
// bytes.
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

DeviceChannels DeviceFor(const WalkCase& c) {
    DeviceChannels device;
    device.openFlags = c.openFlags;
    device.mainInputs = c.mainCount;
    device.extInputs = c.extCount;
    // With 2 inputs and 3 outputs per device, channel 3 over slots 0 and 2 is {2, 1} by inputs but
    // would be {2, 0} by outputs.
    device.mainOutputs = c.mainCount + 1;  // the other direction's counts must not be used
    device.extOutputs = c.extCount + 1;
    return device;
}

constexpr std::array<bool, kSlotCount> kSlot0 = {true,  false, false, false,
                                                 false, false, false, false};
constexpr std::array<bool, kSlotCount> kSlot1 = {false, true,  false, false,
                                                 false, false, false, false};
constexpr std::array<bool, kSlotCount> kSlots0And2 = {true,  false, true,  false,
                                                      false, false, false, false};
// One slot in each group: slot 1 takes channels 0 and 1 of the main count, so channel 5 is index 5
// - 2 = 3 in slot 5, which uses the extension count.
constexpr std::array<bool, kSlotCount> kSlots1And5 = {false, true, false, false,
                                                      false, true, false, false};

class ChannelWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ChannelWalk, FindsSlotAndIndex) {
    const WalkCase& c = GetParam();
    EXPECT_EQ(WalkChannel(DeviceFor(c), Direction::Input, c.channel), c.expected);
}

// INT32_MIN has its own row because subtracting a slot's count from it would overflow, so it must
// be refused before any arithmetic. The empty braces in the last row set every flag to false.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelWalk,
    ::testing::Values(WalkCase{"FirstSlotLeft", kSlot0, 2, 0, 0, {0, 0}},
                      WalkCase{"FirstSlotRight", kSlot0, 2, 0, 1, {0, 1}},
                      WalkCase{"BeyondTheOnlyDevice", kSlot0, 2, 0, 2, {-1, -1}},
                      WalkCase{"SecondControlDevice", kSlot1, 2, 0, 1, {1, 1}},
                      WalkCase{"NextOpenSlotTakesTheRest", kSlots0And2, 2, 0, 3, {2, 1}},
                      WalkCase{"ExtensionGroupAfterMain", kSlots1And5, 2, 4, 5, {5, 3}},
                      WalkCase{"ClosedSlotsContributeNothing", kSlot1, 2, 0, 0, {1, 0}},
                      WalkCase{"Negative", kSlot0, 2, 0, -1, {-1, -1}},
                      WalkCase{"MostNegative", kSlot0, 2, 0, INT32_MIN, {-1, -1}},
                      WalkCase{"NoOpenSlot", {}, 2, 2, 0, {-1, -1}}),
    [](const ::testing::TestParamInfo<WalkCase>& caseInfo) {
        // The name becomes part of the test's name, so each row needs a unique one made of letters
        // and digits.
        return std::string(caseInfo.param.name);
    });

TEST(ChannelWalk, OutputsUseTheOutputCounts) {
    DeviceChannels device;
    device.openFlags = kSlots0And2;
    device.mainInputs = 1;
    device.mainOutputs = 3;
    // Slot 0 takes outputs 0 to 2, so 4 - 3 = 1 in slot 2. By the input count of 1, channel 4
    // would lie beyond both devices.
    EXPECT_EQ(WalkChannel(device, Direction::Output, 4), (ChannelLocation{2, 1}));
}

struct HostChannelCase {
    std::int32_t channel;
    bool isHostChannel;
};

class HostChannels : public ::testing::TestWithParam<HostChannelCase> {};

// Host channel numbers stop at the channel count and never reach the tables' 512 entries.
TEST_P(HostChannels, OnlyNumbersBelowCountAnd512) {
    DeviceChannels device;
    device.openFlags = kSlot0;
    device.mainDevCount = 1;
    device.mainInputs = 600;  // more than the tables hold
    device.mainOutputs = 2;
    EXPECT_EQ(device.IsHostChannel(Direction::Input, GetParam().channel), GetParam().isHostChannel);
    // The same rows run against 2 outputs, where the channel count is the limit and not the table
    // size.
    EXPECT_EQ(device.IsHostChannel(Direction::Output, GetParam().channel),
              GetParam().channel == 0 || GetParam().channel == 1);
}

// 511 is the last number the tables can hold. 599 is below the 600 inputs and still refused, so
// both limits must apply.
INSTANTIATE_TEST_SUITE_P(Table, HostChannels,
                         ::testing::Values(HostChannelCase{-1, false}, HostChannelCase{0, true},
                                           HostChannelCase{1, true}, HostChannelCase{511, true},
                                           HostChannelCase{512, false},
                                           HostChannelCase{599, false}));

TEST(ChannelCounts, MainAndExtensionGroups) {
    DeviceChannels device;
    device.mainDevCount = 2;
    device.mainInputs = 2;
    device.mainOutputs = 4;
    device.extDevCount = 1;
    device.extInputs = 8;
    device.extOutputs = 6;
    // Each group gives devices times channels: 2 * 2 + 1 * 8 = 12 inputs and 2 * 4 + 1 * 6 = 14
    // outputs.
    EXPECT_EQ(device.ChannelCount(Direction::Input), 12);
    EXPECT_EQ(device.ChannelCount(Direction::Output), 14);
    // A slot's channels are its inputs plus its outputs. Slot 3 is still in the main group with 2
    // + 4 = 6, and slot 4 begins the extension group with 8 + 6 = 14.
    EXPECT_EQ(device.SlotChannels(3), 6);
    EXPECT_EQ(device.SlotChannels(4), 14);
}

}  // namespace
}  // namespace quill::asio
