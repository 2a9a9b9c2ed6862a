// Re-registration at rate changes: the topology follows the rate, the wave ports leave at
// 352800 Hz and come back, and a change waits for the last wave stream to close.
#include <algorithm>

#include "tests/ports/ports_fixture.h"

namespace quill::testing {
namespace {

using sim::audio::PhysicalConnectionView;

using Connections = std::vector<PhysicalConnectionView>;
// Sorted: re-registration puts the topology after the wave ports.
// The MIDI port stays through every rate change.
const std::vector<std::string> kAllPorts = {"Midi1-1", "Topology", "WaveIn1-1", "WaveOut1-1"};
const std::vector<std::string> kWithoutWaves = {"Midi1-1", "Topology"};

Connections ConnectedAt(std::uint32_t renderPin, std::uint32_t capturePin) {
    return {{"WaveOut1-1", 0, "Topology", renderPin}, {"Topology", capturePin, "WaveIn1-1", 1}};
}

class RateChangeTest : public PortsTest {
protected:
    std::vector<std::string> sortedNames() {
        auto names = subdeviceNames();
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(RateChangeTest, WavePortsLeaveAt352800AndComeBackAtAnotherRate) {
    struct Step {
        std::uint32_t rate;
        std::vector<std::string> names;
        Connections connections;
    };
    // Rates 44100, 48000, 352800: three pins of each kind.
    plugDevice(RateBits({44100, 48000, 352800}));
    for (const Step& step : {Step{48000, kAllPorts, ConnectedAt(1, 10)}, Step{352800, kWithoutWaves, {}},
                             Step{44100, kAllPorts, ConnectedAt(0, 9)}, Step{352800, kWithoutWaves, {}},
                             Step{48000, kAllPorts, ConnectedAt(1, 10)}}) {
        SCOPED_TRACE(step.rate);
        ASSERT_TRUE(setRate(step.rate));
        EXPECT_EQ(sortedNames(), step.names);
        EXPECT_EQ(sim::audio::PhysicalConnections(adapter()), step.connections);
        EXPECT_EQ(context(0)->waves.CurrentRate(), step.rate);
    }
}

TEST_F(RateChangeTest, From352800To384000TheWavePortsReturn) {
    plugDevice(RateBits({48000, 352800, 384000}));
    ASSERT_TRUE(setRate(352800));
    EXPECT_EQ(sortedNames(), kWithoutWaves);
    ASSERT_TRUE(setRate(384000));
    EXPECT_EQ(sortedNames(), kAllPorts);
    EXPECT_EQ(sim::audio::PhysicalConnections(adapter()), ConnectedAt(2, 11));
    // The returned ports take streams at the new rate.
    auto& stream = client(false, {384000, 2, 16, 0, false});
    EXPECT_EQ(stream.open(), kernel::STATUS_SUCCESS);
}

TEST_F(RateChangeTest, AChangeWhileAWaveStreamPlaysWaitsUntilItCloses) {
    plugDevice(RateBits({44100, 48000, 96000}));
    ASSERT_TRUE(setRate(48000));
    auto& stream = client(false, {48000, 2, 16, 0, false});
    ASSERT_EQ(stream.open(), kernel::STATUS_SUCCESS);
    ASSERT_EQ(stream.run(), kernel::STATUS_SUCCESS);
    machine().sleepForMs(30);
    // The engine takes a rate it cannot switch to while streaming: it stays pending.
    engine().engineMutex.Acquire();
    EXPECT_NE(engine().PostEngineCommand(driver::kEngineSetRateIfSupported, 96000), 0u);
    engine().engineMutex.Release();
    EXPECT_EQ(sim::audio::PhysicalConnections(adapter()), ConnectedAt(1, 10));
    EXPECT_EQ(context(0)->waves.CurrentRate(), 48000u);
    stream.close();
    EXPECT_EQ(engine().format().clientRate, 96000u);
    EXPECT_EQ(context(0)->waves.CurrentRate(), 96000u);
    EXPECT_EQ(sim::audio::PhysicalConnections(adapter()), ConnectedAt(2, 11));
    EXPECT_EQ(sortedNames(), kAllPorts);
}

}  // namespace
}  // namespace quill::testing
