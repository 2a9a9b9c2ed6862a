// Registration at bring-up: the subdevices in order (MIDI first), the per-rate topology and the wave
// filters, and the physical connections for the device's rate.
#include "tests/ports/ports_fixture.h"

namespace quill::testing {
namespace {

using sim::audio::PhysicalConnectionView;

// Each test plugs a device with a chosen rate bitmap or bus speed, then reads back what the audio
// stack holds for the adapter: names, pins, nodes and connections. Expected pin numbers follow
// from how many rates the bitmap offers and where the current rate stands among them.
class RegistrationTest : public PortsTest {};

TEST_F(RegistrationTest, BringUpRegistersMidiTopologyThenTheTwoWavePorts) {
    plugDevice();
    // Compared unsorted, since the order of registration is part of what is checked.
    EXPECT_EQ(subdeviceNames(), (std::vector<std::string>{"Midi1-1", "Topology", "WaveOut1-1", "WaveIn1-1"}));
    EXPECT_EQ(subdevice("Midi1-1").portClass, "midi");
    EXPECT_EQ(subdevice("Topology").portClass, "topology");
    EXPECT_EQ(subdevice("WaveOut1-1").portClass, "wave-cyclic");
    EXPECT_EQ(subdevice("WaveIn1-1").portClass, "wave-cyclic");
}

TEST_F(RegistrationTest, TwelvePinTopologyAndItsConnectionsAt48000) {
    plugDevice(RateBits({44100, 48000, 96000}));
    ASSERT_TRUE(setRate(48000));
    const auto topology = subdevice("Topology");
    // These sizes are fatal assertions because the loops below index pins and connections
    // directly.
    ASSERT_EQ(topology.pins.size(), 12u);
    ASSERT_EQ(topology.nodes.size(), 6u);
    for (const auto& node : topology.nodes) EXPECT_EQ(node, "sum");
    // Render inputs, line inputs, line outputs, capture outputs: three of each.
    const char* categories[] = {"audio", "line-connector", "line-connector", "audio"};
    const char* flows[] = {"in", "in", "out", "out"};
    // Pins come in groups of three, one per supported rate, so p / 3 picks the group: pin 7 is in
    // group 2, a line output. Only the two line groups, pins 3 to 8, carry names.
    for (std::uint32_t p = 0; p < 12; ++p) {
        EXPECT_EQ(topology.pins[p].category, categories[p / 3]) << "pin " << p;
        EXPECT_EQ(topology.pins[p].dataFlow, flows[p / 3]) << "pin " << p;
        EXPECT_EQ(topology.pins[p].named, p / 3 == 1 || p / 3 == 2) << "pin " << p;
        ASSERT_EQ(topology.pins[p].ranges.size(), 1u);
        EXPECT_EQ(topology.pins[p].ranges[0].subFormat, "analog");
    }
    // Node k: render path k < 3 from pin k to pin 6 + k; capture path from pin 3 + d to 9 + d.
    ASSERT_EQ(topology.connections.size(), 12u);
    // Each node owns two consecutive connections, 2k into the node and 2k + 1 out of it. For node
    // 4, a capture path, in is 3 + 1 = 4 and out is 9 + 1 = 10, checked in connections 8 and 9.
    for (std::uint32_t k = 0; k < 6; ++k) {
        const std::uint32_t in = k < 3 ? k : 3 + (k - 3);
        const std::uint32_t out = k < 3 ? 6 + k : 9 + (k - 3);
        EXPECT_EQ(topology.connections[2 * k].fromPin, in);
        EXPECT_EQ(topology.connections[2 * k].toNode, k);
        EXPECT_EQ(topology.connections[2 * k + 1].toPin, out);
    }
    // 48000 is the second of the three rates, index 1, so render enters at pin 0 + 1 and capture
    // leaves at pin 9 + 1 = 10.
    const std::vector<PhysicalConnectionView> expected = {{"WaveOut1-1", 0, "Topology", 1},
                                                          {"Topology", 10, "WaveIn1-1", 1}};
    EXPECT_EQ(sim::audio::PhysicalConnections(adapter()), expected);
}

TEST_F(RegistrationTest, WaveFiltersOfferOneRangePerSupportedRate) {
    const std::vector<std::uint32_t> rates = {44100, 48000, 96000};
    plugDevice(RateBits({44100, 48000, 96000}));
    struct Case {
        const char* name;
        std::uint32_t streamingPin, bridgePin;
        const char* streamingFlow;
        const char* node;
        bool named;
    };
    // The pin roles swap between the filters: render streams on pin 1 and bridges on pin 0,
    // capture the other way round.
    for (const Case& c : {Case{"WaveOut1-1", 1, 0, "in", "dac", false}, Case{"WaveIn1-1", 0, 1, "out", "adc", true}}) {
        SCOPED_TRACE(c.name);
        const auto filter = subdevice(c.name);
        ASSERT_EQ(filter.pins.size(), 2u);
        const auto& streaming = filter.pins[c.streamingPin];
        EXPECT_EQ(streaming.dataFlow, c.streamingFlow);
        EXPECT_EQ(streaming.communication, "sink");
        EXPECT_EQ(streaming.maxInstances, 1u);
        EXPECT_EQ(streaming.named, c.named);
        ASSERT_EQ(streaming.ranges.size(), rates.size());
        // Minimum and maximum are equal in each range, so a range stands for one rate, in
        // ascending order, rather than a span that would also admit rates between them.
        for (std::size_t i = 0; i < rates.size(); ++i) {
            EXPECT_EQ(streaming.ranges[i].minimumRate, rates[i]);
            EXPECT_EQ(streaming.ranges[i].maximumRate, rates[i]);
            EXPECT_EQ(streaming.ranges[i].maximumChannels, 2u);
            EXPECT_EQ(streaming.ranges[i].minimumBits, 16u);
            EXPECT_EQ(streaming.ranges[i].maximumBits, 32u);
        }
        EXPECT_EQ(filter.pins[c.bridgePin].communication, "none");
        // at(0) throws on an empty range list, which fails the test instead of reading past the
        // end.
        EXPECT_EQ(filter.pins[c.bridgePin].ranges.at(0).subFormat, "analog");
        EXPECT_EQ(filter.nodes, std::vector<std::string>{c.node});
        // Streaming pin -> node pin 1, node pin 0 -> bridge pin for render; the mirror for capture.
        ASSERT_EQ(filter.connections.size(), 2u);
        // The same pin numbers hold for both filters: pin 1 is where the signal enters and pin 0
        // where it leaves, whichever of them streams.
        EXPECT_EQ(filter.connections[0].fromPin, 1u);
        EXPECT_EQ(filter.connections[1].toPin, 0u);
    }
}

TEST_F(RegistrationTest, FullSpeedDeviceStartsWithoutPorts) {
    qz7k::DeviceOptions options;
    // plugDevice still asserts a driver context, so the device must start; only its subdevices are
    // absent.
    options.descriptors.speed = usb::Speed::Full;
    plugDevice(0x01FF, options);
    EXPECT_TRUE(sim::audio::Subdevices(adapter()).empty());
}

}  // namespace
}  // namespace quill::testing
