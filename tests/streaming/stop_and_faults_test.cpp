// Stopping and failing: a stop cancels and drains without resubmitting; a failed transfer,
// a stall or a break in the capture stream halts the stream and the stall watchdog restarts
// it about 100 ticks later; a device whose capture transfer would not fit its buffer at the
// current level refuses to stream.
#include <functional>

#include "driver/engine/stream_engine.h"
#include "tests/streaming/streaming_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::StreamingTest;

TEST(TransferEndTest, SortsHowATransferEnded) {
    using driver::TransferEnd;
    struct Case {
        NtStatus status;
        usb::UsbdStatus usbd;
        bool stopping;
        TransferEnd end;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, usb::USBD_STATUS_SUCCESS, false, TransferEnd::Completed},
        {STATUS_SUCCESS, usb::USBD_STATUS_SUCCESS, true, TransferEnd::Completed},
        {STATUS_CANCELLED, usb::USBD_STATUS_CANCELED, true, TransferEnd::CancelledByStop},
        {STATUS_CANCELLED, usb::USBD_STATUS_CANCELED, false, TransferEnd::Failed},  // not our cancel
        {STATUS_DEVICE_NOT_CONNECTED, usb::USBD_STATUS_DEVICE_GONE, false, TransferEnd::DeviceGone},
        {STATUS_DEVICE_NOT_CONNECTED, usb::USBD_STATUS_SUCCESS, true, TransferEnd::DeviceGone},
        {STATUS_UNSUCCESSFUL, usb::USBD_STATUS_STALL_PID, false, TransferEnd::Stalled},
        {STATUS_UNSUCCESSFUL, usb::USBD_STATUS_ENDPOINT_HALTED, false, TransferEnd::Stalled},
        {STATUS_UNSUCCESSFUL, usb::USBD_STATUS_ISOCH_REQUEST_FAILED, false, TransferEnd::Failed},
        {STATUS_SUCCESS, usb::USBD_STATUS_CRC, false, TransferEnd::Failed},  // a USB error alone fails it
    };
    for (const Case& c : cases) {
        usb::TransferRequest request;
        request.status = c.status;
        request.usbdStatus = c.usbd;
        EXPECT_EQ(driver::ClassifyTransfer(request, c.stopping), c.end)
            << std::hex << c.status << " " << c.usbd << (c.stopping ? " stopping" : "");
    }
}

TEST_F(StreamingTest, StopCancelsEveryTransferAndNothingIsResubmitted) {
    start(0, 48000, 5);
    machine().sleepForMs(100);
    ASSERT_EQ(captureState(0), driver::kSyncRunning);
    machine().sleepFor(12'500);  // mid-transfer, so that both pipes have transfers to cancel
    detach(0);
    const sim::usb::TargetStats stopped = target(0)->stats();
    EXPECT_GT(stopped.cancelled, 0u) << "transfers in flight were cancelled";
    EXPECT_EQ(streaming(0).inFlight(driver::StreamDirection::Capture), 0u);
    EXPECT_EQ(streaming(0).inFlight(driver::StreamDirection::Playback), 0u);
    EXPECT_EQ(captureState(0), driver::kSyncStateIdle) << "others no longer align to it";
    EXPECT_EQ(device(0).alternateSetting(driver::kCaptureInterface), 0);
    EXPECT_EQ(device(0).alternateSetting(driver::kPlaybackInterface), 0);
    const driver::IsoTransport& transport = streaming(0).transport();
    EXPECT_EQ(transport.ended(driver::TransferEnd::CancelledByStop), stopped.cancelled) << "counted as our stop's";
    EXPECT_EQ(transport.ended(driver::TransferEnd::Failed), 0u) << "an orderly stop is not a failure";
    EXPECT_FALSE(engine(0).halted);
    machine().sleepForMs(50);
    EXPECT_EQ(target(0)->stats().isochronousSubmitted, stopped.isochronousSubmitted);
}

struct FaultCase {
    const char* name;
    std::function<void(qz7k::VirtualQz7k&)> inject;
    driver::TransferEnd end;  // how the failing transfer ended (Completed: none failed)
};

// Each fault halts the stream at once; about 100 one-millisecond ticks later the watchdog
// restarts it, and it runs again without gaps.
TEST_F(StreamingTest, FaultsHaltAndTheWatchdogRestartsAboutAHundredTicksLater) {
    const FaultCase cases[] = {
        {"capture transfer error", [](qz7k::VirtualQz7k& d) { d.failNextTransfers(qz7k::kCaptureEndpoint, 1); },
         driver::TransferEnd::Failed},
        {"playback transfer error", [](qz7k::VirtualQz7k& d) { d.failNextTransfers(qz7k::kPlaybackEndpoint, 1); },
         driver::TransferEnd::Failed},
        {"capture stall", [](qz7k::VirtualQz7k& d) { d.stallEndpoint(qz7k::kCaptureEndpoint); },
         driver::TransferEnd::Stalled},
        {"short packet, then full ones", [](qz7k::VirtualQz7k& d) { d.deliverShortPackets(1); },
         driver::TransferEnd::Completed},
        // Nothing fails on the bus: the next capture transfer is refused at submission.
        {"capture resubmission refused", [](qz7k::VirtualQz7k& d) { d.refuseNextSubmissions(qz7k::kCaptureEndpoint, 1); },
         driver::TransferEnd::Completed},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        start(0, 48000, 5);
        machine().sleepForMs(100);
        ASSERT_EQ(captureState(0), driver::kSyncRunning);
        c.inject(device(0));
        std::uint64_t haltedAt = 0;
        for (int ms = 0; ms < 20 && haltedAt == 0; ++ms) {
            machine().sleepForMs(1);
            if (engine(0).halted) haltedAt = nowMs();
        }
        ASSERT_NE(haltedAt, 0u) << "halted";
        if (c.end != driver::TransferEnd::Completed) {
            EXPECT_GE(streaming(0).transport().ended(c.end), 1u) << driver::TransferEndName(c.end);
        }
        std::uint64_t restartedAt = 0;
        for (int ms = 0; ms < 200 && restartedAt == 0; ++ms) {
            machine().sleepForMs(1);
            if (streaming(0).counters().starts.load() == 2) restartedAt = nowMs();
        }
        ASSERT_NE(restartedAt, 0u) << "restarted";
        EXPECT_GE(restartedAt - haltedAt, 95u);
        EXPECT_LE(restartedAt - haltedAt, 115u);
        const auto before = device(0).counters();
        machine().sleepForMs(200);
        EXPECT_EQ(captureState(0), driver::kSyncRunning);
        EXPECT_EQ(streaming(0).counters().starts.load(), 2u) << "one restart only";
        const auto after = device(0).counters();
        // After the restart has settled, the stream runs without gaps again.
        machine().sleepForMs(100);
        EXPECT_EQ(device(0).counters().playbackGaps, after.playbackGaps);
        EXPECT_EQ(device(0).counters().captureOverruns, after.captureOverruns);
        EXPECT_GT(after.captureFrames, before.captureFrames);
        detach(0);
        pnp_->unplug(0);
    }
}

TEST_F(StreamingTest, ABreakIsNotDeclaredForShortPacketsAloneButTheyAreSubstituted) {
    start(0, 48000, 5);
    machine().sleepForMs(100);
    // A lost microframe mid-transfer: the next packet is full, so the stream breaks; the
    // lost packet itself is replaced by silence of the substitute count.
    device(0).deliverShortPackets(2);
    machine().sleepForMs(10);
    EXPECT_EQ(streaming(0).counters().substitutedPackets.load(), 2u);
    EXPECT_EQ(streaming(0).counters().breaks.load(), 1u);
    EXPECT_TRUE(engine(0).halted);
}

// A capture transfer takes P packets of the capture packet size; the level is driver-wide,
// so a device that would overflow its 81920-byte buffer at this level refuses to stream.
TEST_F(StreamingTest, CaptureTransfersThatWouldOverflowTheirBufferAreRefused) {
    struct Case {
        std::uint16_t wMaxPacketSize;
        std::uint32_t level;
        NtStatus status;
    };
    const Case cases[] = {
        {1024, 9, STATUS_SUCCESS},                  // 80 x 1024 = 81920: fits exactly
        {0x1400, 4, STATUS_SUCCESS},                // 3 x 1024 per microframe, 16 packets
        {0x1400, 8, STATUS_BUFFER_TOO_SMALL},       // 40 x 3072 = 122880
        {0x1400, 9, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        qz7k::DeviceOptions options;
        options.descriptors.capturePacketSize = c.wMaxPacketSize;
        devices_[0] = plug(0, options);
        SetLevel(c.level);
        driver::StreamEngine& e = engine(0);
        if (c.status == STATUS_SUCCESS) {
            attach(0, 44100);
            machine().sleepForMs(100);
            EXPECT_EQ(captureState(0), driver::kSyncRunning);
            EXPECT_EQ(device(0).counters().captureOverruns, 0u);
            detach(0);
        } else {
            // The engine's start reports the refusal as a failed attach; the status itself
            // comes from the machinery, before anything is selected or allocated.
            e.engineMutex.Acquire();
            EXPECT_EQ(streaming(0).StartStreaming(e), c.status);
            e.engineMutex.Release();
            clients::DiagnosticClient client({});
            EXPECT_EQ(e.Attach(client.attachment(), 44100), STATUS_UNSUCCESSFUL);
            EXPECT_FALSE(client.attachment().attached);
            EXPECT_EQ(device(0).alternateSetting(driver::kCaptureInterface), 0);
            EXPECT_EQ(target(0)->stats().isochronousSubmitted, 0u);
        }
        pnp_->unplug(0);
    }
}

}  // namespace
}  // namespace quill
