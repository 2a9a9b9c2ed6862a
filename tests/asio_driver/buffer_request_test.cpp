// createBuffers' host list: refused before anything is made when it names channels that do
// not exist, else each buffer placed in its slot's sample block and recorded in the tables.
#include "asio/buffer_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asio/shared_blocks.h"

namespace quill::asio {
namespace {

// One 2-in/2-out device with 4-byte samples, opened in `slot`.
DeviceChannels TwoByTwo(int slot) {
    DeviceChannels device;
    // The slot is marked open separately from the device count, so tests can put a single device
    // in a slot other than 0.
    device.openFlags[static_cast<std::size_t>(slot)] = true;
    device.mainDevCount = 1;
    device.mainInputs = 2;
    device.mainOutputs = 2;
    return device;
}

ASIOBufferInfo Entry(bool input, ASIOLong channel) {
    // Both buffer addresses start as null; PlaceHostBuffers fills them in.
    return {input ? ASIOTrue : ASIOFalse, channel, {nullptr, nullptr}};
}

struct RequestCase {
    const char* name;
    std::vector<ASIOBufferInfo> list;
    ASIOError expected;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class BufferRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(BufferRequests, CheckedAgainstTheDevicesChannels) {
    const RequestCase& c = GetParam();
    // The size is passed separately, so the empty list arrives with a count of 0 and is expected
    // to be accepted.
    EXPECT_EQ(CheckBufferRequest(c.list.data(), static_cast<ASIOLong>(c.list.size()), TwoByTwo(0)),
              c.expected);
}

// ThreeInputsOnTwo names only existing channels and is refused for its count alone, three entries
// for two inputs. The last cases guard the lower and upper limits, down to INT32_MIN, where
// negating the number would overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferRequests,
    ::testing::Values(
        RequestCase{
            "AllFour", {Entry(true, 0), Entry(true, 1), Entry(false, 0), Entry(false, 1)}, ASE_OK},
        RequestCase{"Empty", {}, ASE_OK},
        RequestCase{"ThreeInputsOnTwo",
                    {Entry(true, 0), Entry(true, 1), Entry(true, 0)},
                    ASE_InvalidParameter},
        RequestCase{"ThreeOutputsOnTwo",
                    {Entry(false, 1), Entry(false, 1), Entry(false, 0)},
                    ASE_InvalidParameter},
        RequestCase{"InputBeyondTheDevice", {Entry(true, 2)}, ASE_InvalidParameter},
        RequestCase{
            "OutputBeyondTheDevice", {Entry(true, 0), Entry(false, 5)}, ASE_InvalidParameter},
        RequestCase{"NegativeChannel", {Entry(true, -1)}, ASE_InvalidParameter},
        RequestCase{"Channel512", {Entry(false, 512)}, ASE_InvalidParameter},
        RequestCase{"MostNegativeChannel", {Entry(false, INT32_MIN)}, ASE_InvalidParameter}),
    [](const ::testing::TestParamInfo<RequestCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

// A default DeviceChannels has no open slot and no channels, so even channel 0 is out of range.
TEST(BufferRequests, NothingIsAHostChannelWithoutADevice) {
    const ASIOBufferInfo entry = Entry(true, 0);
    EXPECT_EQ(CheckBufferRequest(&entry, 1, DeviceChannels{}), ASE_InvalidParameter);
}

// A sample block whose allocation is not 64-byte aligned, as the system's allocator may give.
class PlacedBuffers : public ::testing::Test {
protected:
    // One half of a host buffer: 256 samples of 4 bytes, 1024 bytes.
    static constexpr std::size_t kPeriodBytes = 256 * 4;

    std::byte* Block(int slot) {
        blocks_.emplace_back(SampleBlockBytes(4, 4));
        // Starting 8 bytes into the vector spoils any 64-byte alignment the allocation happened to
        // have, so SampleBlockStart has to move forward to an aligned address.
        std::byte* const start = SampleBlockStart(blocks_.back().data() + 8);
        starts_[static_cast<std::size_t>(slot)] = start;
        return start;
    }

    // Owns the memory behind starts_. When a second block makes the outer vector grow, the inner
    // vectors are moved and keep their storage, so addresses already handed out stay valid.
    std::vector<std::vector<std::byte>> blocks_;
    // Slots for which Block was not called stay null, which is how a slot without a sample block
    // is represented.
    SampleBlockStarts starts_{};
    BufferTables tables_;
};

TEST_F(PlacedBuffers, HalvesLieInTheSlotsSampleBlock) {
    std::byte* const start = Block(0);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(start) % 64, 0u);
    // Listed out of channel order on purpose, so that an address taken from the list position
    // instead of the channel number would be wrong.
    ASIOBufferInfo list[] = {Entry(true, 1), Entry(false, 0), Entry(true, 0), Entry(false, 1)};
    PlaceHostBuffers(list, 4, TwoByTwo(0), starts_, kPeriodBytes, tables_);

    struct Expected {
        std::size_t half0;
        std::size_t half1;
    };
    // Offsets follow from 1024 bytes per half and two halves per channel. Input 1 starts at 1 *
    // 2048, with its second half at 3072. The outputs follow the two inputs at 4096, so output 1
    // starts at 4096 + 2048 = 6144.
    const Expected expected[] = {{2048, 3072}, {4096, 5120}, {0, 1024}, {6144, 7168}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].buffers[0], start + expected[i].half0);
        EXPECT_EQ(list[i].buffers[1], start + expected[i].half1);
    }
    ASSERT_EQ(tables_.Created(Direction::Input).size(), 2u);
    // The tables keep list order: input 1 was listed before input 0, so it is the first entry.
    EXPECT_EQ(tables_.Created(Direction::Input)[0], (ChannelLocation{0, 1}));
    EXPECT_EQ(tables_.Created(Direction::Output)[1], (ChannelLocation{0, 1}));
    EXPECT_TRUE(tables_.IsActive(Direction::Input, 1));
    EXPECT_TRUE(tables_.IsActive(Direction::Output, 0));
}

TEST_F(PlacedBuffers, TheSecondControlDevicesBlockServesItsChannels) {
    // Slot 0 gets a block too, so using the wrong slot would give a plausible but different
    // address instead of null.
    Block(0);
    std::byte* const start = Block(1);
    ASIOBufferInfo list[] = {Entry(false, 1)};
    PlaceHostBuffers(list, 1, TwoByTwo(1), starts_, kPeriodBytes, tables_);
    EXPECT_EQ(list[0].buffers[0], start + 6144);
    EXPECT_EQ(tables_.Created(Direction::Output)[0], (ChannelLocation{1, 1}));
}

TEST_F(PlacedBuffers, AChannelNoSlotTakesGetsNullAddresses) {
    Block(0);
    DeviceChannels device = TwoByTwo(0);
    // With two main inputs ahead of it, this slot takes host inputs 2 and 3, so host channel 2
    // becomes channel 0 of slot 4.
    device.openFlags[4] = true;  // an extension slot that got no sample block
    device.extDevCount = 1;
    device.extInputs = 2;
    ASIOBufferInfo list[] = {Entry(true, 2), Entry(true, 7)};
    // Non-null values beforehand prove that the null addresses are written and not merely left
    // over.
    list[0].buffers[0] = list[1].buffers[1] = list;  // the host's leftovers
    PlaceHostBuffers(list, 2, device, starts_, kPeriodBytes, tables_);
    for (const ASIOBufferInfo& entry : list) {
        EXPECT_EQ(entry.buffers[0], nullptr);
        EXPECT_EQ(entry.buffers[1], nullptr);
    }
    // The entry is recorded even without an address. Channel 7 lies beyond the four inputs, so its
    // entry is a default location.
    EXPECT_EQ(tables_.Created(Direction::Input)[0], (ChannelLocation{4, 0}));
    EXPECT_EQ(tables_.Created(Direction::Input)[1], (ChannelLocation{}));
}

}  // namespace
}  // namespace quill::asio
