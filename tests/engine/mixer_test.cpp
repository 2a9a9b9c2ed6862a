// The Mixer inside a simulated machine: client lists, render mixing order, capture
// delivery, converter setup, and requests larger than its buffers.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/engine/mixer.h"
#include "platform/kernel/float_state.h"
#include "support/sim_fixture.h"

namespace quill::engine {
namespace {

// A node that renders a constant (or nothing) and records what the Mixer asked of it.
class ScriptedNode final : public ChannelNode {
public:
    ScriptedNode(float value, bool produces) : value_(value), produces_(produces) {}
    // Samples lie strideBytes apart, so a node can read one channel straight out of an interleaved
    // buffer. The index is widened to size_t before the multiplication, and memcpy reads the float
    // without needing an aligned address.
    void DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t strideBytes) override {
        const auto* bytes = reinterpret_cast<const unsigned char*>(source);
        for (std::uint32_t i = 0; i < frames; ++i) {
            float x;
            std::memcpy(&x, bytes + static_cast<std::size_t>(i) * strideBytes, sizeof x);
            captured.push_back(x);
        }
    }
    // The call is counted before the check for data, so a silent node still shows that it was
    // asked. Returning false leaves the destination unwritten, and the next node in the list then
    // has to set the buffer instead of adding to it.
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
    // The Mixer lives inside the simulated machine, so the base fixture is set up first, and
    // TearDown runs in the reverse order.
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
        // The transfer is interleaved stereo, so DeviceToFloat is given a count of samples, 2 *
        // frames, and the left channel sits at the even indices: frame 3 is all[6].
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
    // The order of linking is the order of mixing. The node of a is asked first and has nothing,
    // so the node of b sets the buffer and the node of c is added to it.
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
    // Only the right list has a node. The left channel must come out as zeros, with nothing of the
    // right channel's 0.5 in it.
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
    // Byte 3 is the top byte of the little-endian 32-bit left sample, so its value is i * 2^24 /
    // 2^31 = i / 128. The right sample in the other four bytes stays zero, which lets the test
    // tell the channels apart.
    for (std::uint32_t i = 0; i < 6; ++i) packet[8 * i + 3] = static_cast<std::uint8_t>(i);  // left = i / 128
    // Six frames give seven because the first call also emits one output from the empty history.
    // Output j carries input j - 3, so index 6 holds input frame 3, which is 3 / 128.
    EXPECT_EQ(mixer->CaptureStep(packet.data(), 6), 7u);
    EXPECT_EQ(one.captured, two.captured);
    ASSERT_EQ(one.captured.size(), 7u);
    EXPECT_EQ(one.captured[6], 3.0f / 128.0f) << "the identity delays by three frames";
    EXPECT_EQ(other.captured, std::vector<float>(7, 0.0f));
    mixer->FrameNotify(7);
    // The first count is for the render side and the second for the capture side. The node checked
    // below is a capture node, so it moves by 7 and not by 3.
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
    // The flag comes back true when nothing was linked before this call. The capture attachment
    // below gets false, because the render attachment is already there even though it sits in
    // other lists.
    ASSERT_TRUE(mixer->Link(render, &first));
    EXPECT_TRUE(first);
    EXPECT_FALSE(mixer->Link(render, &first));
    ASSERT_TRUE(mixer->Link(capture, &first));
    EXPECT_FALSE(first);
    // The count is of nodes, not attachments: render brings two and capture one. Unlink returns
    // how many nodes remain, so removing render gives 3 - 2 = 1, and a repeated Unlink leaves that
    // at 1.
    EXPECT_EQ(mixer->nodeCount(), 3u);
    EXPECT_EQ(mixer->Unlink(render), 1u);
    EXPECT_EQ(mixer->Unlink(render), 1u) << "unlinking twice changes nothing";
    EXPECT_EQ(mixer->Unlink(capture), 0u);
}

TEST_F(MixerTest, SetupConvertersRefusesRatesWithoutFiltersAndKeepsFramesMoving) {
    // 192000 / 44100 reduces to 640 / 147. Rendering goes from the client rate to the device rate
    // and so has step 640, while capture goes the other way and has step 147.
    EXPECT_TRUE(kernel::NtSuccess(mixer->SetupConverters(192000, 44100)));
    EXPECT_EQ(mixer->renderConverter().stage(0).step(), 640u);
    EXPECT_EQ(mixer->captureConverter().stage(0).step(), 147u);
    // A client rate of zero is taken as the device rate, so the render converter starts from
    // 44100.
    EXPECT_TRUE(kernel::NtSuccess(mixer->SetupConverters(0, 44100)));
    EXPECT_EQ(mixer->renderConverter().fromRate(), 44100u);
    // A refused rate reports an error but still leaves a usable converter with step 1, so the
    // capture steps below keep delivering frames. A null packet stands for silence.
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
    // The request goes 100 frames past what the buffers hold. Frames up to the limit carry the
    // converted constant, compared with a tolerance because it has gone through a filter, and the
    // first frame beyond is zero. Only the converted part consumes client frames, at 384000 /
    // 44100, or about 8.7 for each device frame.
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
    // Two full buffers and three frames more cannot be converted in two chunks. The extra output
    // from the empty history appears once for the whole packet and not once per chunk, hence
    // frames + 1.
    const std::uint32_t frames = 2 * kMaxDeviceFramesPerStep + 3;
    const std::vector<std::uint8_t> packet(frames * kDeviceFrameBytes, 0);
    EXPECT_EQ(mixer->CaptureStep(packet.data(), frames), frames + 1);
}


// How many extended-state saves are open on this thread: a probe save's token counts them.
std::uint64_t OpenSaves() {
    kernel::ExtendedState probe;
    EXPECT_TRUE(kernel::NtSuccess(kernel::SaveExtendedState(&probe, 0)));
    // The probe's own save is part of its token, so one is taken off: a token of 2 means one other
    // save is open. Restoring at once puts the count back for the code being measured.
    const std::uint64_t open = probe.token - 1;
    kernel::RestoreExtendedState(&probe);
    return open;
}

// A node that renders a ramp and records, while the Mixer calls it, the saves open, whether
// the streaming floating-point mode is on and whether the converters run their chosen kernel.
class ProbeNode final : public ChannelNode {
public:
    // The member refers to the caller's pointer variable and does not copy it. Assigning that one
    // variable aims all the nodes at the Mixer about to run; it must outlive the nodes and be
    // non-null before Probe is called.
    explicit ProbeNode(const Mixer*& mixer) : mixer_(mixer) {}
    void DeliverCapture(const float* source, std::uint32_t frames, std::uint32_t) override {
        Probe();
        captured.insert(captured.end(), source, source + frames);
    }
    bool RenderSet(float* destination, std::uint32_t frames) override {
        Probe();
        // The ramp runs from 0 to 63 / 64 and repeats, in values a float holds exactly. The
        // counter carries over between calls, so two nodes given the same requests render the same
        // samples.
        for (std::uint32_t i = 0; i < frames; ++i) destination[i] = static_cast<float>(next++ % 64) / 64.0f;
        return true;
    }
    void RenderAdd(float*, std::uint32_t) override {}
    void FrameNotify(std::uint32_t) override {}
    void Advance(std::uint32_t) override {}

    std::vector<std::uint64_t> savesSeen;
    bool allStreamingMode = true;
    bool allChosenKernel = true;
    std::vector<float> captured;
    std::uint32_t next = 0;

private:
    void Probe() {
        // Bit 15 (0x8000) flushes denormal results to zero and bit 6 (0x0040) treats denormal
        // inputs as zero. Both must be set, so the masked value is compared with the whole mask.
        constexpr unsigned kFlushToZeroAndDenormalsAreZero = 0x8040;
        savesSeen.push_back(OpenSaves());
        // Both flags start true and are only ever ANDed, so a single bad call in a long run is
        // still visible at the end.
        allStreamingMode = allStreamingMode && (_mm_getcsr() & kFlushToZeroAndDenormalsAreZero) == kFlushToZeroAndDenormalsAreZero;
        allChosenKernel = allChosenKernel && mixer_->renderConverter().stage(0).runsSelectedKernel() &&
                          mixer_->captureConverter().stage(0).runsSelectedKernel();
    }
    const Mixer*& mixer_;
};

// One completion's steps, with its capture in two runs, on `mixer`; returns the transfer.
std::vector<std::uint8_t> OneCompletion(Mixer& mixer, const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> transfer(44 * kDeviceFrameBytes);
    mixer.FrameNotify(1);
    // The runs of 30 and 14 frames make up the 44 of the packet, the second starting where the
    // first ended. Advance comes last because it needs the sum of both deliveries and the count
    // RenderStep returns.
    std::uint32_t delivered = mixer.CaptureStep(packet.data(), 30);
    delivered += mixer.CaptureStep(packet.data() + 30 * kDeviceFrameBytes, 14);
    mixer.Advance(mixer.RenderStep(44, transfer.data()), delivered);
    return transfer;
}

TEST_F(MixerTest, ACompletionScopeSetsTheModeAndSavesOnceForAllStepsAndChangesNoResult) {
    // When the best kernel needs no extended state there is no save for a scope to share, and the
    // counts of 1 expected below have no basis.
    if (BestFirKernel().extendedState == 0) GTEST_SKIP() << "the best kernel here needs no extended state";
    Mixer* alone = nullptr;
    ASSERT_TRUE(kernel::NtSuccess(Mixer::Create(&alone)));
    const Mixer* probed = nullptr;
    ProbeNode scopedRender(probed), scopedCapture(probed), aloneRender(probed), aloneCapture(probed);
    ClientAttachment scoped, single;
    scoped.nodes[kRenderLeft] = &scopedRender;
    scoped.nodes[kCaptureLeft] = &scopedCapture;
    single.nodes[kRenderLeft] = &aloneRender;
    single.nodes[kCaptureLeft] = &aloneCapture;
    std::vector<std::uint8_t> packet(44 * kDeviceFrameBytes);
    // Since 97 is odd, the bytes pass through all 256 values before they repeat, which gives
    // varied samples without a random source.
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 97);
    for (Mixer* m : {mixer, alone}) ASSERT_TRUE(kernel::NtSuccess(m->SetupConverters(48000, 44100)));
    ASSERT_TRUE(mixer->Link(scoped, nullptr));
    ASSERT_TRUE(alone->Link(single, nullptr));

    for (int completion = 0; completion < 3; ++completion) {
        // Both Mixers have the same rates and get the same packets the same number of times, so
        // their converter histories stay in step and the transfers can be compared byte for byte.
        // The pointer is switched before each run so that Probe looks at the Mixer that is
        // calling.
        probed = alone;
        const std::vector<std::uint8_t> expected = OneCompletion(*alone, packet);
        probed = mixer;
        std::uint64_t scopeSaves = 0;
        std::vector<std::uint8_t> transfer;
        {
            // The inner block closes the scope before the results are compared, which is why
            // OpenSaves gives 0 after the loop.
            Mixer::CompletionScope scope(*mixer);
            scopeSaves = OpenSaves();
            transfer = OneCompletion(*mixer, packet);
        }
        EXPECT_EQ(scopeSaves, 1u);
        EXPECT_EQ(transfer, expected) << "completion " << completion;
    }
    EXPECT_EQ(scopedCapture.captured, aloneCapture.captured);
    // Called alone, each step saves for itself; inside the scope, none adds a save.
    for (std::uint64_t saves : aloneRender.savesSeen) EXPECT_EQ(saves, 1u);
    for (std::uint64_t saves : scopedRender.savesSeen) EXPECT_EQ(saves, 1u);
    for (std::uint64_t saves : scopedCapture.savesSeen) EXPECT_EQ(saves, 1u);
    EXPECT_EQ(OpenSaves(), 0u);
    EXPECT_TRUE(scopedRender.allChosenKernel && scopedCapture.allChosenKernel)
        << "the scope's save covers the chosen kernels";
    EXPECT_TRUE(scopedRender.allStreamingMode && scopedCapture.allStreamingMode && aloneRender.allStreamingMode);
    mixer->Unlink(scoped);
    alone->Unlink(single);
    Mixer::Destroy(alone);
}

// Set-up and reset build tables and clear buffers without the spin lock while another
// processor runs the steps; the steps see either the old converters or the new, whole, or
// give silence meanwhile (run under ThreadSanitizer, a step reading a table being built
// would be reported).
TEST_F(MixerTest, StepsNeverSeeAConverterBeingSetUp) {
    ScriptedNode render(0.25f, true), capture(0, false);
    ClientAttachment a;
    a.nodes[kRenderLeft] = &render;
    a.nodes[kCaptureRight] = &capture;
    ASSERT_TRUE(mixer->Link(a, nullptr));
    ASSERT_TRUE(kernel::NtSuccess(mixer->SetupConverters(48000, 44100)));
    std::atomic<bool> stop{false};
    std::atomic<int> offline{0}, online{0}, unexpected{0};
    std::thread steps([&] {
        const std::vector<std::uint8_t> packet(44 * kDeviceFrameBytes, 0x40);
        // The buffer is reused from round to round, so it may still hold earlier samples. Finding
        // it all zero when nothing was consumed shows that the step wrote silence over them.
        std::vector<std::uint8_t> transfer(44 * kDeviceFrameBytes);
        while (!stop.load(std::memory_order_relaxed)) {
            std::uint32_t consumed = 0;
            {
                Mixer::CompletionScope scope(*mixer);
                mixer->CaptureStep(packet.data(), 44);
                consumed = mixer->RenderStep(44, transfer.data());
            }
            // 44 device frames take 47 or 48 frames at 48000 Hz, 95 or 96 at 96000 Hz.
            if (consumed == 0) {
                ++offline;
                for (std::uint8_t byte : transfer)
                    if (byte != 0) ++unexpected;
            } else if (consumed == 47 || consumed == 48 || consumed == 95 || consumed == 96) {
                // The two rates give 44 * 160 / 147 = 47.89 and 44 * 320 / 147 = 95.78 frames, so
                // a whole converter of either kind yields one of these four counts.
                ++online;
            } else {
                ++unexpected;
            }
        }
    });
    // The loop runs at least 40 rounds and goes on until 100 steps have found a converter in
    // place, so a late start of the other thread cannot end the test early. Alternating the rates
    // makes each setup change the ratio.
    for (int round = 0; round < 40 || online.load() < 100; ++round) {
        ASSERT_TRUE(kernel::NtSuccess(mixer->SetupConverters(round % 2 == 0 ? 96000 : 48000, 44100)));
        mixer->ResetConverters();
    }
    // The flag carries no other data, so the relaxed load in the thread is enough. The join is
    // what makes the thread's results visible here.
    stop = true;
    steps.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(online.load(), 0);
    // ScriptedNode's counters are not atomic: read after the join.
    EXPECT_GT(render.sets, 0);
}

}  // namespace
}  // namespace quill::engine
