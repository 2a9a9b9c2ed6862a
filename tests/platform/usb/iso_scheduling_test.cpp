// Isochronous scheduling, cancellation, bulk reads and fault hooks of the simulated bus,
// seen by a test client through the USB target of a virtual QZ-7K.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "tests/sim/qz7k_fixture.h"

namespace quill::testing {
namespace {

using namespace quill::kernel;
using quill::usb::TransferRequest;

// Tests submit capture and bulk requests to the USB target, let time pass with the machine's sleep
// calls and then look at what completed. The fixture's helpers allocate a request, give it a
// buffer and a pipe handle obtained in SetUp, and point its completion at Record, which appends a
// copy to done_. The tests read done_.seen by index, so the order of completions matters as well
// as their contents. sleepFor counts in units of 100 ns: 1250 make one microframe, and eight
// microframes make a frame of 1 ms.
struct Completions {
    std::vector<TransferRequest> seen;  // copies of what each completion reported
    static void Record(TransferRequest* r, void* context) {
        // The copy keeps this completion's status and start frame when the same request is
        // submitted again. Its buffer pointer still names the request's own buffer, which lets a
        // test tell which request completed.
        static_cast<Completions*>(context)->seen.push_back(*r);
    }
};

// The fixture owns the requests its helpers hand out: a test may submit one again after it
// completed, but must not free it, because TearDown frees each entry of requests_.
class BusTest : public Qz7kTest {
protected:
    void SetUp() override {
        Qz7kTest::SetUp();
        plug();
        configure();
        ASSERT_EQ(target_->SelectInterface(2, 1, &capture_), STATUS_SUCCESS);
        ASSERT_EQ(target_->SelectInterface(3, 0, &midi_), STATUS_SUCCESS);
    }
    void TearDown() override {
        for (TransferRequest* r : requests_) target_->FreeRequest(r);
        Qz7kTest::TearDown();
    }
    // Builds a capture request with one 64-byte slot per packet, laid end to end. For 8 packets
    // the buffer has 512 bytes and the offsets run from 0 to 448; each packet takes one microframe
    // on the bus, so the request lasts 1 ms.
    TransferRequest* captureRequest(std::uint32_t packets) {
        TransferRequest* r = nullptr;
        EXPECT_EQ(target_->AllocateRequest(packets, &r), STATUS_SUCCESS);
        buffers_.emplace_back(packets * 64);
        r->pipe = capture_.pipes[0].handle;
        r->buffer = buffers_.back().data();
        r->bufferLength = packets * 64;
        r->packetCount = packets;
        for (std::uint32_t i = 0; i < packets; ++i) r->packets[i].offset = i * 64;
        r->completion = &Completions::Record;
        r->context = &done_;
        requests_.push_back(r);
        return r;
    }
    // Index 0 is the pipe to the device and index 1 the pipe from it, as the tests use them. The
    // buffer has 512 bytes whatever length says, so length must not be larger than that.
    TransferRequest* bulkRequest(std::uint8_t pipeIndex, std::uint32_t length) {
        TransferRequest* r = nullptr;
        EXPECT_EQ(target_->AllocateRequest(0, &r), STATUS_SUCCESS);
        buffers_.emplace_back(512);
        r->pipe = midi_.pipes[pipeIndex].handle;
        r->buffer = buffers_.back().data();
        r->bufferLength = length;
        r->completion = &Completions::Record;
        r->context = &done_;
        requests_.push_back(r);
        return r;
    }

    quill::usb::InterfaceInfo capture_{}, midi_{};
    std::deque<std::vector<std::uint8_t>> buffers_;
    std::vector<TransferRequest*> requests_;
    Completions done_;
};

TEST_F(BusTest, TransfersRunBackToBackAndAfterAGapStartAtTheNextFrame) {
    TransferRequest* a = captureRequest(8);
    TransferRequest* b = captureRequest(8);
    ASSERT_EQ(target_->SubmitIsochronous(a), STATUS_PENDING);  // frame 1: microframes 8..15
    ASSERT_EQ(target_->SubmitIsochronous(b), STATUS_PENDING);  // 16..23, right after a
    // From microframe 0 this reaches 23: a ended at 16 and has completed, while b still has its
    // last microframe to run.
    machine().sleepFor(23 * 1250);
    ASSERT_EQ(done_.seen.size(), 1u);  // b completes after its last microframe, at 24
    machine().sleepFor(1250);
    ASSERT_EQ(done_.seen.size(), 2u);
    // Frame times eight plus the microframe gives one running number: a starts at frame 1,
    // microframe 0, which is 8, and b at frame 2, which is 16.
    EXPECT_EQ(done_.seen[0].startFrame * 8 + done_.seen[0].startMicroframe, 8u);
    EXPECT_EQ(done_.seen[1].startFrame * 8 + done_.seen[1].startMicroframe, 16u);
    EXPECT_EQ(device_->counters().captureOverruns, 0u);

    machine().sleepFor(5 * 1250);  // now in microframe 29; the next frame begins at 32
    ASSERT_EQ(target_->SubmitIsochronous(a), STATUS_PENDING);
    machine().sleepFor(11 * 1250);
    ASSERT_EQ(done_.seen.size(), 3u);
    EXPECT_EQ(done_.seen[2].startFrame * 8 + done_.seen[2].startMicroframe, 32u);
    EXPECT_EQ(device_->counters().captureOverruns, 8u);  // microframes 24..31
    // 44.1 kHz: 5 or 6 frames per microframe.
    for (std::uint32_t i = 0; i < 8; ++i) {
        // A frame takes 8 bytes. At 8000 microframes a second the mean is 44100 / 8000 = 5.5125
        // frames, so a packet brings 40 or 48 bytes and fits its 64-byte slot.
        const std::uint32_t frames = done_.seen[2].packets[i].actualLength / 8;
        EXPECT_TRUE(frames == 5 || frames == 6) << frames;
    }
}

// Realtime mode: the machine can fall behind the wall clock. A gap that follows such a moment
// is the host's and is counted apart, so that a report does not blame the driver for it.
class RealtimeBusTest : public BusTest {
protected:
    sim::MachineOptions options() const override { return {sim::TimeMode::Realtime, "main"}; }
};

TEST_F(RealtimeBusTest, AGapRightAfterTheHostFellBehindCountsAsHostLate) {
    auto& s = machine().scheduler();
    // Completions run on the processor while this thread runs; count them atomically.
    std::atomic<int> completed{0};
    const auto submit = [&] {
        TransferRequest* r = captureRequest(8);  // one 1 ms transfer
        // A lambda without captures, so the counter has to come through the context pointer.
        // completed must therefore outlive the last completion, which the wait at the end of the
        // test sees to.
        r->completion = [](TransferRequest*, void* c) { ++*static_cast<std::atomic<int>*>(c); };
        r->context = &completed;
        return target_->SubmitIsochronous(r);
    };
    ASSERT_EQ(submit(), STATUS_PENDING);
    // The only processor spins 2 ms, so the event it queued first runs about 1.8 ms late.
    s.scheduleAt(s.now(), [&s] {
        // Due 200 microseconds from now, but the loop below keeps the processor for 2 ms, so it
        // runs 2.0 - 0.2 = 1.8 ms late. The event does nothing itself; what counts is its late
        // start.
        s.scheduleAfter(2'000, [] {});
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    ASSERT_TRUE(machine().sleepForMs(4));
    ASSERT_EQ(submit(), STATUS_PENDING);  // after a gap
    const qz7k::DeviceCounters counters = device_->counters();
    EXPECT_GT(counters.hostLateCaptureOverruns, 0u);
    EXPECT_EQ(counters.captureOverruns, 0u);
    // Ends as soon as both transfers have completed. The bound of 1000 rounds turns a lost
    // completion into a failed check instead of a hang.
    for (int ms = 0; ms < 1000 && completed.load() < 2; ++ms) machine().sleepForMs(1);
    EXPECT_EQ(completed.load(), 2);
}

TEST_F(RealtimeBusTest, AGapBeforeTheStreamRegainedItsLeadStillCountsAsHostLate) {
    auto& s = machine().scheduler();
    ASSERT_EQ(target_->SubmitIsochronous(captureRequest(8)), STATUS_PENDING);
    ASSERT_EQ(target_->SubmitIsochronous(captureRequest(8)), STATUS_PENDING);  // 1 ms ahead
    s.scheduleAt(s.now(), [&s] {
        s.scheduleAfter(2'000, [] {});
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    ASSERT_TRUE(machine().sleepForMs(4));
    // The host caused a gap; the stream resumes with one transfer at a time, no lead, for
    // longer than the host's delay is remembered, then misses a beat.
    struct Loop {
        quill::usb::UsbTarget* target;
        std::atomic<int> remaining;
        // Counts this completion and submits the same request again until 25 have completed: 24
        // submissions come from here and one from the test. No second request is queued behind the
        // one in flight, so the stream has no lead.
        static void Again(TransferRequest* r, void* c) {
            auto* self = static_cast<Loop*>(c);
            if (--self->remaining > 0) self->target->SubmitIsochronous(r);
        }
    } loop{target_, 25};
    TransferRequest* r = captureRequest(8);
    r->completion = &Loop::Again;
    r->context = &loop;
    ASSERT_EQ(target_->SubmitIsochronous(r), STATUS_PENDING);
    for (int ms = 0; ms < 1000 && loop.remaining.load() > 0; ++ms) machine().sleepForMs(1);
    // No request is queued any more, so these 2 ms become the missed beat.
    ASSERT_TRUE(machine().sleepForMs(2));
    const std::uint64_t before = device_->counters().hostLateCaptureOverruns;
    EXPECT_GT(before, 0u);
    ASSERT_EQ(target_->SubmitIsochronous(captureRequest(8)), STATUS_PENDING);
    const qz7k::DeviceCounters counters = device_->counters();
    EXPECT_GT(counters.hostLateCaptureOverruns, before);
    EXPECT_EQ(counters.captureOverruns, 0u);
    ASSERT_TRUE(machine().sleepForMs(3));
}

TEST_F(BusTest, CancelCompletesWithCancelledStatusAndKeepsWhatWasTransferred) {
    TransferRequest* r = captureRequest(24);
    ASSERT_EQ(target_->SubmitIsochronous(r), STATUS_PENDING);
    machine().sleepFor(18 * 1250);  // it started at microframe 8; 8..17 have passed
    EXPECT_TRUE(target_->Cancel(r));
    EXPECT_FALSE(target_->Cancel(r));
    machine().sleepFor(1250);
    ASSERT_EQ(done_.seen.size(), 1u);
    EXPECT_EQ(done_.seen[0].status, STATUS_CANCELLED);
    // Packet i belongs to microframe 8 + i: packet 9 ran in microframe 17, before the cancel, and
    // packet 10 would have run in 18.
    EXPECT_GT(done_.seen[0].packets[9].actualLength, 0u);
    EXPECT_EQ(done_.seen[0].packets[10].actualLength, 0u);
    EXPECT_EQ(done_.seen[0].packets[10].status, quill::usb::USBD_STATUS_CANCELED);
    machine().sleepFor(30 * 1250);
    EXPECT_EQ(done_.seen.size(), 1u);  // never completes twice
}

TEST_F(BusTest, ResubmissionFromTheCompletionRoutineKeepsTheStreamGapless) {
    // Both requests share this counter. Completions 1 to 19 submit again, the 20th brings it to 0
    // and the 21st, from the request still in flight, to -1; that is why the check accepts values
    // below 0.
    struct Loop {
        quill::usb::UsbTarget* target;
        int remaining;
        static void Again(TransferRequest* r, void* c) {
            auto* self = static_cast<Loop*>(c);
            if (--self->remaining > 0) self->target->SubmitIsochronous(r);
        }
    } loop{target_, 20};
    TransferRequest* a = captureRequest(8);
    TransferRequest* b = captureRequest(8);
    for (TransferRequest* r : {a, b}) {
        r->completion = &Loop::Again;
        r->context = &loop;
        ASSERT_EQ(target_->SubmitIsochronous(r), STATUS_PENDING);
    }
    machine().sleepForMs(30);
    EXPECT_LE(loop.remaining, 0);
    EXPECT_EQ(device_->counters().captureOverruns, 0u);
}

TEST_F(BusTest, BulkInStaysPendingUntilTheDeviceHasData) {
    TransferRequest* read = bulkRequest(1, 512);
    ASSERT_EQ(target_->SubmitBulk(read), STATUS_PENDING);
    machine().sleepForMs(50);
    EXPECT_TRUE(done_.seen.empty());
    device_->sendMidiToHost({0x09, 0x90, 0x40, 0x7F});
    machine().sleepForMs(1);
    ASSERT_EQ(done_.seen.size(), 1u);
    EXPECT_EQ(done_.seen[0].status, STATUS_SUCCESS);
    EXPECT_EQ(done_.seen[0].actualLength, 4u);
    EXPECT_EQ(device_->counters().midiBytesIn, 3u);
}

TEST_F(BusTest, BulkOutEventsReachTheOutJackAndLoopBack) {
    TransferRequest* read = bulkRequest(1, 512);
    TransferRequest* write = bulkRequest(0, 8);
    // Two events of 4 bytes. The second carries one MIDI byte and two bytes of padding, so the
    // jack gets 3 + 1 = 4 bytes, while the loopback returns all 8, headers and padding included.
    const std::uint8_t events[8] = {0x09, 0x90, 0x40, 0x7F, 0x0F, 0xF8, 0, 0};
    std::memcpy(write->buffer, events, 8);
    ASSERT_EQ(target_->SubmitBulk(read), STATUS_PENDING);
    ASSERT_EQ(target_->SubmitBulk(write), STATUS_PENDING);
    machine().sleepForMs(2);
    ASSERT_EQ(done_.seen.size(), 2u);
    EXPECT_EQ(device_->midiOutJack(), (std::vector<std::uint8_t>{0x90, 0x40, 0x7F, 0xF8}));
    EXPECT_EQ(device_->counters().midiBytesOut, 4u);
    EXPECT_EQ(std::memcmp(read->buffer, events, 8), 0);
}

TEST_F(BusTest, FailNextTransfersFailsExactlyThatMany) {
    device_->failNextTransfers(qz7k::kCaptureEndpoint, 2);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(target_->SubmitIsochronous(captureRequest(8)), STATUS_PENDING);
    }
    machine().sleepForMs(5);
    ASSERT_EQ(done_.seen.size(), 3u);
    EXPECT_EQ(done_.seen[0].status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(done_.seen[1].status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(done_.seen[2].status, STATUS_SUCCESS);
}

TEST_F(BusTest, AFailingBulkReadTakesNoDataAndHoldsBackTheReadsBehindIt) {
    device_->sendMidiToHost({0x09, 0x90, 0x40, 0x7F});
    device_->sendMidiToHost({0x08, 0x80, 0x40, 0x00});
    TransferRequest* first = bulkRequest(1, 4);
    TransferRequest* failing = bulkRequest(1, 4);
    TransferRequest* last = bulkRequest(1, 4);
    ASSERT_EQ(target_->SubmitBulk(first), STATUS_PENDING);  // queues the pipe's poll
    // Set after the first submission, so the failure falls on the second request and not on the
    // one already queued.
    device_->failNextTransfers(qz7k::kMidiInEndpoint, 1);
    ASSERT_EQ(target_->SubmitBulk(failing), STATUS_PENDING);
    ASSERT_EQ(target_->SubmitBulk(last), STATUS_PENDING);
    machine().sleepForMs(2);
    // The device holds two events of 4 bytes for three reads of 4 bytes. Had the failing read
    // taken the second event, the last read would still be pending and there would be 2 entries.
    ASSERT_EQ(done_.seen.size(), 3u);
    EXPECT_EQ(done_.seen[0].buffer, first->buffer);
    EXPECT_EQ(done_.seen[1].buffer, failing->buffer);
    EXPECT_EQ(done_.seen[1].status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(done_.seen[1].actualLength, 0u);
    EXPECT_EQ(done_.seen[2].buffer, last->buffer);
    EXPECT_EQ(done_.seen[2].status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(last->buffer, "\x08\x80\x40\x00", 4), 0);
}

TEST_F(BusTest, AStalledPipeFailsUntilReset) {
    TransferRequest* read = bulkRequest(1, 512);
    ASSERT_EQ(target_->SubmitBulk(read), STATUS_PENDING);
    device_->stallEndpoint(qz7k::kMidiInEndpoint);
    machine().sleepForMs(1);
    ASSERT_EQ(done_.seen.size(), 1u);
    EXPECT_EQ(done_.seen[0].usbdStatus, quill::usb::USBD_STATUS_STALL_PID);
    // A halted pipe still accepts the submission. The error comes with the completion, now as a
    // halted endpoint and no longer as the stall itself.
    ASSERT_EQ(target_->SubmitBulk(read), STATUS_PENDING);
    machine().sleepForMs(1);
    ASSERT_EQ(done_.seen.size(), 2u);
    EXPECT_EQ(done_.seen[1].usbdStatus, quill::usb::USBD_STATUS_ENDPOINT_HALTED);
    ASSERT_EQ(target_->ResetPipe(read->pipe), STATUS_SUCCESS);
    ASSERT_EQ(target_->SubmitBulk(read), STATUS_PENDING);
    device_->sendMidiToHost({0x0F, 0xFE, 0, 0});
    machine().sleepForMs(1);
    ASSERT_EQ(done_.seen.size(), 3u);
    EXPECT_EQ(done_.seen[2].status, STATUS_SUCCESS);
}

TEST_F(BusTest, DisconnectFailsPendingRequestsAndClearsTheConnectedBit) {
    TransferRequest* read = bulkRequest(1, 512);
    TransferRequest* iso = captureRequest(24);
    ASSERT_EQ(target_->SubmitBulk(read), STATUS_PENDING);
    ASSERT_EQ(target_->SubmitIsochronous(iso), STATUS_PENDING);
    std::uint32_t port = 0;
    ASSERT_EQ(target_->GetPortStatus(&port), STATUS_SUCCESS);
    EXPECT_EQ(port & quill::usb::USBD_PORT_CONNECTED, quill::usb::USBD_PORT_CONNECTED);
    device_->disconnect();
    machine().sleepForMs(1);
    ASSERT_EQ(done_.seen.size(), 2u);
    for (const auto& r : done_.seen) EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED);
    ASSERT_EQ(target_->GetPortStatus(&port), STATUS_SUCCESS);
    EXPECT_EQ(port & quill::usb::USBD_PORT_CONNECTED, 0u);
    EXPECT_EQ(target_->SubmitBulk(read), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(BusTest, ShortPacketsCarryNoFrames) {
    // Applies to the next three packets: 0, 1 and 2 of this request come back empty, and 3 to 7
    // carry frames.
    device_->deliverShortPackets(3);
    ASSERT_EQ(target_->SubmitIsochronous(captureRequest(8)), STATUS_PENDING);
    machine().sleepForMs(2);
    ASSERT_EQ(done_.seen.size(), 1u);
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(done_.seen[0].packets[i].actualLength == 0, i < 3) << i;
}

TEST_F(BusTest, ControllerNameAndVendorRequestsCanBeRefused) {
    char16_t name[128];
    std::uint32_t bytes = 0;
    ASSERT_EQ(target_->GetControllerName(name, sizeof name, &bytes), STATUS_SUCCESS);
    // The length comes back in bytes and without a terminator, so half of it is the number of
    // char16_t units.
    EXPECT_EQ(std::u16string(name, bytes / 2), controller_->name());
    EXPECT_EQ(target_->GetControllerName(name, 4, &bytes), STATUS_BUFFER_TOO_SMALL);
    device_->refuseControllerName(true);
    EXPECT_EQ(target_->GetControllerName(name, sizeof name, &bytes), STATUS_UNSUCCESSFUL);

    quill::usb::ControlSetup setup{quill::usb::kRequestTypeVendorDeviceOut, 2, 0x1234, 0, 0};
    std::uint32_t moved = 0;
    ASSERT_EQ(target_->VendorRequest(setup, nullptr, &moved), STATUS_SUCCESS);
    EXPECT_EQ(device_->counters().vendorRequests, 1u);
    EXPECT_EQ(device_->counters().lastVendorValue, 0x1234);
    device_->refuseVendorRequests(true);
    EXPECT_EQ(target_->VendorRequest(setup, nullptr, &moved), STATUS_UNSUCCESSFUL);
    setup.requestType = 0x00;  // a standard request is not a vendor request
    // The refusal switched on above is still in force, so this different status shows that the
    // request type is checked first.
    EXPECT_EQ(target_->VendorRequest(setup, nullptr, &moved), STATUS_INVALID_PARAMETER);
}

TEST_F(BusTest, MalformedSubmissionsAreRefusedWithoutACompletion) {
    // One request is broken in a new way each time, and the earlier fault is put right first, so
    // each refusal has a single cause.
    TransferRequest* r = captureRequest(8);
    r->packetCount = 9;  // more than allocated
    EXPECT_EQ(target_->SubmitIsochronous(r), STATUS_INVALID_PARAMETER);
    r->packetCount = 8;
    r->packets[3].offset = 1000;  // past the buffer
    EXPECT_EQ(target_->SubmitIsochronous(r), STATUS_INVALID_PARAMETER);
    r->packets[3].offset = 3 * 64;
    r->pipe = reinterpret_cast<quill::usb::PipeHandle>(&done_);  // not a pipe of this target
    EXPECT_EQ(target_->SubmitIsochronous(r), STATUS_INVALID_PARAMETER);
    machine().sleepForMs(2);
    EXPECT_TRUE(done_.seen.empty());
}

}  // namespace
}  // namespace quill::testing
