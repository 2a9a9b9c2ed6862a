// A test client streams through the virtual device for 60 virtual seconds with implicit
// feedback (each playback transfer carries the frames the matching capture transfer
// delivered) and checks the frame count against the clock and the loopback delay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/sim/qz7k_fixture.h"

namespace quill::testing {
namespace {

using quill::usb::TransferRequest;

// One packet per 125 microsecond microframe, so 24 packets last 3 ms.
constexpr std::uint32_t kPackets = 24;      // 3 ms per transfer
constexpr std::uint32_t kInFlight = 4;
// Room for eight frames of 8 bytes. At 44100 a microframe carries five or six, so 48 bytes are the
// most in use.
constexpr std::uint32_t kPacketBytes = 64;

// State of the client, handed to the capture callback as its context. After the pre-roll each good
// capture completion drives the stream: it checks the data, sends as many playback frames as it
// received and submits itself again. The requests point into the buffer vectors, which must not be
// resized while requests are in use.
struct Stream {
    quill::usb::UsbTarget* target = nullptr;
    quill::usb::PipeHandle in = nullptr, out = nullptr;
    std::vector<TransferRequest*> capture, playback;
    std::vector<std::vector<std::uint8_t>> captureBuffers, playbackBuffers;
    // Playback requests are reused in turn and have no completion callback. There are two more of
    // them than are kept in flight, which gives each time to finish before its turn comes again.
    std::size_t nextPlayback = 0;
    // Set before the requests are canceled, so that cancellations neither count as failures nor
    // lead to new submissions.
    bool stopping = false;
    std::uint64_t capturedFrames = 0;
    std::uint64_t sent = 0;  // playback frames sent; each carries its index
    std::int64_t firstMatch = -1;  // capture index where the first played frame came back
    std::uint64_t mismatches = 0;
    std::uint64_t failures = 0;
    std::uint64_t captureTransfers = 0;  // completed successfully

    void submitPlayback(std::uint32_t frames) {
        TransferRequest* r = playback[nextPlayback];
        nextPlayback = (nextPlayback + 1) % playback.size();
        auto* data = static_cast<std::uint8_t*>(r->buffer);
        for (std::uint32_t f = 0; f < frames; ++f) {
            // Counting from 1 keeps a played frame from being zero, which the capture side takes
            // as silence. The shift leaves the low byte clear; 60 seconds need about 2.65 million
            // indexes, well within the 24 bits left.
            const std::uint32_t v = static_cast<std::uint32_t>((sent + f + 1) << 8);
            std::memcpy(data + 8 * f, &v, 4);
            std::memcpy(data + 8 * f + 4, &v, 4);
        }
        std::uint32_t done = 0;
        for (std::uint32_t i = 0; i < kPackets; ++i) {
            // Dividing the running total spreads the frames evenly and loses none: 133 frames end
            // at 5, 11, 16 and so on up to 133, so packets hold five or six.
            const std::uint32_t upTo = frames * (i + 1) / kPackets;
            r->packets[i].offset = 8 * done;
            r->packets[i].length = 8 * (upTo - done);
            done = upTo;
        }
        r->bufferLength = 8 * frames;
        r->packetCount = kPackets;
        sent += frames;
        if (target->SubmitIsochronous(r) != kernel::STATUS_PENDING) ++failures;
    }

    static void OnCapture(TransferRequest* r, void* context) {
        auto* s = static_cast<Stream*>(context);
        if (r->status != kernel::STATUS_SUCCESS) {
            if (!s->stopping) ++s->failures;
            return;
        }
        std::uint32_t frames = 0;
        const auto* data = static_cast<const std::uint8_t*>(r->buffer);
        for (std::uint32_t i = 0; i < r->packetCount; ++i) {
            // Packets may be shorter than their 64-byte slots, so each is read from its own offset
            // and only up to its actual length.
            for (std::uint32_t f = 0; f < r->packets[i].actualLength / 8; ++f) {
                std::uint32_t v;
                std::memcpy(&v, data + r->packets[i].offset + 8 * f, 4);
                const std::uint64_t index = s->capturedFrames + frames + f;
                if (v != 0 && s->firstMatch < 0) s->firstMatch = static_cast<std::int64_t>(index);
                // From the first nonzero frame on, the values must rise by one index per frame
                // without a gap. With the first match at 94, frame 100 has to hold 7 << 8; silence
                // from here on is a mismatch too.
                if (s->firstMatch >= 0 &&
                    v != ((index - static_cast<std::uint64_t>(s->firstMatch) + 1) << 8))
                    ++s->mismatches;
            }
            frames += r->packets[i].actualLength / 8;
        }
        s->capturedFrames += frames;
        ++s->captureTransfers;
        if (s->stopping) return;
        s->submitPlayback(frames);
        if (s->target->SubmitIsochronous(r) != kernel::STATUS_PENDING) ++s->failures;
    }
};

class LoopbackRun : public Qz7kTest, public ::testing::WithParamInterface<double> {};

TEST_P(LoopbackRun, SixtySecondsKeepExactFrameCountAndDelay) {
    qz7k::DeviceOptions options;
    options.clockPpm = GetParam();
    plug(options);
    configure();
    quill::usb::InterfaceInfo play, rec;
    ASSERT_EQ(target_->SelectInterface(1, 1, &play), kernel::STATUS_SUCCESS);
    ASSERT_EQ(target_->SelectInterface(2, 1, &rec), kernel::STATUS_SUCCESS);

    // Lives on the stack while the requests hold its address, so they must be finished before the
    // test returns.
    Stream s;
    s.target = target_;
    s.in = rec.pipes[0].handle;
    s.out = play.pipes[0].handle;
    s.captureBuffers.assign(kInFlight, std::vector<std::uint8_t>(kPackets * kPacketBytes));
    s.playbackBuffers.assign(kInFlight + 2, std::vector<std::uint8_t>(kPackets * kPacketBytes));
    for (std::uint32_t i = 0; i < kInFlight + 2; ++i) {
        TransferRequest* r = nullptr;
        ASSERT_EQ(target_->AllocateRequest(kPackets, &r), kernel::STATUS_SUCCESS);
        r->pipe = s.out;
        r->buffer = s.playbackBuffers[i].data();
        s.playback.push_back(r);
    }
    for (std::uint32_t i = 0; i < kInFlight; ++i) {
        TransferRequest* r = nullptr;
        ASSERT_EQ(target_->AllocateRequest(kPackets, &r), kernel::STATUS_SUCCESS);
        r->pipe = s.in;
        r->buffer = s.captureBuffers[i].data();
        r->bufferLength = kPackets * kPacketBytes;
        r->packetCount = kPackets;
        // Capture uses fixed slots because the device decides how much each packet holds. The
        // offsets are set once and stay valid for each resubmission.
        for (std::uint32_t p = 0; p < kPackets; ++p) r->packets[p].offset = p * kPacketBytes;
        r->completion = &Stream::OnCapture;
        r->context = &s;
        s.capture.push_back(r);
    }
    // Pre-roll: playback slightly ahead of the clock (133 frames per 3 ms), then capture.
    for (std::uint32_t i = 0; i < kInFlight; ++i) s.submitPlayback(133);
    for (TransferRequest* r : s.capture) ASSERT_EQ(target_->SubmitIsochronous(r), kernel::STATUS_PENDING);

    // Virtual time: the completions, and with them the whole stream, run during this call.
    machine().sleepForMs(60'000);
    s.stopping = true;
    for (TransferRequest* r : s.capture) target_->Cancel(r);
    for (TransferRequest* r : s.playback) target_->Cancel(r);
    // Gives the canceled requests time to complete before the counters are read and the requests
    // freed.
    machine().sleepForMs(1);

    const qz7k::DeviceCounters c = device_->counters();
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(c.captureOverruns, 0u);
    EXPECT_EQ(c.playbackGaps, 0u);
    EXPECT_EQ(c.malformedPackets, 0u);
    EXPECT_EQ(c.underrunFrames, 0u);
    // Capture ran back to back from frame 1 (microframe 8): the completed transfers cover
    // microframes [8, 8 + 24 N), and carry exactly the frames the clock produced in them.
    const std::uint64_t microframes = kPackets * s.captureTransfers;
    // Allows for one transfer that was still unfinished when the time ran out.
    EXPECT_GE(microframes, 8000u * 60 - kPackets);
    __extension__ using Wide = unsigned __int128;
    const auto ppb = static_cast<std::int64_t>(GetParam() * 1000);
    // Frames the device clock has produced after a number of 100 ns units, 1250 to a microframe.
    // Integers keep it exact, and the product reaches about 2.6e22, beyond 64 bits. One
    // millisecond at 0 ppm is 44.1, so 44.
    auto framesAt = [&](std::uint64_t units) {
        return static_cast<std::uint64_t>(static_cast<Wide>(units) * 44100u *
                                          static_cast<Wide>(1'000'000'000 + ppb) /
                                          static_cast<Wide>(10'000'000'000'000'000ULL));
    };
    // Subtracts two rounded-down positions and not one rounded-down duration, because the fraction
    // left over at microframe 8 decides when the next frame is due.
    EXPECT_EQ(s.capturedFrames, framesAt((8 + microframes) * 1250) - framesAt(8 * 1250));
    const double clockTimesElapsed =
        44100.0 * (1.0 + GetParam() / 1e6) * static_cast<double>(microframes) / 8000.0;
    EXPECT_LT(std::abs(static_cast<double>(s.capturedFrames) - clockTimesElapsed), 1.0);
    // The first played frame returned exactly the converter latency after it was played:
    // playback began at the clock position of microframe 1.
    EXPECT_EQ(static_cast<std::uint64_t>(s.firstMatch), 94u);
    EXPECT_EQ(s.mismatches, 0u);

    for (TransferRequest* r : s.capture) target_->FreeRequest(r);
    for (TransferRequest* r : s.playback) target_->FreeRequest(r);
}

// Over 60 seconds, 500 ppm amounts to about 1323 frames, so playback at a fixed nominal rate would
// drift away from the device clock.
INSTANTIATE_TEST_SUITE_P(ClockOffsets, LoopbackRun, ::testing::Values(500.0, -500.0, 0.0));

}  // namespace
}  // namespace quill::testing
