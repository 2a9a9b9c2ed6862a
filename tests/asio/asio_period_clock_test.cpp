// The ASIO period clock over plain stream blocks: start-up of one and of several devices,
// the per-transfer advance with its time stamps, the stop handshake's reactions, the
// fallback after a failed transfer, and a header that user mode scribbles over.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "asio/asio_device.h"
#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill::engine {
namespace {

using asio_test::AsioDevice;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFramesPerMs = kRate / 1000;
constexpr std::int32_t kB = 256;
constexpr std::int32_t kR = 64 * kB;

class AsioPeriodClockTest : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        periodEvent.Initialize(kernel::Event::Type::Notification, false);
        ResetHub();
        machine().sleepForMs(1000);  // time stamps reach back from a "now" well above 0
    }
    // A fresh hub for each case of a table: not armed, no common clock.
    void ResetHub() {
        hub.Initialize();
        hub.SetClientRate(kRate);
        hub.SetPeriodEvent(&periodEvent);
    }

    std::unique_ptr<AsioDevice> Add(std::uint32_t deviceNumber) {
        auto device = std::make_unique<AsioDevice>(hub, deviceNumber, kB);
        EXPECT_TRUE(device->configured);
        return device;
    }
    void Arm() {
        kernel::SpinLockGuard guard(hub.lockA());
        hub.SetStartFlag(true);
    }
    std::uint32_t Now() { return static_cast<std::uint32_t>(kernel::InterruptTimeMs()); }
    bool PeriodSignalled() { return periodEvent.Reset(); }

    // A lone device whose inputs do not lead: lead position = client position.
    std::unique_ptr<AsioDevice> AddRunningWithoutStartOffset(std::uint32_t frame) {
        auto d = Add(0);
        {
            kernel::SpinLockGuard guard(hub.lockA());
            d->client.startOffset = 0;
            d->client.leadPosition = d->client.position;
            for (AsioChannelNode& node : d->client.nodes) node.SetStartOffset(0);
        }
        Arm();
        d->Complete(frame, 0);
        d->Complete(frame + 1, 0);
        EXPECT_EQ(d->State(), kAsioRunning);
        PeriodSignalled();
        return d;
    }

    AsioHub hub;
    kernel::Event periodEvent;
};

TEST_F(AsioPeriodClockTest, ALoneDeviceStartsOnTheSecondNotificationAfterTheStartFlag) {
    auto d = Add(0);
    d->Notify(100);
    EXPECT_EQ(d->State(), kAsioStarted) << "no start flag yet";
    Arm();
    d->Notify(101);
    EXPECT_EQ(d->State(), kAsioWaiting);
    machine().sleepForMs(3);
    const std::uint32_t now = Now();
    d->Notify(102);
    EXPECT_EQ(d->State(), kAsioRunning);
    EXPECT_TRUE(hub.allReady());
    EXPECT_EQ(hub.commonReferenceFrame(), 102);
    EXPECT_EQ(d->Published().period, 0u);
    EXPECT_EQ(d->Published().milliseconds, now);
    EXPECT_TRUE(d->client.nodesEnabled());
}

// Periods end at the lead position's multiples of B; each is counted once and stamped
// with the time its end passed.
TEST_F(AsioPeriodClockTest, OneCompletionCountsThePeriodsItEnds) {
    struct Case {
        std::uint32_t frames;
        std::uint32_t period;
        std::uint32_t msBack;  // frames past the last counted end / 48
        std::int32_t nextBoundary;
    } cases[] = {
        {100, 0, 0, 256},      // no period ends: nothing published or signalled
        {256, 1, 0, 512},
        {600, 2, 88 / 48, 768},  // 344 past the first end, 88 past the second
        {512, 1, 256 / 48, 512},  // e = B: the second period is the next completion's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        ResetHub();
        auto d = AddRunningWithoutStartOffset(100);
        machine().sleepForMs(10);
        const std::uint32_t now = Now();
        d->Complete(102, c.frames);
        EXPECT_EQ(d->DrvPeriod(), c.period);
        EXPECT_EQ(d->Spare(), c.frames);
        EXPECT_EQ(d->client.nextBoundary, c.nextBoundary);
        EXPECT_EQ(PeriodSignalled(), c.period != 0);
        if (c.period == 0) continue;
        EXPECT_EQ(d->Published().period, c.period);
        EXPECT_EQ(d->Published().milliseconds, now - c.msBack);
        EXPECT_EQ(hub.publishedPosition().period, c.period) << "the hub takes the only running client's index";
    }
}

// A completion that ends exactly at the ring's end counts that period and the next
// completion counts one more: no period is lost or repeated where the ring wraps.
TEST_F(AsioPeriodClockTest, PeriodsStayOnePerBufferAcrossRingWraps) {
    auto d = AddRunningWithoutStartOffset(100);
    for (std::uint32_t k = 1; k <= 3 * kAsioPeriodsPerRing + 5; ++k) {
        SCOPED_TRACE(k);
        const std::uint32_t now = Now();
        d->Complete(101 + k, kB);
        ASSERT_EQ(d->DrvPeriod(), k % kAsioPeriodsPerRing);
        ASSERT_EQ(d->Spare(), k * kB % kR);
        ASSERT_EQ(d->Published().milliseconds, now);
        ASSERT_TRUE(PeriodSignalled());
        machine().sleepForMs(5);
    }
}

TEST_F(AsioPeriodClockTest, ASecondDeviceJoiningTwelveMillisecondsLateAdvancesBy576Frames) {
    auto a = Add(0);
    Arm();
    a->Complete(100, kFramesPerMs);
    a->Complete(101, kFramesPerMs);
    ASSERT_EQ(a->State(), kAsioRunning);
    for (std::uint32_t f = 102; f < 113; ++f) a->Complete(f, kFramesPerMs);

    auto b = Add(1);
    const std::int32_t lead = b->client.startOffset + 576;
    b->Notify(113);
    EXPECT_EQ(b->State(), kAsioRunning);
    EXPECT_EQ(b->Spare(), 576u);
    EXPECT_EQ(b->client.position, 576);
    EXPECT_EQ(b->DrvPeriod(), static_cast<std::uint32_t>(lead / kB));
    EXPECT_EQ(b->client.nextBoundary, (lead / kB + 1) * kB);
    EXPECT_EQ(b->header->inDriverWord, static_cast<std::uint64_t>(lead) * 4);
}

// Devices that start together, or join the running clock later, count the same periods
// at the same positions from then on, however long after the start they join.
TEST_F(AsioPeriodClockTest, DevicesOnTheCommonClockStayInStep) {
    struct Case {
        const char* name;
        std::uint32_t joinAfterMs;
    } cases[] = {
        {"starting together", 0},
        {"joining 12 ms later", 12},
        {"joining where the lead position passes the ring's end", 337},  // 228 + 16176 > R
        {"joining more than a ring later", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHub();
        auto a = Add(0);
        std::unique_ptr<AsioDevice> b;
        if (c.joinAfterMs == 0) b = Add(1);
        Arm();
        const std::uint32_t reference = 101;
        std::uint64_t delivered = 0;
        for (std::uint32_t f = 100; f < reference + c.joinAfterMs + 800; ++f) {
            if (f == reference + c.joinAfterMs && b == nullptr) {
                // Where the joining device lands, before this completion moves anything.
                b = Add(1);
                b->Notify(f);
                const std::uint64_t ahead = std::uint64_t{kFramesPerMs} * c.joinAfterMs;
                const std::uint64_t lead = static_cast<std::uint64_t>(b->client.startOffset) + ahead % kR;
                EXPECT_EQ(b->State(), kAsioRunning);
                EXPECT_EQ(b->Spare(), ahead % kR);
                EXPECT_EQ(b->DrvPeriod(), lead / kB % kAsioPeriodsPerRing);
            }
            a->Complete(f, kFramesPerMs);
            if (a->State() == kAsioRunning) delivered += kFramesPerMs;
            if (b == nullptr) continue;
            b->Complete(f, kFramesPerMs);
            if (f < reference) continue;
            ASSERT_EQ(b->State(), kAsioRunning) << "frame " << f;
            const std::uint64_t lead = static_cast<std::uint64_t>(a->client.startOffset) + delivered;
            ASSERT_EQ(a->DrvPeriod(), lead / kB % kAsioPeriodsPerRing) << "frame " << f;
            ASSERT_EQ(b->DrvPeriod(), a->DrvPeriod()) << "frame " << f;
            ASSERT_EQ(b->Spare(), a->Spare()) << "frame " << f;
            ASSERT_EQ(b->client.nextBoundary, a->client.nextBoundary) << "frame " << f;
        }
        EXPECT_EQ(hub.publishedPosition().period, a->DrvPeriod());
    }
}

// The stop handshake: the kernel raises stopState once the ASIO driver acknowledged, and
// with both flags up a lone device starts again at position 0 with the flags cleared.
TEST_F(AsioPeriodClockTest, StopFlagReactionsOfALoneRunningDevice) {
    struct Case {
        const char* name;
        std::uint32_t stopState, stopAck;
        std::uint32_t stopStateAfter, stopAckAfter;
        bool restarted;
        bool enabled;
    } cases[] = {
        {"no flag", 0, 0, 0, 0, false, true},
        {"stopState alone", 1, 0, 1, 0, false, false},
        {"stopAck alone raises stopState", 0, 1, 1, 1, false, false},
        {"both: restart at 0", 1, 1, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHub();
        auto d = Add(0);
        Arm();
        for (std::uint32_t f = 100; f < 140; ++f) d->Complete(f, kFramesPerMs);
        const std::uint32_t spare = d->Spare();
        const std::uint32_t period = d->DrvPeriod();
        d->header->hostPeriod = 7;
        d->header->stopState = c.stopState;
        d->header->stopAck = c.stopAck;
        machine().sleepForMs(2);
        const std::uint32_t now = Now();
        d->Notify(140);
        EXPECT_EQ(d->State(), kAsioRunning);
        EXPECT_EQ(d->header->stopState, c.stopStateAfter);
        EXPECT_EQ(d->header->stopAck, c.stopAckAfter);
        EXPECT_EQ(d->client.nodesEnabled(), c.enabled);
        const AsioClient& client = d->client;
        if (!c.restarted) {
            EXPECT_EQ(d->Spare(), spare);
            EXPECT_EQ(d->DrvPeriod(), period);
            EXPECT_EQ(d->header->hostPeriod, 7u);
            continue;
        }
        const std::int32_t so = client.startOffset;
        EXPECT_EQ(client.position, 0);
        EXPECT_EQ(d->Spare(), 0u);
        EXPECT_EQ(d->DrvPeriod(), 0u);
        EXPECT_EQ(d->header->hostPeriod, 0u);
        EXPECT_EQ(d->Published().period, 0u);
        EXPECT_EQ(d->Published().milliseconds, now);
        EXPECT_EQ(client.nextBoundary, kB);
        EXPECT_EQ(d->header->outDriverWord, 0u);
        EXPECT_EQ(d->header->outWriteOffset, static_cast<std::uint32_t>(client.extraLatency + kB) * 4);
        EXPECT_EQ(d->header->inReadOffset, 0u);
        EXPECT_EQ(d->header->inDriverWord, static_cast<std::uint64_t>(so) * 4);
    }
}

TEST_F(AsioPeriodClockTest, FramesDeliveredWhileAStopFlagIsUpStillSignalThePeriod) {
    auto d = Add(0);
    Arm();
    for (std::uint32_t f = 100; f < 110; ++f) d->Complete(f, kFramesPerMs);
    d->header->stopState = 1;
    const std::uint32_t spare = d->Spare();
    const std::uint32_t period = d->DrvPeriod();
    const std::int32_t position = d->client.position;
    PeriodSignalled();
    for (std::uint32_t f = 110; f < 130; ++f) {
        d->Complete(f, kFramesPerMs);
        EXPECT_TRUE(PeriodSignalled()) << "frame " << f;
    }
    EXPECT_EQ(d->client.position, position);
    EXPECT_EQ(d->Spare(), spare);
    EXPECT_EQ(d->DrvPeriod(), period);
}

// After a completed stop handshake a device with a running partner rejoins it: the
// partner's position plus the frames of the milliseconds between their frame clocks at
// the device's own rate (44100 Hz: 441 frames in 10 ms, where 44 per ms would give 440).
TEST_F(AsioPeriodClockTest, AStoppedDeviceRejoinsARunningPartner) {
    auto a = Add(0);
    auto b = Add(1);
    Arm();
    for (std::uint32_t f = 100; f < 150; ++f) {
        a->Complete(f, kFramesPerMs);
        b->Complete(f, kFramesPerMs);
    }
    b->client.clientSideRate = 44100;
    b->header->stopState = 1;
    b->header->stopAck = 1;
    a->Notify(150);
    b->Notify(160);
    const std::int32_t expected = (a->client.snapshot + 441) % kR;
    EXPECT_EQ(b->State(), kAsioRunning);
    EXPECT_EQ(b->client.position, expected);
    EXPECT_EQ(b->Spare(), static_cast<std::uint32_t>(expected));
    EXPECT_EQ(b->Published().period, a->Published().period);
    EXPECT_EQ(b->header->stopState, 0u);
    EXPECT_EQ(b->header->stopAck, 0u);
    EXPECT_TRUE(b->client.nodesEnabled());
}

TEST_F(AsioPeriodClockTest, ATransferFailureFallsBackAndTheNextNotificationRejoins) {
    struct Case {
        std::int32_t before, after;
    } cases[] = {{kAsioIdle, kAsioIdle}, {kAsioStarted, kAsioStarted}, {kAsioWaiting, kAsioFallenBack},
                 {kAsioRunning, kAsioFallenBack}};
    {
        auto d = Add(0);
        for (const Case& c : cases) {
            d->client.state = c.before;
            d->client.StreamInterrupted();
            EXPECT_EQ(d->State(), c.after) << c.before;
        }
    }

    auto a = Add(0);
    auto b = Add(1);
    Arm();
    for (std::uint32_t f = 100; f < 150; ++f) {
        a->Complete(f, kFramesPerMs);
        b->Complete(f, kFramesPerMs);
    }
    b->client.StreamInterrupted();
    EXPECT_EQ(b->State(), kAsioFallenBack);
    a->Notify(150);
    b->Notify(153);
    const std::int32_t expected = (a->client.snapshot + 3 * static_cast<std::int32_t>(kFramesPerMs)) % kR;
    EXPECT_EQ(b->State(), kAsioRunning);
    EXPECT_EQ(b->client.position, expected);
    EXPECT_EQ(b->Published().period, a->Published().period);
}

// Ring use goes with the state: once the stream breaks off or the client detaches, nodes
// that the engine still reaches before the next frame notification touch no ring.
TEST_F(AsioPeriodClockTest, RingUseEndsWithTheRunningState) {
    struct Case {
        const char* name;
        void (*end)(AsioClient&);
    } cases[] = {
        {"stream interrupted", [](AsioClient& c) { c.StreamInterrupted(); }},
        {"detached", [](AsioClient& c) { c.StopDetach(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHub();
        auto d = Add(0);
        Arm();
        for (std::uint32_t f = 100; f < 110; ++f) d->Complete(f, kFramesPerMs);
        ASSERT_TRUE(d->client.nodesEnabled());
        std::memset(d->Ring(0), 0, d->ringBytes);
        c.end(d->client);
        EXPECT_FALSE(d->client.nodesEnabled());
        const std::vector<float> source(kFramesPerMs, 0.5f);
        d->Node(0).DeliverCapture(source.data(), kFramesPerMs, sizeof(float));
        std::vector<float> rendered(kFramesPerMs, 0.0f);
        EXPECT_FALSE(d->Node(kAsioInputs).RenderSet(rendered.data(), kFramesPerMs));
        const std::vector<std::uint8_t> zeros(d->ringBytes, 0);
        EXPECT_EQ(std::memcmp(d->Ring(0), zeros.data(), d->ringBytes), 0);
    }
}

// A lone device that fell back goes on from its own position; nodes that moved in a
// completion cut short (the clock did not advance for it) are placed from the clock again.
TEST_F(AsioPeriodClockTest, ALoneDeviceRejoinsWithItsNodesAtTheClockPosition) {
    auto d = Add(0);
    Arm();
    for (std::uint32_t f = 100; f < 110; ++f) d->Complete(f, kFramesPerMs);
    d->Notify(110);
    const std::vector<float> source(kFramesPerMs, 0.5f);
    for (std::uint32_t i = 0; i < kAsioInputs; ++i) d->Node(i).DeliverCapture(source.data(), kFramesPerMs, sizeof(float));
    d->client.StreamInterrupted();
    d->Node(0).Advance(kFramesPerMs);  // fallen back: the clock stands
    const std::int32_t position = d->client.position;
    d->Notify(111);
    ASSERT_EQ(d->State(), kAsioRunning);
    EXPECT_EQ(d->client.position, position);
    const auto at = [&](std::int32_t frames) { return static_cast<std::uint32_t>(frames) * 4 % d->ringBytes; };
    for (std::uint32_t i = 0; i < kAsioInputs; ++i)
        EXPECT_EQ(d->Node(i).position(), at(position + d->client.startOffset)) << "input " << i;
    for (std::uint32_t i = kAsioInputs; i < kAsioNodes; ++i)
        EXPECT_EQ(d->Node(i).position(), at(position)) << "output " << i;
}

// User mode rewrites the header at random while the device streams: the rings' positions
// come from the kernel's own clock, so nothing is written outside the block.
TEST_F(AsioPeriodClockTest, AScribbledHeaderNeverMovesRingAccessOutsideTheBlock) {
    auto a = Add(0);
    auto b = Add(1);
    Arm();
    std::mt19937 random(7);
    for (std::uint32_t f = 100; f < 3100; ++f) {
        if (f % 2 == 0) {
            auto* words = reinterpret_cast<std::uint8_t*>(b->header);
            for (std::size_t i = 0; i < sizeof(SharedRingHeader); ++i) words[i] = static_cast<std::uint8_t>(random());
        }
        a->Complete(f, kFramesPerMs + f % 7);
        b->Complete(f, kFramesPerMs + f % 5);
        ASSERT_GE(b->client.position, 0);
        ASSERT_LT(b->client.position, kR);
        for (std::uint32_t i = 0; i < kAsioNodes; ++i) ASSERT_LT(b->Node(i).position(), b->ringBytes);
    }
    EXPECT_TRUE(a->GuardsIntact());
    EXPECT_TRUE(b->GuardsIntact());
}

}  // namespace
}  // namespace quill::engine
