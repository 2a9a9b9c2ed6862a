// The Mixer inside a simulated machine: client lists, render mixing order, capture
// delivery, converter setup, and requests larger than its buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/engine/mixer.h"
#include "support/sim_fixture.h"

namespace quill::engine {
namespace {

// A node that renders a constant (or nothing) and records what the Mixer asked of it.
class ScriptedNode final : public ChannelNode {
public:
    ScriptedNode(float value, bool produces) : value_(value), produces_(produces) {}
    void DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) override {
        const auto* bytes = reinterpret_cast<const unsigned char*>(source);
        for (std::uint32_t i = 0; i < frames; ++i) {
            float x;
            std::memcpy(&x, bytes + static_cast<std::size_t>(i) * strideBytes, sizeof x);
            captured.push_back(x);
        }
    }
    bool RenderSet(float* destination, std::uint32_t frames) override {
        ++sets;
        if (!produces_) return false;
        for (std::uint32_t i = 0; i < frames; ++i) destination[i] = value_;
        return true;
    }
    void RenderAdd(float* destination, std::uint32_t frames) override {
        ++adds;
        if (produces_)
            for (std::uint32_t i = 0; i < frames; ++i) destination[i] += value_;
    }
    void FrameNotify(std::uint32_t) override { ++notifies; }
    void Advance(std::uint32_t frames) override { advanced += frames; }

    std::vector<float> captured;
    int sets = 0, adds = 0, notifies = 0;
    std::uint32_t advanced = 0;

private:
    float value_;
    bool produces_;
};

class MixerTest : public quill::testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_TRUE(kernel::NtSuccess(Mixer::Create(&mixer)));
    }
    void TearDown() override {
        Mixer::Destroy(mixer);
        SimTest::TearDown();
    }
    // Left-channel samples of a rendered transfer, as floats.
    std::vector<float> RenderLeft(std::uint32_t frames) {
        std::vector<std::uint8_t> transfer(frames * kDeviceFrameBytes);
        lastConsumed = mixer->RenderStep(frames, transfer.data());
        std::vector<float> all(2 * frames), left(frames);
        DeviceToFloat(transfer.data(), all.size(), all.data());
        for (std::uint32_t i = 0; i < frames; ++i) left[i] = all[2 * i];
        return left;
    }

    Mixer* mixer = nullptr;
    std::uint32_t lastConsumed = 0;
};

TEST_F(MixerTest, TheFirstNodeWithDataIsSetAndEveryLaterNodeIsAdded) {
    ScriptedNode silent(0.5f, false), first(0.25f, true), second(0.125f, true);
    ClientAttachment a, b, c;
    a.nodes[kRenderLeft] = &silent;
    b.nodes[kRenderLeft] = &first;
    c.nodes[kRenderLeft] = &second;
    for (ClientAttachment* x : {&a, &b, &c}) ASSERT_TRUE(mixer->Link(*x, nullptr));
    const std::vector<float> left = RenderLeft(8);
    // The identity converter delays by three frames; after that, 0.25 + 0.125.
    for (std::uint32_t i = 3; i < 8; ++i) EXPECT_EQ(left[i], 0.375f) << i;
    EXPECT_EQ(silent.sets, 1);
    EXPECT_EQ(silent.adds, 0);
    EXPECT_EQ(first.sets, 1);
    EXPECT_EQ(first.adds, 0);
    EXPECT_EQ(second.sets, 0);
    EXPECT_EQ(second.adds, 1);
    EXPECT_EQ(lastConsumed, 8u);
}

TEST_F(MixerTest, AnEmptyRenderListIsSilence) {
    ScriptedNode right(0.5f, true);
    ClientAttachment a;
    a.nodes[kRenderRight] = &right;
    ASSERT_TRUE(mixer->Link(a, nullptr));
    for (float x : RenderLeft(16)) EXPECT_EQ(x, 0.0f);
}

TEST_F(MixerTest, EveryCaptureNodeReceivesTheSameFrames) {
    ScriptedNode one(0, false), two(0, false), other(0, false);
    ClientAttachment a, b;
    a.nodes[kCaptureLeft] = &one;
    b.nodes[kCaptureLeft] = &two;
    b.nodes[kCaptureRight] = &other;
    ASSERT_TRUE(mixer->Link(a, nullptr));
    ASSERT_TRUE(mixer->Link(b, nullptr));
    std::vector<std::uint8_t> packet(6 * kDeviceFrameBytes, 0);
    for (std::uint32_t i = 0; i < 6; ++i) packet[8 * i + 3] = static_cast<std::uint8_t>(i);  // left = i / 128
    EXPECT_EQ(mixer->CaptureStep(packet.data(), 6), 7u);
    EXPECT_EQ(one.captured, two.captured);
    ASSERT_EQ(one.captured.size(), 7u);
    EXPECT_EQ(one.captured[6], 3.0f / 128.0f) << "the identity delays by three frames";
    EXPECT_EQ(other.captured, std::vector<float>(7, 0.0f));
    mixer->FrameNotify(7);
    mixer->Advance(3, 7);
    EXPECT_EQ(one.notifies, 1);
    EXPECT_EQ(other.advanced, 7u);
}

TEST_F(MixerTest, ListsCountNodesAndRefuseASecondLink) {
    ScriptedNode l(0, false), r(0, false), c(0, false);
    ClientAttachment render, capture;
    render.nodes[kRenderLeft] = &l;
    render.nodes[kRenderRight] = &r;
    capture.nodes[kCaptureLeft] = &c;
    bool first = false;
    ASSERT_TRUE(mixer->Link(render, &first));
    EXPECT_TRUE(first);
    EXPECT_FALSE(mixer->Link(render, &first));
    ASSERT_TRUE(mixer->Link(capture, &first));
    EXPECT_FALSE(first);
    EXPECT_EQ(mixer->nodeCount(), 3u);
    EXPECT_EQ(mixer->Unlink(render), 1u);
    EXPECT_EQ(mixer->Unlink(render), 1u) << "unlinking twice changes nothing";
    EXPECT_EQ(mixer->Unlink(capture), 0u);
}

TEST_F(MixerTest, SetupConvertersRefusesRatesWithoutFiltersAndKeepsFramesMoving) {
    EXPECT_TRUE(kernel::NtSuccess(mixer->SetupConverters(192000, 44100)));
    EXPECT_EQ(mixer->renderConverter().stage(0).step(), 640u);
    EXPECT_EQ(mixer->captureConverter().stage(0).step(), 147u);
    EXPECT_TRUE(kernel::NtSuccess(mixer->SetupConverters(0, 44100)));
    EXPECT_EQ(mixer->renderConverter().fromRate(), 44100u);
    EXPECT_EQ(mixer->SetupConverters(22050, 44100), kernel::STATUS_NOT_SUPPORTED);
    EXPECT_EQ(mixer->captureConverter().stage(0).step(), 1u);
    // Silence in, frames out (one more on the first step: the output of the empty history).
    EXPECT_EQ(mixer->CaptureStep(nullptr, 10), 11u);
    EXPECT_EQ(mixer->CaptureStep(nullptr, 10), 10u);
}

TEST_F(MixerTest, ARenderRequestLargerThanTheBuffersEndsInSilenceWithoutOverrun) {
    ASSERT_TRUE(kernel::NtSuccess(mixer->SetupConverters(384000, 44100)));
    ScriptedNode node(0.5f, true);
    ClientAttachment a;
    a.nodes[kRenderLeft] = &node;
    ASSERT_TRUE(mixer->Link(a, nullptr));
    const std::uint32_t frames = kMaxDeviceFramesPerStep + 100;
    const std::vector<float> left = RenderLeft(frames);
    EXPECT_NEAR(left[kMaxDeviceFramesPerStep - 1], 0.5f, 1e-3f);
    EXPECT_EQ(left[kMaxDeviceFramesPerStep], 0.0f);
    EXPECT_NEAR(lastConsumed, kMaxDeviceFramesPerStep * 384000.0 / 44100.0, 4.0);
}

TEST_F(MixerTest, ACapturePacketLargerThanTheBuffersIsConvertedInChunks) {
    ASSERT_TRUE(kernel::NtSuccess(mixer->SetupConverters(44100, 44100)));
    ScriptedNode node(0, false);
    ClientAttachment a;
    a.nodes[kCaptureLeft] = &node;
    ASSERT_TRUE(mixer->Link(a, nullptr));
    const std::uint32_t frames = 2 * kMaxDeviceFramesPerStep + 3;
    const std::vector<std::uint8_t> packet(frames * kDeviceFrameBytes, 0);
    EXPECT_EQ(mixer->CaptureStep(packet.data(), frames), frames + 1);
}

}  // namespace
}  // namespace quill::engine
