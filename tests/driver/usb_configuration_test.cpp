// The USB side of start: the stream format record from the descriptors, the pipe records,
// the MIDI interface's alternate setting, and robustness against malformed descriptor sets.
#include "driver/core/usb_configuration.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using qz7k::Malformation;
using testing::DriverTest;

// Plugs simulated devices with chosen descriptors and checks what the start left in the device
// context, then changes alternate settings on a started device. Rates are compared as a bitmap
// built from the flags of each slot, where bit k - 1 stands for slot k; slot 0 has no bit and
// needs its own check. A malformed descriptor set ends in one of two ways: no context at all, or a
// context holding just the rates and settings that could be parsed. Streaming pipes have no handle
// until an alternate setting is selected and the pipe record is set up.
std::uint16_t FlagsAsBitmap(const std::uint8_t (&flags)[driver::kRateSlots]) {
    std::uint16_t bitmap = 0;
    for (std::size_t k = 1; k < driver::kRateSlots; ++k)
        if (flags[k] != 0) bitmap = static_cast<std::uint16_t>(bitmap | 1u << (k - 1));
    return bitmap;
}

TEST_F(DriverTest, StartBuildsTheRateListAndPipeRecordsFromTheDescriptors) {
    qz7k::DeviceOptions options;
    // Bits 0, 1, 2 and 8 are set, so slots 1, 2, 3 and 9 carry a flag.
    options.descriptors.rateBitmap = 0x0107;  // 32000, 44100, 48000 and 384000 Hz
    options.descriptors.playbackPacketSize = 200;
    options.descriptors.capturePacketSize = 100;
    plug(0, options);
    driver::DeviceContext* c = context(0);
    ASSERT_NE(c, nullptr);
    const driver::StreamFormatRecord& f = c->usb.streamFormats;
    EXPECT_EQ(f.layoutFlag, 0u);
    EXPECT_EQ(FlagsAsBitmap(f.playback.rateFlags), 0x0107);
    EXPECT_EQ(FlagsAsBitmap(f.capture.rateFlags), 0x0107);
    EXPECT_EQ(f.playback.rateFlags[0], 0) << "the default slot is never offered";
    EXPECT_EQ(f.playback.maxPacketSizes[driver::RateSlot(48000)], 200);
    // 88200 Hz is not in the bitmap, so its slot keeps a packet size of 0.
    EXPECT_EQ(f.playback.maxPacketSizes[driver::RateSlot(88200)], 0);
    EXPECT_EQ(f.capture.maxPacketSizes[driver::RateSlot(384000)], 100);
    for (std::size_t k = 0; k < driver::kRateSlots; ++k) EXPECT_EQ(f.alternateForRate[k], f.playback.rateFlags[k]);

    // The streaming interfaces sit in their zero-bandwidth setting: no pipe yet.
    EXPECT_EQ(c->usb.playbackPipe.handle, nullptr);
    EXPECT_EQ(c->usb.capturePipe.handle, nullptr);
    EXPECT_NE(c->usb.midiPipeA.handle, nullptr);
    EXPECT_NE(c->usb.midiPipeB.handle, nullptr);
    // Bit 7 of a USB endpoint address gives the direction and is clear for OUT.
    EXPECT_EQ(c->usb.midiPipeA.endpointAddress & 0x80, 0) << "pipe 0 of the MIDI interface is OUT";
    EXPECT_EQ(c->usb.midiInputMode, 0u);
    EXPECT_EQ(driver::DeviceRelease(c->usb), 0x0102);
}

TEST_F(DriverTest, DescriptorVariantsStartSafelyWithWhatTheyDescribe) {
    struct Case {
        Malformation malformation;
        int alternates;
        bool hasContext;
        std::uint16_t playbackRates;
        std::uint32_t playbackSettings;
    };
    // The last two columns are compared only when a context is expected, so the zeros in rows
    // without one are never looked at.
    const Case cases[] = {
        {Malformation::None, 3, true, 0x1FF, 3},
        {Malformation::NoRateDescriptor, 1, true, 0, 0},
        {Malformation::ManyAlternates, 1, true, 0x1FF, 9},   // only nine are parsed
        {Malformation::HighInterface, 1, true, 0x1FF, 1},    // interface 8 is never used
        {Malformation::ZeroLength, 1, false, 0, 0},          // the set ends inside interface 2: no MIDI
        {Malformation::LengthPastEnd, 1, true, 0x1FF, 1},
        {Malformation::NoCapture, 1, false, 0, 0},           // no capture pipe: the device gives up
    };
    // Each case gets a port of its own and is unplugged before the next one starts.
    int port = 0;
    for (const Case& c : cases) {
        qz7k::DeviceOptions options;
        options.descriptors.malformation = c.malformation;
        options.descriptors.alternateSettings = c.alternates;
        plug(port, options);
        driver::DeviceContext* ctx = context(port);
        const char* name = qz7k::MalformationName(c.malformation);
        ASSERT_EQ(ctx != nullptr, c.hasContext) << name;
        if (ctx != nullptr) {
            EXPECT_EQ(FlagsAsBitmap(ctx->usb.streamFormats.playback.rateFlags), c.playbackRates) << name;
            EXPECT_EQ(ctx->usb.streamFormats.playback.validSettings, c.playbackSettings) << name;
        }
        // The unplug has to succeed even for a device whose start gave it no context.
        ASSERT_EQ(pnp_->unplug(port), STATUS_SUCCESS) << name;
        ++port;
    }
}

TEST_F(DriverTest, AlternateSettingSelectionGuardsTheInterfaceTableAndSkipsNoChanges) {
    auto device = plug(0);
    driver::UsbDevice& usb = context(0)->usb;
    // A number outside the interface table and a setting the interface does not have are told
    // apart by their status.
    EXPECT_EQ(driver::SelectAlternateSetting(usb, 8, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(driver::SelectAlternateSetting(usb, 1, 7), STATUS_UNSUCCESSFUL) << "no such setting";

    // The description's address serves as the evidence: if it is unchanged, the entry was not
    // replaced.
    usb::InterfaceInfo* before = usb.interfaces[driver::kMidiInterface].info;
    EXPECT_EQ(driver::ChangeMidiInputMode(usb, 0), STATUS_SUCCESS);
    EXPECT_EQ(usb.interfaces[driver::kMidiInterface].info, before) << "the same mode sends nothing";
    EXPECT_EQ(driver::ChangeMidiInputMode(usb, 1), STATUS_SUCCESS);
    EXPECT_EQ(usb.midiInputMode, 1u);
    EXPECT_EQ(device->alternateSetting(driver::kMidiInterface), 1);
    // Without memory for the description nothing is selected and the entry stays.
    before = usb.interfaces[driver::kMidiInterface].info;
    // The mode is 1 at this point, so asking for 0 is a real change and gets as far as the
    // allocation; asking for 1 again would return before it.
    machine().pool().failAllocations(1);
    EXPECT_EQ(driver::ChangeMidiInputMode(usb, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(usb.interfaces[driver::kMidiInterface].info, before);
    EXPECT_EQ(usb.midiInputMode, 1u);
    EXPECT_EQ(device->alternateSetting(driver::kMidiInterface), 1);

    // The selection has to come first: in the zero-bandwidth setting the interface has no pipe 0
    // for SetUpPipeRecord to record.
    ASSERT_EQ(driver::SelectAlternateSetting(usb, driver::kPlaybackInterface, 1), STATUS_SUCCESS);
    EXPECT_EQ(driver::SetUpPipeRecord(usb, usb.playbackPipe, driver::kPlaybackInterface, 0), STATUS_SUCCESS);
    EXPECT_NE(usb.playbackPipe.handle, nullptr);
    EXPECT_EQ(usb.playbackPipe.type, usb::PipeType::Isochronous);
}

}  // namespace
}  // namespace quill
