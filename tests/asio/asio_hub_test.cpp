// The AsioHub's command table: registrations and the all-ready test, the published
// position's rule, notifications and the control block.
#include <cstdint>

#include "driver/engine/asio/asio_hub.h"
#include "platform/kernel/kernel.h"
#include "support/sim_fixture.h"

namespace quill::engine {
namespace {

// What a registered client shows the hub.
struct FakeClient {
    std::int32_t state = kAsioIdle;
    AsioPosition published;
    kernel::SpinLock positionLock;
    std::int32_t snapshot = 0;
    std::int32_t frameClock = 0;
    // Points at this object's own members, so a copied or moved FakeClient would still hand the
    // hub the old object's state. The last pointer, the stream header, stays null because these
    // tests map no block.
    AsioClientRecord record{&state, &published, &positionLock, &snapshot, &frameClock, nullptr};
};

// Drives the hub through its numeric command codes, as a caller of the table would, and uses the
// direct accessors mainly to check what a command stored.
class AsioHubTest : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        hub.Initialize();
        // A notification event stays signalled until it is reset, so the tests can use the result
        // of Reset() both to prove a signal and to clear it for the next check.
        periodEvent.Initialize(kernel::Event::Type::Notification, false);
        notificationEvent.Initialize(kernel::Event::Type::Notification, false);
        for (FakeClient& c : clients) c.positionLock.Initialize();
    }
    // Takes lockA for the one call, so a test must not already hold it. The 64-bit answer leaves
    // room for command 8, which packs two 32-bit values.
    std::int64_t Command(std::uint32_t code, std::uintptr_t a = 0, std::uintptr_t b = 0, void** out = nullptr) {
        kernel::SpinLockGuard guard(hub.lockA());
        return hub.Command(code, a, b, out);
    }
    std::uintptr_t Arg(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
    // Command 24 stores the record pointer under the device number. A failed ASSERT here leaves
    // only this helper, and the test itself runs on.
    void Register(std::uint32_t device, FakeClient& c) { ASSERT_EQ(Command(24, device, Arg(&c.record)), 1); }

    AsioHub hub;
    FakeClient clients[3];
    kernel::Event periodEvent;
    kernel::Event notificationEvent;
};

TEST_F(AsioHubTest, AllReadyOnlyWhenEveryRegisteredClientWaitsOrRuns) {
    struct Case {
        const char* name;
        std::int32_t states[3];  // -1: not registered
        std::int64_t result;
    } cases[] = {
        {"states 3 and 4", {3, 4, -1}, 1},
        {"one client in state 1", {1, -1, -1}, 0},
        {"3, 4 and a fallen-back 2", {3, 4, 2}, 0},
        {"one running client", {-1, 4, -1}, 1},
        {"no client registered", {-1, -1, -1}, 0},
    };
    for (const Case& c : cases) {
        // Drops the previous row's registrations. Without it, devices 0 and 6 from the third row
        // would still count in the fourth, which expects only device 3.
        hub.Initialize();
        for (std::uint32_t i = 0; i < 3; ++i) {
            clients[i].state = c.states[i];
            // Devices 0, 3 and 6 leave gaps in the table, which the all-ready test has to skip.
            if (c.states[i] >= 0) Register(i * 3, clients[i]);
        }
        // Must run before command 2: command 0 works out the answer and stores it, command 2 only
        // reads the stored flag. An empty table counts as not ready.
        EXPECT_EQ(Command(0), c.result) << c.name;
        EXPECT_EQ(Command(2), c.result) << c.name << ": the all-ready flag";
    }
}

TEST_F(AsioHubTest, FlagsRateAndReferenceFrame) {
    EXPECT_EQ(Command(1), 0);
    EXPECT_EQ(Command(12, 1), 0);
    EXPECT_EQ(Command(1), 1);
    EXPECT_TRUE(hub.startFlag());
    // Sets the all-ready flag directly; no client is registered that could have made it true.
    EXPECT_EQ(Command(13, 1), 0);
    EXPECT_EQ(Command(2), 1);

    EXPECT_EQ(Command(6), 44100);
    EXPECT_EQ(Command(4, 48000), 1);
    EXPECT_EQ(Command(4, 48000), 0) << "the same rate again is no change";
    EXPECT_EQ(Command(6), 48000);

    // The cast makes the argument 4294967291 rather than a sign-extended word, so the hub has to
    // read the low 32 bits as signed to give -5 back.
    EXPECT_EQ(Command(14, static_cast<std::uint32_t>(-5)), 0);
    EXPECT_EQ(Command(5), -5);
}

TEST_F(AsioHubTest, NotificationBitsAreSetSignalledAndTakenTogether) {
    EXPECT_EQ(Command(3), 0);
    EXPECT_EQ(Command(17, Arg(&notificationEvent), 77), 0);
    EXPECT_EQ(Command(3), 1);
    void* out = nullptr;
    EXPECT_EQ(Command(10, 0, 0, &out), 1);
    EXPECT_EQ(out, &notificationEvent);
    EXPECT_EQ(hub.notificationToken(), 77u);

    EXPECT_EQ(Command(21), 0);
    // Clears the event as well, so the check after command 22 can only pass on that command's own
    // signal.
    EXPECT_TRUE(notificationEvent.Reset()) << "bit 0 signals the notification event";
    EXPECT_EQ(Command(22), 0);
    EXPECT_TRUE(notificationEvent.Reset()) << "bit 1 signals the notification event";
    EXPECT_EQ(Command(7), kAsioNotifyReset | kAsioNotifyRateChanged);
    EXPECT_EQ(Command(7), 0) << "reading clears the flags";
}

TEST_F(AsioHubTest, RegistrationsAndTheFirstRunningClient) {
    void* out = nullptr;
    EXPECT_EQ(Command(9, 0, 0, &out), 0);
    EXPECT_EQ(out, nullptr);
    // The waiting client gets the lowest device number, which shows that command 9 passes over
    // clients that are not running.
    clients[0].state = kAsioWaiting;
    clients[1].state = kAsioRunning;
    clients[2].state = kAsioRunning;
    Register(0, clients[0]);
    Register(2, clients[1]);
    Register(5, clients[2]);
    EXPECT_EQ(Command(24, 8, Arg(&clients[0].record)), 0) << "device numbers end at 7";

    // The search goes by device number: device 2 is found before device 5, though both run.
    EXPECT_EQ(Command(9, 0, 0, &out), 1);
    EXPECT_EQ(out, &clients[1].record);
    EXPECT_EQ(Command(9, Arg(&clients[1].record), 0, &out), 1) << "skipping the asking client";
    EXPECT_EQ(out, &clients[2].record);

    // A null record frees the slot. Device 0 stays registered but only waits, so the search below
    // finds nothing.
    EXPECT_EQ(Command(24, 2, 0), 1) << "unregister";
    EXPECT_EQ(Command(24, 5, 0), 1);
    EXPECT_EQ(Command(9, 0, 0, &out), 0);
    EXPECT_EQ(Command(11, 0, 0, &out), 1);
    EXPECT_EQ(out, &hub);
}

TEST_F(AsioHubTest, ThePeriodEventIsForgottenOnlyWithoutRegisteredClients) {
    EXPECT_EQ(Command(16, Arg(&periodEvent)), 0);
    Register(1, clients[0]);
    void* out = nullptr;
    // Answers 0 and keeps the event while device 1 is registered.
    EXPECT_EQ(Command(18, 0, 0, &out), 0);
    EXPECT_EQ(hub.periodEvent(), &periodEvent);
    EXPECT_EQ(Command(24, 1, 0), 1);
    EXPECT_EQ(Command(18, 0, 0, &out), 1);
    EXPECT_EQ(out, &periodEvent) << "handed back for the caller to release";
    EXPECT_EQ(hub.periodEvent(), nullptr);
}

// Command 15: a client's position becomes the hub's only while every running client
// publishes the same period index, and only when the index moves; the period event is
// signalled every time.
TEST_F(AsioHubTest, APublishedPositionIsTakenOnlyWhenRunningClientsAgree) {
    EXPECT_EQ(Command(16, Arg(&periodEvent)), 0);
    clients[0].state = kAsioRunning;
    clients[1].state = kAsioRunning;
    clients[2].state = kAsioWaiting;
    clients[2].published = {40, 1};  // not running: never holds the hub back
    for (std::uint32_t i = 0; i < 3; ++i) Register(i, clients[i]);

    struct Step {
        const char* name;
        std::uint32_t period0, period1;  // the two running clients' published indices
        AsioPosition given;
        AsioPosition hubAfter;
    } steps[] = {
        {"both at 5", 5, 5, {5, 100}, {5, 100}},
        {"the same index again keeps the first time", 5, 5, {5, 130}, {5, 100}},
        {"one client ahead holds the hub back", 6, 5, {6, 160}, {5, 100}},
        {"both at 6", 6, 6, {6, 190}, {6, 190}},
    };
    for (const Step& s : steps) {
        clients[0].published = {s.period0, 0};
        clients[1].published = {s.period1, 0};
        EXPECT_EQ(Command(15, Arg(&s.given)), 0) << s.name;
        const AsioPosition hubPosition = hub.publishedPosition();
        EXPECT_EQ(hubPosition.period, s.hubAfter.period) << s.name;
        EXPECT_EQ(hubPosition.milliseconds, s.hubAfter.milliseconds) << s.name;
        // Also holds in the steps where the hub keeps its old position; the reset makes each step
        // prove its own signal.
        EXPECT_TRUE(periodEvent.Reset()) << s.name << ": the period event is signalled";
    }
    EXPECT_EQ(Command(8), std::int64_t{190} << 32 | 6) << "period low, milliseconds high";
    // Command 23 overwrites the whole packed position: 9 means period 9 at 0 milliseconds.
    EXPECT_EQ(Command(23, 9), 0);
    EXPECT_EQ(Command(8), 9);
}

TEST_F(AsioHubTest, ControlBlock) {
    EXPECT_EQ(Command(25, 2, 48000), 0);
    // The first argument is the buffer length; the second becomes minimum, maximum and preferred
    // size alike, with granularity 0, so a single size is offered.
    EXPECT_EQ(Command(27, 256, 512), 0);
    void* out = nullptr;
    // Answers 0 even though it hands out a pointer, unlike commands 9, 10, 11 and 18, which answer
    // 1 on success.
    EXPECT_EQ(Command(26, 0, 0, &out), 0);
    ASSERT_NE(out, nullptr);
    const AsioControlBlock block = *static_cast<AsioControlBlock*>(out);
    EXPECT_EQ(block.deviceCount, 2u);
    EXPECT_EQ(block.asioRate, 48000u);
    EXPECT_EQ(block.bufferFrames, 256u);
    EXPECT_EQ(block.minimumSize, 512u);
    EXPECT_EQ(block.maximumSize, 512u);
    EXPECT_EQ(block.preferredSize, 512u);
    EXPECT_EQ(block.granularity, 0u);

    EXPECT_EQ(Command(19), 0);
    EXPECT_EQ(hub.controlBlock().deviceCount, 2u) << "19 keeps the device count and rate";
    EXPECT_EQ(hub.controlBlock().asioRate, 48000u);
    EXPECT_EQ(hub.controlBlock().bufferFrames, 0u);
    EXPECT_EQ(hub.controlBlock().preferredSize, 0u);
    EXPECT_EQ(Command(20), 0);
    EXPECT_EQ(hub.controlBlock().deviceCount, 0u);
    EXPECT_EQ(hub.controlBlock().asioRate, 0u);
}

TEST_F(AsioHubTest, CodesOutsideTheTableAnswerMinusOne) {
    // 28 is the first code past the table; 0xFFFFFFFF would slip under an upper bound compared as
    // signed, where it is -1.
    for (const std::uint32_t code : {28u, 29u, 255u, 0xFFFFFFFFu}) EXPECT_EQ(Command(code), -1) << code;
}

TEST_F(AsioHubTest, TheDriversHubIsOneStaticInstance) {
    EXPECT_EQ(&TheAsioHub(), &TheAsioHub());
    // The instance outlives a single test, so it is initialised here before its default rate is
    // read.
    TheAsioHub().Initialize();
    EXPECT_EQ(TheAsioHub().clientRate(), kAsioDefaultClientRate);
}

}  // namespace
}  // namespace quill::engine
