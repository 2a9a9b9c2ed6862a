// getChannels and getChannelInfo: counts, names, sample types, activity, refused numbers.
#include "asio/channel_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quill::asio {
namespace {

DeviceChannels OneDevice(int slot, std::int32_t inputs, std::int32_t outputs) {
    DeviceChannels device;
    // The slot is independent of the device count of 1, which lets the name cases tell a slot
    // number from a count.
    device.openFlags[static_cast<std::size_t>(slot)] = true;
    device.mainDevCount = 1;
    device.mainInputs = inputs;
    device.mainOutputs = outputs;
    return device;
}

ASIOChannelInfo Asked(bool input, ASIOLong channel) {
    ASIOChannelInfo info;
    // The filler makes unwritten fields recognisable: a type, group or active flag that the code
    // forgets to set keeps 0x5A bytes and fails the comparison.
    std::memset(&info, 0x5A, sizeof info);
    info.channel = channel;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    // A name the driver does not produce itself, so a kept name can be told from a written one.
    std::strcpy(info.name, "host");
    return info;
}

TEST(ReportChannels, CountsOrZeroWithoutADevice) {
    ASIOLong inputs = -1;
    ASIOLong outputs = -1;
    EXPECT_EQ(ReportChannels(OneDevice(1, 2, 2), &inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 2);
    // The variables still hold 2 from the call above, so this shows that they are reset to zero
    // and not left alone.
    EXPECT_EQ(ReportChannels(DeviceChannels{}, &inputs, &outputs), ASE_NotPresent);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 0);
}

struct NameCase {
    int slot;
    bool input;
    ASIOLong channel;
    const char* name;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << "slot " << c.slot << (c.input ? " input " : " output ") << c.channel;
}

class ChannelNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ChannelNames, FirstTwoChannelsOfASlotAreNamed) {
    const NameCase& c = GetParam();
    ASIOChannelInfo info = Asked(c.input, c.channel);
    // Four inputs and three outputs make channel 2 exist in both directions, so the cases for
    // further channels succeed and test only the name.
    ASSERT_EQ(FillChannelInfo(OneDevice(c.slot, 4, 3), BufferTables{}, 4, &info), ASE_OK);
    EXPECT_STREQ(info.name, c.name);
}

// Slot 0 has no number, while slot 3 gives (4) although just one device is open.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelNames,
    ::testing::Values(NameCase{0, true, 0, "IN"}, NameCase{0, true, 1, "IN(R)"},
                      NameCase{0, false, 0, "OUT"}, NameCase{0, false, 1, "OUT(R)"},
                      // The number is the slot plus one, not a device count.
                      NameCase{1, true, 0, "IN (2)"}, NameCase{1, true, 1, "IN(R) (2)"},
                      NameCase{1, false, 0, "OUT (2)"}, NameCase{3, false, 1, "OUT(R) (4)"},
                      // Further channels keep the host's name.
                      NameCase{0, true, 2, "host"}, NameCase{2, false, 2, "host"}));

struct TypeCase {
    std::int32_t bytesPerSample;
    ASIOSampleType type;
};

class SampleTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SampleTypes, ByBytesPerSample) {
    ASIOChannelInfo info = Asked(false, 1);
    // The sample width is a parameter of its own and does not come from the device description.
    ASSERT_EQ(FillChannelInfo(OneDevice(0, 2, 2), BufferTables{}, GetParam().bytesPerSample, &info),
              ASE_OK);
    EXPECT_EQ(info.type, GetParam().type);
    EXPECT_EQ(info.channelGroup, 0);
}

// Three bytes are reported as the 32-bit type, as four are. Two bytes and also 0 give the 16-bit
// type, so an unset width still yields a defined type.
INSTANTIATE_TEST_SUITE_P(Table, SampleTypes,
                         ::testing::Values(TypeCase{4, ASIOSTInt32LSB}, TypeCase{3, ASIOSTInt32LSB},
                                           TypeCase{2, ASIOSTInt16LSB},
                                           TypeCase{0, ASIOSTInt16LSB}));

TEST(ChannelInfo, ActiveOnceABufferWasCreatedForTheChannel) {
    const DeviceChannels device = OneDevice(0, 2, 2);
    BufferTables tables;
    ASIOChannelInfo before = Asked(true, 0);
    ASSERT_EQ(FillChannelInfo(device, tables, 4, &before), ASE_OK);
    EXPECT_EQ(before.isActive, ASIOFalse);

    // Only input 0 is recorded; output 0 has the same number and must stay inactive.
    tables.Record(Direction::Input, 0, {0, 0});
    ASIOChannelInfo input = Asked(true, 0);
    ASIOChannelInfo output = Asked(false, 0);
    ASSERT_EQ(FillChannelInfo(device, tables, 4, &input), ASE_OK);
    ASSERT_EQ(FillChannelInfo(device, tables, 4, &output), ASE_OK);
    EXPECT_EQ(input.isActive, ASIOTrue);
    EXPECT_EQ(output.isActive, ASIOFalse);
}

struct RefusedCase {
    const char* name;
    DeviceChannels device;
    bool input;
    ASIOLong channel;
    ASIOError expected;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedChannels : public ::testing::TestWithParam<RefusedCase> {};

// Numbers the host may not name are refused and the host's record is left as it was.
TEST_P(RefusedChannels, NothingWritten) {
    const RefusedCase& c = GetParam();
    // Kept as a reference copy, filler bytes included, to compare with after the refused call.
    const ASIOChannelInfo asked = Asked(c.input, c.channel);
    ASIOChannelInfo info = asked;
    EXPECT_EQ(FillChannelInfo(c.device, BufferTables{}, 4, &info), c.expected);
    // A bytewise comparison covers the name and the filler too, so a field written before the
    // number is checked would be caught.
    EXPECT_EQ(std::memcmp(&info, &asked, sizeof info), 0);
}

// BeyondTheTables asks for channel 512 of a device with 600 inputs: the device has it, but the
// tables end at 511. With no device the answer is ASE_NotPresent, even though channel 0 would be
// out of range as well.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedChannels,
    ::testing::Values(
        RefusedCase{"Negative", OneDevice(0, 2, 2), true, -1, ASE_InvalidParameter},
        RefusedCase{"MostNegative", OneDevice(0, 2, 2), false, INT32_MIN, ASE_InvalidParameter},
        RefusedCase{"BeyondTheDevice", OneDevice(1, 2, 2), true, 2, ASE_InvalidParameter},
        RefusedCase{"OutputBeyondTheDevice", OneDevice(0, 2, 2), false, 2, ASE_InvalidParameter},
        RefusedCase{"BeyondTheTables", OneDevice(0, 600, 2), true, 512, ASE_InvalidParameter},
        RefusedCase{"NoDevice", DeviceChannels{}, true, 0, ASE_NotPresent}),
    [](const ::testing::TestParamInfo<RefusedCase>& caseInfo) {
        // Test names may contain only letters and digits here, so the names in the table have no
        // spaces.
        return std::string(caseInfo.param.name);
    });

}  // namespace
}  // namespace quill::asio
