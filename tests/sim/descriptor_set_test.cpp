// The descriptor sets the virtual device answers with, normal and malformed.
#include <gtest/gtest.h>

#include "platform/usb/descriptors.h"
#include "sim/qz7k/descriptor_set.h"

namespace quill::testing {
namespace {

// What one pass over a configuration set found. Every alternate setting has its own interface
// descriptor, so the interface counts are counts of settings.
struct Summary {
    bool malformed = false;
    int interfaces1 = 0, interfaces2 = 0, highInterfaces = 0;
    std::uint16_t rateBitmap = 0;
    bool format = false;
};

// Goes through the set once and offers each descriptor to every check. The result holds no
// pointers into the set, so a caller may pass a temporary.
Summary Walk(const std::vector<std::uint8_t>& set) {
    Summary s;
    quill::usb::DescriptorWalker walker(set.data(), set.size());
    quill::usb::DescriptorView v;
    while (walker.Next(&v)) {
        quill::usb::InterfaceDescriptor i;
        if (quill::usb::ParseInterfaceDescriptor(v, &i)) {
            s.interfaces1 += i.interfaceNumber == 1;
            s.interfaces2 += i.interfaceNumber == 2;
            s.highInterfaces += i.interfaceNumber >= 8;
        }
        // The length is tested before the bytes are read: with six bytes, the 16-bit bitmap at
        // offset 4 is the last thing in the descriptor.
        if (v.type == 0x24 && v.length == 6 && v.data[2] == qz7k::kVendorRateSubtype)
            s.rateBitmap = quill::usb::ReadLe16(v.data + 4);
        if (v.type == 0x24 && v.length == 11 && v.data[2] == 2) s.format = true;
    }
    // Read after the loop, because a fault ends the walk. Whatever was counted before the fault
    // stays in the summary.
    s.malformed = walker.malformed();
    return s;
}

TEST(DescriptorSet, DefaultDeviceHasThreeStreamingInterfacesAndAllNineRates) {
    qz7k::DescriptorOptions o;
    const auto set = qz7k::BuildConfigurationDescriptor(o);
    // Bytes 2 and 3 of a configuration descriptor hold the total length of the set, which must
    // match what was built.
    EXPECT_EQ(quill::usb::ReadLe16(set.data() + 2), set.size());
    const Summary s = Walk(set);
    EXPECT_FALSE(s.malformed);
    EXPECT_EQ(s.interfaces1, 2);
    EXPECT_EQ(s.interfaces2, 2);
    // Nine low bits, one for each supported rate.
    EXPECT_EQ(s.rateBitmap, 0x1FF);
    quill::usb::DeviceDescriptor d;
    const auto device = qz7k::BuildDeviceDescriptor(o);
    ASSERT_TRUE(quill::usb::ParseDeviceDescriptor(device.data(), device.size(), &d));
    EXPECT_EQ(d.bcdDevice, 0x0102);
}

struct Variant {
    qz7k::Malformation malformation;
    bool malformed;
    // Expected number of descriptors for interface 1, counting all its alternate settings.
    int playbackSettings;
    int highInterfaces;
    bool format;
    std::uint16_t rateBitmap;
};

class DescriptorVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(DescriptorVariants, ShowTheirFault) {
    qz7k::DescriptorOptions o;
    o.malformation = GetParam().malformation;
    const Summary s = Walk(qz7k::BuildConfigurationDescriptor(o));
    EXPECT_EQ(s.malformed, GetParam().malformed);
    EXPECT_EQ(s.interfaces1, GetParam().playbackSettings);
    EXPECT_EQ(s.highInterfaces, GetParam().highInterfaces);
    EXPECT_EQ(s.format, GetParam().format);
    EXPECT_EQ(s.rateBitmap, GetParam().rateBitmap);
}

// Only the first two variants break the walk itself, and they still yield both playback settings
// and the bitmap. In the others each descriptor has a valid length and the fault lies in the
// content, such as 13 settings for interface 1.
INSTANTIATE_TEST_SUITE_P(
    All, DescriptorVariants,
    ::testing::Values(Variant{qz7k::Malformation::ZeroLength, true, 2, 0, true, 0x1FF},
                      Variant{qz7k::Malformation::LengthPastEnd, true, 2, 0, true, 0x1FF},
                      Variant{qz7k::Malformation::NoRateDescriptor, false, 2, 0, true, 0},
                      Variant{qz7k::Malformation::NoFormat, false, 2, 0, true, 0x1FF},
                      Variant{qz7k::Malformation::ManyAlternates, false, 13, 0, true, 0x1FF},
                      Variant{qz7k::Malformation::HighInterface, false, 2, 1, true, 0x1FF}));

TEST(DescriptorSet, OptionsChangeRatesSpeedAndPacketSizes) {
    qz7k::DescriptorOptions o;
    o.rateBitmap = 0x002;
    o.speed = quill::usb::Speed::Full;
    o.idProduct = 0x0042;
    const Summary s = Walk(qz7k::BuildConfigurationDescriptor(o));
    EXPECT_EQ(s.rateBitmap, 0x002);
    const auto set = qz7k::BuildConfigurationDescriptor(o);
    // The walker reads from the vector's memory, so the set is kept in a named variable for the
    // whole loop.
    quill::usb::DescriptorWalker walker(set.data(), set.size());
    quill::usb::DescriptorView v;
    while (walker.Next(&v)) {
        quill::usb::EndpointDescriptor e;
        // The low two attribute bits give the transfer type, and 2 is bulk.
        if (quill::usb::ParseEndpointDescriptor(v, &e) && (e.attributes & 3) == 2) {
            EXPECT_EQ(e.maxPacketSize, 64);  // bulk at full speed
        }
    }
}

}  // namespace
}  // namespace quill::testing
