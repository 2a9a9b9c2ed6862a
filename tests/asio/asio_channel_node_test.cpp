// The ASIO channel nodes over their mono rings: nothing moves while the client's nodes are
// disabled, enabled nodes read and write at their placed positions, and output nodes
// silence what the engine consumed, across the ring's begin too.
#include <cstdint>
#include <cstring>
#include <memory>

#include "asio/asio_device.h"
#include "support/sim_fixture.h"

namespace quill::engine {
namespace {

using asio_test::AsioDevice;

class AsioChannelNodeTest : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        hub.Initialize();
        hub.SetClientRate(48000);
        device = std::make_unique<AsioDevice>(hub, 0);
        ASSERT_TRUE(device->configured);
    }
    void TearDown() override {
        device.reset();
        SimTest::TearDown();
    }
    void Run() {
        {
            kernel::SpinLockGuard guard(hub.lockA());
            hub.SetStartFlag(true);
        }
        device->Complete(100, 0);
        device->Complete(101, 0);
        ASSERT_EQ(device->State(), kAsioRunning);
    }
    std::int32_t SampleAt(std::uint32_t ring, std::uint32_t byte) {
        std::int32_t v;
        std::memcpy(&v, device->Ring(ring) + byte, sizeof v);
        return v;
    }

    AsioHub hub;
    std::unique_ptr<AsioDevice> device;
};

TEST_F(AsioChannelNodeTest, RingsFollowTheHeaderInputsFirst) {
    EXPECT_EQ(device->ringBytes, 65536u);
    for (std::uint32_t i = 0; i < kAsioNodes; ++i)
        EXPECT_EQ(device->Ring(i) - device->block, 104 + 65536 * static_cast<std::ptrdiff_t>(i));
    EXPECT_EQ(device->Node(0).ring().validBits(), 32u);
    EXPECT_EQ(device->Node(0).ring().frameBytes(), 4u) << "mono rings";
}

TEST_F(AsioChannelNodeTest, DisabledNodesNeitherReadNorWrite) {
    std::memset(device->Ring(2), 0x11, device->ringBytes);
    device->Complete(100, 64, 0.5f);  // state 1: not running
    EXPECT_FALSE(device->renderedAnything);
    EXPECT_EQ(SampleAt(0, 0), 0);
    EXPECT_EQ(SampleAt(1, 0), 0);
}

TEST_F(AsioChannelNodeTest, EnabledNodesWriteAtTheInputLeadAndReadAtThePosition) {
    Run();
    const std::uint32_t inputByte = static_cast<std::uint32_t>(device->client.startOffset) * 4;
    const std::int32_t hostSample = 0x10000000;  // 0.125
    std::memcpy(device->Ring(2), &hostSample, sizeof hostSample);
    device->Complete(102, 1, 0.5f);
    EXPECT_EQ(SampleAt(0, inputByte), 0x40000000) << "input 0 at start offset x w";
    EXPECT_EQ(SampleAt(1, inputByte), 0x40000000) << "input 1 at start offset x w";
    EXPECT_TRUE(device->renderedAnything);
    EXPECT_FLOAT_EQ(device->rendered[0], 0.125f) << "output 0 read at position 0";
    EXPECT_EQ(SampleAt(2, 0), 0) << "and silenced after";
}

// The engine consumed `frames` frames up to the output's position: they become silence,
// wrapping from the ring's begin to its end.
TEST_F(AsioChannelNodeTest, OutputAdvanceSilencesWhatWasConsumed) {
    struct Case {
        const char* name;
        std::int32_t position;  // client position, frames: the output's place
        std::uint32_t frames;
        std::uint32_t zeroFrom, zeroTo;    // within the ring, bytes
        std::uint32_t zeroFrom2, zeroTo2;  // the wrapped part (empty when equal)
    } cases[] = {
        {"inside the ring", 10, 4, 24, 40, 0, 0},
        {"across the ring's begin", 2, 4, 0, 8, 65528, 65536},
        {"more than the ring", 2, 20000, 0, 65536, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioChannelNode& output = device->Node(3);
        std::memset(device->Ring(3), 0xFF, device->ringBytes);
        {
            kernel::SpinLockGuard guard(hub.lockA());
            device->client.position = c.position;
        }
        output.Unplace();
        output.Advance(c.frames);  // the node is disabled (state 1): silence all the same
        EXPECT_EQ(output.position(), static_cast<std::uint32_t>(c.position) * 4);
        for (std::uint32_t b = 0; b < device->ringBytes; ++b) {
            const bool zeroed = (b >= c.zeroFrom && b < c.zeroTo) || (b >= c.zeroFrom2 && b < c.zeroTo2);
            ASSERT_EQ(device->Ring(3)[b], zeroed ? 0 : 0xFF) << "byte " << b;
        }
    }
    EXPECT_TRUE(device->GuardsIntact());
}

TEST_F(AsioChannelNodeTest, AClearedNodeTouchesNothing) {
    AsioChannelNode& output = device->Node(2);
    output.Clear();
    std::memset(device->Ring(2), 0xFF, device->ringBytes);
    output.Advance(16);
    float destination[4] = {};
    EXPECT_FALSE(output.RenderSet(destination, 4));
    EXPECT_EQ(device->Ring(2)[device->ringBytes - 1], 0xFF);
    EXPECT_FALSE(output.configured());
}

}  // namespace
}  // namespace quill::engine
