// The ASIO driver's requests through the control device, as a user process sends them:
// registration, the shared stream block, start and stop, clean-up after a dying host and
// after an unplug, and a header that user mode scribbles on while the device streams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "driver_fixture.h"
#include "driver/engine/asio/asio_hub.h"
#include "shared/control_codes.h"
#include "shared/profile_settings.h"
#include "shared/shared_ring_header.h"

namespace quill::testing {
namespace {

using Record = std::vector<std::uint8_t>;

void Put32(Record& r, std::size_t offset, std::uint32_t v) { std::memcpy(r.data() + offset, &v, 4); }
void Put64(Record& r, std::size_t offset, std::uint64_t v) { std::memcpy(r.data() + offset, &v, 8); }
std::uint64_t Get64(const Record& r, std::size_t offset) {
    std::uint64_t v;
    std::memcpy(&v, r.data() + offset, 8);
    return v;
}

// What one ASIO driver process holds for one device: its events, its thread, its block.
struct Host {
    sim::Process* process = nullptr;
    user::Handle device = user::kInvalidHandle;
    kernel::Handle notifyEvent = 0, removalEvent = 0, periodEvent = 0, quit = 0, thread = 0;
    Record openRecord = Record(kAsioOpenRecordBytes);
    std::uint64_t block = 0;
    std::uint32_t blockBytes = 0;

    SharedRingHeader* header() const { return reinterpret_cast<SharedRingHeader*>(block); }
};

class AsioRequestsTest : public DriverTest {
protected:
    void TearDown() override {
        for (auto& host : hosts_) endHost(*host);
        DriverTest::TearDown();
    }

    bool send(Host& host, std::uint32_t code, Record& record) {
        sim::ProcessScope scope(*host.process);
        std::uint32_t returned = 0;
        return user::DeviceControl(host.device, code, record.empty() ? nullptr : record.data(),
                                   static_cast<std::uint32_t>(record.size()), record.empty() ? nullptr : record.data(),
                                   static_cast<std::uint32_t>(record.size()), &returned);
    }
    std::uint32_t error(Host& host) {
        sim::ProcessScope scope(*host.process);
        return user::LastError();
    }

    // A host process with its events and a thread that lives until the host ends.
    Host& newHost(int controlDevice, bool is32Bit = false, const char* name = "daw") {
        auto& host = *hosts_.emplace_back(new Host);
        host.process = &machine().createProcess(name, is32Bit);
        sim::Process& p = *host.process;
        host.notifyEvent = p.createEvent(false, false);
        host.removalEvent = p.createEvent(false, false);
        host.periodEvent = p.createEvent(false, false);
        host.quit = p.createEvent(true, false);
        const kernel::Handle quit = host.quit;
        host.thread = p.startThread("buffer switch", [&p, quit] { p.waitAny({quit}); });
        sim::ProcessScope scope(p);
        host.device = user::OpenDevice(ControlPath(controlDevice).c_str());
        return host;
    }
    void endHost(Host& host) {
        if (host.process == nullptr) return;
        host.process->setEvent(host.quit);
        machine().sleepForMs(1);
        if (host.device != user::kInvalidHandle) {
            sim::ProcessScope scope(*host.process);
            user::CloseHandle(host.device);
        }
        host.device = user::kInvalidHandle;
        if (host.block != 0) host.process->free(host.block);
        host.block = 0;
        host.process = nullptr;
    }

    bool openAsio(Host& host, bool notify) {
        Record& r = host.openRecord;
        r[4] = notify ? 1 : 0;
        Put64(r, 8, host.notifyEvent);
        Put64(r, 24, host.removalEvent);
        Put64(r, 40, host.thread);
        return send(host, IOCTL_QDRV_ASIO_OPEN, r);
    }
    bool closeAsio(Host& host) { return send(host, IOCTL_QDRV_ASIO_CLOSE, host.openRecord); }

    // A stream block for B frames, two inputs and two outputs of 4-byte samples.
    bool map(Host& host, std::uint32_t frames) {
        const std::uint32_t ring = 64 * frames * 4;
        host.blockBytes = kSharedRingHeaderBytes + 4 * ring;
        host.block = host.process->allocate(host.blockBytes);
        host.header()->headerSize = kSharedRingHeaderBytes;
        host.header()->inRingLength = host.header()->outRingLength = ring;
        return mapAt(host, frames, 64 * frames, host.block, host.blockBytes);
    }
    bool mapAt(Host& host, std::uint32_t frames, std::uint32_t ringFrames, std::uint64_t address,
               std::uint32_t length) {
        Record r(host.process->is32Bit() ? kAsioMapRecord32Bytes : kAsioMapRecordBytes);
        Put32(r, 4, frames);
        Put32(r, 8, ringFrames);
        if (host.process->is32Bit()) {
            Put32(r, 12, static_cast<std::uint32_t>(address));
            Put32(r, 16, length);
        } else {
            Put64(r, 16, address);
            Put32(r, 24, length);
        }
        return send(host, IOCTL_QDRV_ASIO_MAP_BUFFER, r);
    }
    bool start(Host& host, std::uint32_t mode) {
        Record r(kAsioStartRecordBytes);
        Put32(r, 8, mode);
        Put64(r, 16, host.periodEvent);
        return send(host, IOCTL_QDRV_ASIO_START, r);
    }
    bool stop(Host& host, std::uint32_t mode) {
        Record r(kAsioStopRecordBytes);
        Put32(r, 4, mode);
        return send(host, IOCTL_QDRV_ASIO_STOP, r);
    }
    // Open, map, attach and arm: the sequence an ASIO driver runs for one device.
    void startStreaming(Host& host, std::uint32_t frames = 96) {
        ASSERT_TRUE(openAsio(host, true));
        ASSERT_TRUE(map(host, frames));
        ASSERT_TRUE(start(host, 0));
        ASSERT_TRUE(start(host, 1));
    }
    void stopStreaming(Host& host) {
        EXPECT_TRUE(stop(host, 0));
        EXPECT_TRUE(stop(host, 1));
        Record none;
        EXPECT_TRUE(send(host, IOCTL_QDRV_ASIO_UNMAP_BUFFER, none));
        EXPECT_TRUE(closeAsio(host));
    }
    // Waits for the next period event; false when none comes within a virtual second.
    bool nextPeriod(Host& host) { return host.process->waitAny({host.periodEvent}, 1000) == 0; }
    // Nothing of an earlier host is left on device 1, and a new host streams there.
    void expectReleasedForANewHost() {
        EXPECT_FALSE(client(1).Attached());
        EXPECT_EQ(client(1).mdl, nullptr);
        EXPECT_EQ(client(1).removalEvent, nullptr);
        EXPECT_EQ(engine::TheAsioHub().notificationEvent(), nullptr);
        EXPECT_FALSE(engine::TheAsioHub().startFlag());
        Host& next = newHost(1);
        startStreaming(next);
        EXPECT_TRUE(nextPeriod(next));
        stopStreaming(next);
        endHost(next);
    }

    engine::AsioClient& client(int port) { return context(port)->asioClient; }

    std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(AsioRequestsTest, ASecondNotificationRegistrationFailsAndLeavesTheFirst) {
    plug(1);
    plug(2);
    Host& first = newHost(1);
    Host& second = newHost(2);
    ASSERT_TRUE(openAsio(first, true));
    const std::uint64_t token = Get64(first.openRecord, 16);
    EXPECT_NE(token, 0u);
    EXPECT_FALSE(openAsio(second, true));
    EXPECT_EQ(error(second), user::ERROR_INVALID_PARAMETER);
    // Nothing of the failed open stays: its removal event is not held either.
    EXPECT_EQ(client(2).removalEvent, nullptr);
    EXPECT_TRUE(openAsio(second, false));
    // Closing with another token leaves the registration; the owner's close removes it.
    Record forged = first.openRecord;
    Put64(forged, 16, token + 1);
    EXPECT_TRUE(send(first, IOCTL_QDRV_ASIO_CLOSE, forged));
    EXPECT_NE(engine::TheAsioHub().notificationEvent(), nullptr);
    EXPECT_TRUE(closeAsio(first));
    EXPECT_EQ(engine::TheAsioHub().notificationEvent(), nullptr);
    EXPECT_TRUE(closeAsio(second));
}

TEST_F(AsioRequestsTest, StreamsPeriodsIntoTheSharedBlockAndStopsCleanly) {
    plug(1);
    Host& host = newHost(1);
    startStreaming(host);
    std::uint32_t periods = 0;
    for (int i = 0; i < 50 && nextPeriod(host); ++i) ++periods;
    EXPECT_EQ(periods, 50u);
    Record position(kAsioSamplePositionRecordBytes);
    ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION, position));
    EXPECT_LT(Word(position, 12), 64u);
    EXPECT_EQ(Word(position, 12), host.header()->drvPeriod);
    stopStreaming(host);
    EXPECT_FALSE(client(1).Attached());
    EXPECT_EQ(client(1).mdl, nullptr);
}

TEST_F(AsioRequestsTest, AThirtyTwoBitCallersShortRecordMapsTheSameBlock) {
    plug(1);
    for (bool is32Bit : {false, true}) {
        Host& host = newHost(1, is32Bit);
        ASSERT_TRUE(openAsio(host, true)) << is32Bit;
        ASSERT_TRUE(map(host, 256)) << is32Bit;
        EXPECT_EQ(client(1).block, reinterpret_cast<std::uint8_t*>(host.block));
        EXPECT_EQ(client(1).blockBytes, host.blockBytes);
        EXPECT_EQ(client(1).ringFrames, 16384);
        Record control(kAsioControlRecordBytes);
        ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_GET_CONTROL, control));
        EXPECT_EQ(Word(control, 12), 256u);
        stopStreaming(host);
        endHost(host);
    }
}

TEST_F(AsioRequestsTest, ABlockThatCannotHoldItsRingsIsRefusedAndNothingStaysLocked) {
    plug(1);
    Host& host = newHost(1);
    ASSERT_TRUE(openAsio(host, true));
    const std::uint32_t frames = 64, ring = 64 * frames * 4, whole = kSharedRingHeaderBytes + 4 * ring;
    const std::uint64_t block = host.process->allocate(whole + 4096);
    auto* header = reinterpret_cast<SharedRingHeader*>(block);
    struct Case {
        const char* what;
        std::uint32_t frames, ringFrames, headerSize, length;
        std::uint64_t address;
    } cases[] = {
        {"no frames", 0, 0, 104, whole, block},
        {"ring not 64 periods", frames, 63 * frames, 104, whole, block},
        {"block too short for the rings", frames, 64 * frames, 104, whole - 4, block},
        {"header size below the header", frames, 64 * frames, 96, whole, block},
        {"header size not 8-byte aligned", frames, 64 * frames, 108, whole + 4, block},
        {"header size past the block", frames, 64 * frames, 0xFFFFFFF8u, whole, block},
        {"ring bytes overflow 32 bits", 0x04000000u, 64 * 0x04000000u, 104, whole, block},
        {"address the process does not own", frames, 64 * frames, 104, whole, 0x10},
        {"range past the block", frames, 64 * frames, 104, whole + 8192, block},
    };
    for (const Case& c : cases) {
        header->headerSize = c.headerSize;
        EXPECT_FALSE(mapAt(host, c.frames, c.ringFrames, c.address, c.length)) << c.what;
        EXPECT_EQ(error(host), user::ERROR_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(client(1).mdl, nullptr) << c.what;
    }
    header->headerSize = 104;
    EXPECT_TRUE(mapAt(host, frames, 64 * frames, block, whole));
    host.block = block;
    stopStreaming(host);
}

// Any user may map: no more is locked than the largest block an ASIO driver asks for (16384
// frames of 4-byte samples, 64 periods in each of four rings behind the header, in pages).
TEST_F(AsioRequestsTest, TheLargestBlockAnAsioDriverNeedsMapsAndNothingLarger) {
    plug(1);
    Host& host = newHost(1);
    ASSERT_TRUE(openAsio(host, true));
    constexpr std::uint32_t kFrames = 16384;
    constexpr std::uint32_t kLargest = (kSharedRingHeaderBytes + 4 * 64 * kFrames * 4 + 4095) / 4096 * 4096;
    static_assert(kLargest == 16 * 1024 * 1024 + 4096);
    host.block = host.process->allocate(kLargest + 1);
    host.header()->headerSize = kSharedRingHeaderBytes;
    struct Case {
        const char* what;
        std::uint32_t frames, length;
        bool maps;
    } cases[] = {
        {"one byte beyond the largest block", kFrames, kLargest + 1, false},
        {"one frame beyond the largest buffer", kFrames + 1, kLargest, false},
        {"the largest block", kFrames, kLargest, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mapAt(host, c.frames, 64 * c.frames, host.block, c.length), c.maps) << c.what;
        if (!c.maps) {
            EXPECT_EQ(error(host), user::ERROR_INVALID_PARAMETER) << c.what;
        }
        EXPECT_EQ(client(1).mdl != nullptr, c.maps) << c.what;
    }
    EXPECT_EQ(client(1).ringFrames, 64 * static_cast<std::int32_t>(kFrames));
    stopStreaming(host);
}

TEST_F(AsioRequestsTest, ReadOnlyMemoryIsRefused) {
    plug(1);
    Host& host = newHost(1);
    ASSERT_TRUE(openAsio(host, true));
    const std::uint32_t whole = kSharedRingHeaderBytes + 4 * 64 * 64 * 4;
    const std::uint64_t block = host.process->allocate(whole, sim::MemoryAccess::ReadOnly);
    reinterpret_cast<SharedRingHeader*>(block)->headerSize = kSharedRingHeaderBytes;
    EXPECT_FALSE(mapAt(host, 64, 64 * 64, block, whole));
    EXPECT_EQ(error(host), user::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(client(1).mdl, nullptr);
    host.process->free(block);
    EXPECT_TRUE(closeAsio(host));
}

TEST_F(AsioRequestsTest, AHostThatDiesWhileStreamingIsCleanedUpAndANewHostCanOpen) {
    plug(1);
    Host& dying = newHost(1, false, "crashing daw");
    startStreaming(dying);
    ASSERT_TRUE(nextPeriod(dying));
    ASSERT_TRUE(dying.process->terminate());
    machine().sleepForMs(10);
    dying.process = nullptr;  // gone with its handles and memory
    expectReleasedForANewHost();
}

// A second host probes the device A streams on: its open fails (the notification event is
// A's) and it sends the close the ASIO driver sends after a failed open. Its handle values
// equal A's; A's registration, control block and clean-up stay A's.
TEST_F(AsioRequestsTest, ASecondHostsFailedOpenLeavesTheFirstHostsCleanUp) {
    plug(1);
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "host killed" : "host thread ended");
        Host& a = newHost(1, false, "daw");
        startStreaming(a);
        Record control(kAsioControlRecordBytes);
        Put32(control, 4, 1);
        Put32(control, 8, 44100);
        ASSERT_TRUE(send(a, IOCTL_QDRV_ASIO_SET_CONTROL, control));
        ASSERT_TRUE(nextPeriod(a));

        Host& b = newHost(1, false, "second daw");
        ASSERT_EQ(b.thread, a.thread);
        EXPECT_FALSE(openAsio(b, true));
        EXPECT_TRUE(closeAsio(b));
        endHost(b);
        ASSERT_TRUE(send(a, IOCTL_QDRV_ASIO_GET_CONTROL, control));
        EXPECT_EQ(Word(control, 4), 1u) << "the probe cleared A's control block";

        if (killed) {
            ASSERT_TRUE(a.process->terminate());
            a.process = nullptr;  // gone with its handles and memory
        } else {
            a.process->setEvent(a.quit);  // the watched thread ends; the handle stays open
        }
        machine().sleepForMs(10);
        expectReleasedForANewHost();
        endHost(a);
    }
}

// A host that closes its handle without releasing anything (or whose process the system
// ends before its thread) leaves nothing behind: closing the handle releases it all.
TEST_F(AsioRequestsTest, ClosingTheControlHandleReleasesWhatItRegisteredAndMapped) {
    plug(1);
    Host& host = newHost(1);
    startStreaming(host);
    ASSERT_TRUE(nextPeriod(host));
    {
        sim::ProcessScope scope(*host.process);
        user::CloseHandle(host.device);
    }
    host.device = user::kInvalidHandle;
    expectReleasedForANewHost();

    // A block mapped through a handle that registered nothing goes with that handle too.
    Host& mapper = newHost(1);
    ASSERT_TRUE(map(mapper, 96));
    ASSERT_NE(client(1).mdl, nullptr);
    endHost(mapper);
    EXPECT_EQ(client(1).mdl, nullptr);
}

TEST_F(AsioRequestsTest, UnplugSignalsTheRemovalEventAndOnlyReleasesStillWork) {
    plug(1);
    Host& host = newHost(1);
    startStreaming(host);
    ASSERT_TRUE(nextPeriod(host));
    pnp_->unplug(1);
    EXPECT_EQ(host.process->waitAny({host.removalEvent}, 0), 0);
    Record ready(kWordRecordBytes);
    ASSERT_TRUE(send(host, IOCTL_QDRV_GET_DEVICE_READY, ready));
    EXPECT_EQ(Word(ready, 0), 0u);
    EXPECT_FALSE(start(host, 0));
    EXPECT_EQ(error(host), user::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(map(host, 96));
    // What the ASIO driver sends to a removed device: it releases and closes, and its stop
    // sequence later skips the closed device (it never disarms the hub).
    Record none;
    EXPECT_TRUE(send(host, IOCTL_QDRV_ASIO_UNMAP_BUFFER, none));
    EXPECT_TRUE(closeAsio(host));
    endHost(host);
    EXPECT_FALSE(engine::TheAsioHub().startFlag());
    EXPECT_FALSE(engine::TheAsioHub().allReady());

    // After a replug the next host's client waits for its own arming, not a stale clock.
    plug(1);
    Host& next = newHost(1);
    ASSERT_TRUE(openAsio(next, true));
    ASSERT_TRUE(map(next, 96));
    ASSERT_TRUE(start(next, 0));
    machine().sleepForMs(20);
    {
        kernel::SpinLockGuard guard(engine::TheAsioHub().lockA());
        EXPECT_EQ(client(1).state, engine::kAsioStarted);
    }
    ASSERT_TRUE(start(next, 1));
    EXPECT_TRUE(nextPeriod(next));
    stopStreaming(next);
}

TEST_F(AsioRequestsTest, TheSamplePositionIsTranslatedToTheCallersClock) {
    plug(1);
    Host& host = newHost(1);
    machine().sleepForMs(4990 - machine().scheduler().now() / 10'000);
    ASSERT_EQ(machine().scheduler().now() / 10'000, 4990u);
    {
        engine::AsioHub& hub = engine::TheAsioHub();
        hub.SetPublishedPosition({7, 4980});
    }
    Record r(kAsioSamplePositionRecordBytes);
    Put32(r, 4, 5000);
    ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION, r));
    EXPECT_EQ(Word(r, 8), 4990u);
    EXPECT_EQ(Word(r, 12), 7u);
}

TEST_F(AsioRequestsTest, SmallRequestsAnswerAsTheAsioDriverExpects) {
    plug(1);
    Host& host = newHost(1);
    EXPECT_TRUE(stop(host, 0));  // never started
    Record rate(kAsioRateRecordBytes);
    Put32(rate, 4, 400000);
    Put32(rate, 8, 1);
    ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_SET_SAMPLE_RATE, rate));
    Record size(kAsioBufferSizeRecordBytes);
    ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_GET_BUFFER_SIZE, size));
    EXPECT_EQ(Word(size, 0), 1360u);
    EXPECT_EQ(Word(size, 8), 1360u);
    EXPECT_EQ(Word(size, 12), 0u);
    Record flags(kAsioEventFlagsRecordBytes);
    ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_GET_EVENT_FLAGS, flags));
    EXPECT_EQ(Word(flags, 4), engine::kAsioNotifyRateChanged);
    ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_GET_EVENT_FLAGS, flags));
    EXPECT_EQ(Word(flags, 4), 0u);  // read and cleared
    Record none;
    for (std::uint32_t unused : {IOCTL_QDRV_UNUSED_84B, IOCTL_QDRV_UNUSED_84D}) {
        EXPECT_FALSE(send(host, unused, none));
        EXPECT_EQ(error(host), user::ERROR_INVALID_PARAMETER);
    }
    Record shortRecord(kAsioStartRecordBytes - 1);
    EXPECT_FALSE(send(host, IOCTL_QDRV_ASIO_START, shortRecord));
    EXPECT_EQ(error(host), user::ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(AsioRequestsTest, NewSettingsAskTheAsioDriverToReset) {
    plug(1);
    Host& host = newHost(1);
    ASSERT_TRUE(openAsio(host, true));
    Record settings(kSettingsRecordBytes);
    const ProfileSettings defaults = DefaultProfileSettings();
    std::memcpy(settings.data(), &defaults, sizeof defaults);
    ASSERT_TRUE(send(host, IOCTL_QDRV_SET_SETTINGS, settings));
    EXPECT_EQ(host.process->waitAny({host.notifyEvent}, 0), 0);
    Record flags(kAsioEventFlagsRecordBytes);
    ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_GET_EVENT_FLAGS, flags));
    EXPECT_EQ(Word(flags, 4), engine::kAsioNotifyReset);
    EXPECT_TRUE(closeAsio(host));

    // Settings written while no ASIO driver listens were meant for none: the next one starts
    // from the settings as they are and is not asked to reset.
    ASSERT_TRUE(send(host, IOCTL_QDRV_SET_SETTINGS, settings));
    ASSERT_TRUE(openAsio(host, true));
    Record later(kAsioEventFlagsRecordBytes);
    ASSERT_TRUE(send(host, IOCTL_QDRV_ASIO_GET_EVENT_FLAGS, later));
    EXPECT_EQ(Word(later, 4), 0u);
    EXPECT_TRUE(closeAsio(host));
}

// User mode owns the header and may rewrite any word of it while the device streams; the
// kernel must only ever write inside the block, whatever the header says.
TEST_F(AsioRequestsTest, AScribbledHeaderNeverMakesTheKernelWriteOutsideTheBlock) {
    plug(1);
    Host& host = newHost(1);
    ASSERT_TRUE(openAsio(host, true));
    const std::uint32_t frames = 48, ring = 64 * frames * 4, whole = kSharedRingHeaderBytes + 4 * ring;
    constexpr std::uint32_t kGuard = 4096;
    const std::uint64_t memory = host.process->allocate(whole + 2 * kGuard);
    auto* bytes = reinterpret_cast<std::uint8_t*>(memory);
    std::memset(bytes, 0xA5, kGuard);
    std::memset(bytes + kGuard + whole, 0xA5, kGuard);
    host.block = memory + kGuard;
    host.header()->headerSize = kSharedRingHeaderBytes;
    ASSERT_TRUE(mapAt(host, frames, 64 * frames, host.block, whole));
    ASSERT_TRUE(start(host, 0));
    ASSERT_TRUE(start(host, 1));
    std::atomic<bool> done{false};
    const kernel::Handle scribbler = host.process->startThread("scribbler", [&] {
        std::mt19937 random(7);
        auto* words = reinterpret_cast<std::uint32_t*>(host.block);
        while (!done.load()) {
            for (std::uint32_t i = 0; i < kSharedRingHeaderBytes / 4; ++i)
                std::atomic_ref<std::uint32_t>(words[i]).store(static_cast<std::uint32_t>(random()), std::memory_order_relaxed);
            machine().sleepFor(1000);  // 100 µs
        }
    });
    machine().sleepForMs(2000);
    done = true;
    host.process->waitAny({scribbler});
    for (std::uint32_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(bytes[i], 0xA5) << "before the block, byte " << i;
        ASSERT_EQ(bytes[kGuard + whole + i], 0xA5) << "after the block, byte " << i;
    }
    stopStreaming(host);
    host.block = 0;
    host.process->free(memory);
}

// Two devices on one clock: at every period both are at the same period index.
TEST_F(AsioRequestsTest, TwoDevicesKeepIdenticalPeriodIndicesForAVirtualMinute) {
    plug(1);
    plug(2);
    Host& host = newHost(1);
    Host second;  // the same process, its second device
    second.process = host.process;
    ASSERT_TRUE(openAsio(host, true));
    {
        sim::ProcessScope scope(*host.process);
        second.device = user::OpenDevice(ControlPath(2).c_str());
    }
    second.removalEvent = host.process->createEvent(false, false);
    second.thread = host.thread;
    ASSERT_TRUE(openAsio(second, false));
    ASSERT_TRUE(map(host, 96));
    ASSERT_TRUE(map(second, 96));
    ASSERT_TRUE(start(host, 0));
    ASSERT_TRUE(start(second, 0));
    ASSERT_TRUE(start(host, 1));
    const std::uint64_t end = machine().scheduler().now() + 60ull * 10'000'000;
    // On several processors the arming can fall between the two devices' completions of one
    // frame; the device that saw it later then joins the common clock a transfer later.
    // From the first period at which both run, they must agree at every period.
    bool bothRunning = false;
    std::uint32_t periods = 0, mismatches = 0;
    while (machine().scheduler().now() < end && nextPeriod(host)) {
        ++periods;
        machine().sleepFor(2500);  // both devices' completions of this frame have run
        if (!bothRunning) {
            kernel::SpinLockGuard guard(engine::TheAsioHub().lockA());
            bothRunning = client(1).state == engine::kAsioRunning && client(2).state == engine::kAsioRunning;
        }
        if (bothRunning && host.header()->drvPeriod != second.header()->drvPeriod) ++mismatches;
    }
    EXPECT_GT(periods, 60u * 44100 / 96 / 2);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(stop(host, 0));
    EXPECT_TRUE(stop(second, 0));
    EXPECT_TRUE(stop(host, 1));
    Record none;
    EXPECT_TRUE(send(second, IOCTL_QDRV_ASIO_UNMAP_BUFFER, none));
    EXPECT_TRUE(send(second, IOCTL_QDRV_ASIO_CLOSE, second.openRecord));
    {
        sim::ProcessScope scope(*host.process);
        user::CloseHandle(second.device);
    }
    host.process->free(second.block);
    stopStreaming(host);
}

}  // namespace
}  // namespace quill::testing
