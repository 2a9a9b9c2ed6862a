// Starting streams: the pre-roll, a second device aligning its capture transfers to a
// running one, playback aligning to capture, and two devices starting at the same instant.
#include "driver/engine/stream_engine.h"
#include "platform/kernel/thread.h"
#include "tests/streaming/streaming_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::StreamingTest;

TEST_F(StreamingTest, PreRollQueuesFourSilentTransfersOfTheirMillisecondsAt44100Level5) {
    start(0, 44100, 5);
    // Attach returns when the worker has run the start: no completion has run since the
    // pre-roll queued its playback transfers of 132, 132, 132 and 133 frames.
    const driver::StreamGeometry g = streaming(0).geometry();
    EXPECT_EQ(g.transferMs, 3u);
    EXPECT_EQ(g.transfersQueued, 4u);
    EXPECT_EQ(g.packets, 24u);
    EXPECT_EQ(streaming(0).counters().playbackFrames.load(), 132u * 3 + 133);
    EXPECT_EQ(streaming(0).inFlight(driver::StreamDirection::Playback), 4u);
    EXPECT_EQ(captureState(0), driver::kSyncCaptureConfirmed);
    machine().sleepForMs(50);
    EXPECT_EQ(captureState(0), driver::kSyncRunning);
    EXPECT_EQ(device(0).counters().playbackGaps, 0u);
}

// Transfers start on frame boundaries, so where in its 1 ms frame the start happens does not
// matter: the first playback transfer always begins a frame after capture's.
TEST_F(StreamingTest, PlaybackAlignsToCaptureWhateverTheLead) {
    struct Case {
        std::uint64_t microframe;  // of the start
        std::uint32_t lead;        // playback first start - capture first start, ms
    };
    for (const Case c : {Case{0, 1}, Case{3, 1}, Case{6, 1}}) {
        SCOPED_TRACE(c.microframe);
        devices_[0] = plug(0);
        SetLevel(5);
        machine().sleepFor(10'000 - machine().now() % 10'000 + c.microframe * 1'250);
        attach(0, 48000);
        machine().sleepForMs(1000);
        EXPECT_EQ(captureState(0), driver::kSyncRunning);
        EXPECT_EQ(streaming(0).counters().playbackLead.load(), c.lead);
        const auto counters = device(0).counters();
        EXPECT_EQ(counters.playbackGaps, 0u);
        EXPECT_EQ(counters.captureOverruns, 0u);
        const clients::DelayStats delay = clients_[0]->delay();
        EXPECT_GE(delay.markers, 1u);
        EXPECT_LT(delay.maximum - delay.minimum, 0.5);
        detach(0);
        pnp_->unplug(0);
    }
}

TEST_F(StreamingTest, SecondDeviceAlignsItsCaptureTransfersToTheRunningOne) {
    std::set<std::uint32_t> alignments;
    for (std::uint64_t offsetMs : {0, 1, 2}) {
        SCOPED_TRACE(offsetMs);
        start(0, 48000, 5);  // 3 ms transfers
        machine().sleepForMs(40 + offsetMs);
        ASSERT_EQ(captureState(0), driver::kSyncRunning);
        devices_[1] = plug(1);
        attach(1, 48000);
        machine().sleepForMs(200);
        EXPECT_EQ(captureState(1), driver::kSyncRunning);
        alignments.insert(streaming(1).counters().alignmentPackets.load());
        EXPECT_EQ(captureStartDistance(1, 0) % 3, 0) << "capture transfers start on common frames";
        for (int port : {0, 1}) {
            EXPECT_EQ(device(port).counters().playbackGaps, 0u) << port;
            EXPECT_EQ(device(port).counters().captureOverruns, 0u) << port;
        }
        detach(1);
        detach(0);
        pnp_->unplug(1);
        pnp_->unplug(0);
    }
    // Each start offset needs its own shortened transfer: k = 0, 1, 2 frames apart.
    EXPECT_EQ(alignments, (std::set<std::uint32_t>{0, 8, 16}));
}

// Two clients that attach at the same instant from two threads: both devices start, and
// their capture transfers end up on common frames.
TEST_F(StreamingTest, TwoDevicesStartingTogetherBothRun) {
    devices_[0] = plug(0);
    devices_[1] = plug(1);
    SetLevel(5);
    struct Starter {
        driver::StreamEngine* engine;
        clients::DiagnosticClient* client;
        static void Run(void* context) {
            auto* self = static_cast<Starter*>(context);
            (void)self->engine->Attach(self->client->attachment(), 48000);
        }
    };
    for (int port : {0, 1}) clients_[port] = std::make_unique<clients::DiagnosticClient>(clients::DiagnosticOptions{});
    Starter starters[] = {{&engine(0), clients_[0].get()}, {&engine(1), clients_[1].get()}};
    ThreadObject* threads[2] = {};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(CreateSystemThread(&Starter::Run, &starters[i], "starter", &threads[i]), STATUS_SUCCESS);
    for (ThreadObject* t : threads) {
        WaitForSingleObject(t);
        ReleaseThread(t);
    }
    machine().sleepForMs(200);
    EXPECT_EQ(captureState(0), driver::kSyncRunning);
    EXPECT_EQ(captureState(1), driver::kSyncRunning);
    EXPECT_EQ(captureStartDistance(1, 0) % 3, 0);
}

}  // namespace
}  // namespace quill
