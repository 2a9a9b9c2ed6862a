// Client rings and the kernel wave stream's channel nodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/engine/wave_stream_node.h"

namespace quill::engine {
namespace {

// Checks how one channel is read from and written to an interleaved byte ring, first with a
// ClientChannelRing alone and then with two WaveStreamNodes on one stream. The fixture is itself
// the link the nodes are configured with, so both work on its running flag, skip count, pending
// count and position, which the tests also set directly. A capture block goes from FrameNotify on
// the lead, which clears the pending count, through the deliveries to Advance on the lead, which
// moves the position and notifies the port. Positions are byte offsets, not frame numbers.
TEST(ClientChannelRingTest, RefusesGeometryThatCouldReachPastTheRing) {
    std::uint8_t ring[64];
    // In a 4-byte frame of 2-byte samples, channel 2 would begin at byte 4, already in the next
    // frame; a ring of 62 bytes would end in half a frame.
    struct Case {
        const char* name;
        std::uint8_t* base;
        std::uint32_t ringBytes, frameBytes, channel, bytesPerSample;
        bool ok;
    } cases[] = {
        {"stereo 16-bit", ring, 64, 4, 1, 2, true},
        {"no ring", nullptr, 64, 4, 0, 2, false},
        {"empty ring", ring, 0, 4, 0, 2, false},
        {"not whole frames", ring, 62, 4, 0, 2, false},
        {"channel outside the frame", ring, 64, 4, 2, 2, false},
        {"sample larger than the frame", ring, 64, 2, 0, 4, false},
        {"zero frame size", ring, 64, 0, 0, 2, false},
    };
    for (const Case& c : cases) {
        ClientChannelRing r;
        EXPECT_EQ(kernel::NtSuccess(r.Configure(c.base, c.ringBytes, c.frameBytes, c.channel, c.bytesPerSample, 16)), c.ok)
            << c.name;
    }
}

TEST(ClientChannelRingTest, APositionOneFrameBeforeTheEndWrapsToTheChannelsBegin) {
    std::vector<std::uint8_t> ring(16, 0);
    ClientChannelRing r;
    ASSERT_TRUE(kernel::NtSuccess(r.Configure(ring.data(), 16, 4, 1, 2, 16)));
    EXPECT_EQ(r.Next(12), 0u);
    // Three samples written from the last frame land at frames 3, 0 and 1 of channel 1.
    const float samples[3] = {0.5f, -0.5f, 0.25f};
    // Three frames from byte 12 reach 24, which wraps in 16 bytes to 8.
    EXPECT_EQ(r.Write(12, samples, 3, sizeof(float)), 8u);
    // 0.5 is stored as 0x4000, -0.5 as 0xC000 and 0.25 as 0x2000, low byte first; the first two
    // bytes of each frame belong to channel 0 and stay zero.
    const std::vector<std::uint8_t> expected = {0, 0, 0x00, 0xC0, 0, 0, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0x00, 0x40};
    EXPECT_EQ(ring, expected);
}

// A stream with a 16-bit stereo ring of 8 frames; counts port notifications.
class WaveStreamNodeTest : public ::testing::Test, public WaveStreamLink {
protected:
    void NotifyPort() override { ++notifications; }

    void Configure(bool isCapture) {
        capture = isCapture;
        running = true;
        // The second argument makes left the lead, so a block moves the shared position once and
        // not once per channel.
        ASSERT_TRUE(kernel::NtSuccess(left.Configure(this, true, ring.data(), 32, 4, 0, 2, 16)));
        ASSERT_TRUE(kernel::NtSuccess(right.Configure(this, false, ring.data(), 32, 4, 1, 2, 16)));
    }
    void Deliver(std::uint32_t frames, float value) {
        const std::vector<float> source(frames, value);
        left.DeliverCapture(source.data(), frames, sizeof(float));
        right.DeliverCapture(source.data(), frames, sizeof(float));
    }
    std::int16_t Sample(std::uint32_t frame, std::uint32_t channel) const {
        // The cast to 16 bits restores the sign: bytes 0x00 and 0xE0 give 0xE000, which is -8192.
        return static_cast<std::int16_t>(ring[4 * frame + 2 * channel] | ring[4 * frame + 2 * channel + 1] << 8);
    }

    std::vector<std::uint8_t> ring = std::vector<std::uint8_t>(32, 0);
    WaveStreamNode left, right;
    int notifications = 0;
};

TEST_F(WaveStreamNodeTest, CaptureSkipsStartUpDeliveriesThenWritesAndAdvancesByPending) {
    Configure(true);
    // One Deliver reaches both nodes but uses up one skip; if each node counted for itself, the
    // second delivery would already be written.
    skipCount = 2;
    left.FrameNotify(0);
    right.FrameNotify(0);
    Deliver(2, 0.5f);
    Deliver(2, 0.5f);
    EXPECT_EQ(skipCount, 0u);
    EXPECT_EQ(pendingFrames, 0u);
    EXPECT_EQ(Sample(0, 0), 0);

    Deliver(3, 0.5f);
    EXPECT_EQ(pendingFrames, 3u);
    EXPECT_EQ(Sample(2, 0), 16384);
    EXPECT_EQ(Sample(2, 1), 16384);
    EXPECT_EQ(Sample(3, 0), 0);

    // The argument is ignored: the pending count moves the position.
    right.Advance(99);
    left.Advance(99);
    // Three pending frames of 4 bytes make 12.
    EXPECT_EQ(position, 12u);
    EXPECT_EQ(notifications, 1);
    left.FrameNotify(0);
    EXPECT_EQ(pendingFrames, 0u);
    left.Advance(5);
    EXPECT_EQ(position, 12u) << "nothing pending: nothing happens";
    EXPECT_EQ(notifications, 1);
}

TEST_F(WaveStreamNodeTest, CaptureWritesNothingWhileStopped) {
    Configure(true);
    // Cleared after Configure, which sets it.
    running = false;
    Deliver(2, 0.5f);
    EXPECT_EQ(Sample(0, 0), 0);
    left.Advance(2);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(notifications, 0);
}

TEST_F(WaveStreamNodeTest, CaptureWrapsAtTheRingEndFromTheStreamPosition) {
    Configure(true);
    position = 28;  // the last frame
    left.FrameNotify(0);
    right.FrameNotify(0);
    Deliver(2, -0.25f);
    EXPECT_EQ(Sample(7, 1), -8192);
    EXPECT_EQ(Sample(0, 0), -8192);
    left.Advance(0);
    // 28 plus two frames is 36, which wraps in 32 bytes to 4.
    EXPECT_EQ(position, 4u);
}

TEST_F(WaveStreamNodeTest, RenderReadsAtTheStreamPositionAndOnlyTheLeadAdvances) {
    Configure(false);
    ring[4 * 6 + 2] = 0x00;
    ring[4 * 6 + 3] = 0x40;  // frame 6, channel 1: 0.5
    position = 24;
    float out[2] = {9, 9};
    EXPECT_TRUE(right.RenderSet(out, 2));
    EXPECT_EQ(out[0], 0.5f);
    // Frame 7 of the ring is zero, so the 9 placed here beforehand must have been overwritten.
    EXPECT_EQ(out[1], 0.0f);
    right.RenderAdd(out, 1);
    // RenderAdd adds the same 0.5 to what RenderSet left there.
    EXPECT_EQ(out[0], 1.0f);
    right.Advance(3);
    EXPECT_EQ(position, 24u);
    left.Advance(3);
    EXPECT_EQ(position, 4u) << "24 + 3 frames wraps in a 32-byte ring";
    EXPECT_EQ(notifications, 1);
    running = false;
    EXPECT_FALSE(left.RenderSet(out, 2));
}

}  // namespace
}  // namespace quill::engine
