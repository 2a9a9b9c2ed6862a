// What a handle kept open across unplugging meets, teardown racing the control path, and
// the reference a new open takes on a context that may be on its way out.
#include <atomic>
#include <cstring>

#include "driver/core/device_state.h"
#include "platform/kernel/pool.h"
#include "shared/control_codes.h"
#include "shared/profile_settings.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::DriverTest;

constexpr std::uint32_t kSucceeds = user::ERROR_SUCCESS;

TEST_F(DriverTest, EveryRequestOnAHandleHeldAcrossUnplugAnswersAsARemovedDevice) {
    plug(0);
    const user::Handle held = open(1);
    ASSERT_NE(held, user::kInvalidHandle);
    std::vector<std::uint8_t> before(kRateRecordBytes, 0);
    ASSERT_TRUE(request(held, IOCTL_QDRV_GET_SELECTED_RATE, before));
    const std::uint32_t rate = Word(before, 4);
    ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);

    // Word at `offset` afterwards, when `offset` is not npos.
    constexpr std::size_t npos = ~std::size_t{0};
    struct Case {
        std::uint32_t code;
        std::uint32_t bytes;
        std::uint32_t error;
        std::size_t offset;
        std::uint32_t word;
    };
    const Case cases[] = {
        // The device's registry key and bus are gone with it.
        {IOCTL_QDRV_GET_INF_PATH, kInfPathRecordBytes, user::ERROR_INVALID_HANDLE, npos, 0},
        {IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, kHostControllerNameRecordBytes, kSucceeds, 4, 20},  // "NoHostName"
        // Facts of the stored configuration: the descriptors went with the configuration.
        {IOCTL_QDRV_GET_DEVICE_RELEASE, 4, kSucceeds, 0, 0},
        {IOCTL_QDRV_GET_FIRMWARE_VERSION, 4, kSucceeds, 0, 0},
        {IOCTL_QDRV_GET_DEVICE_READY, 4, kSucceeds, 0, 0},  // it can no longer stream
        {IOCTL_QDRV_GET_CHANNEL_COUNTS, 8, kSucceeds, 0, 1},
        {IOCTL_QDRV_GET_BUSY, 4, kSucceeds, 0, 0},
        {IOCTL_QDRV_GET_RESERVED_FLAG, 4, kSucceeds, 0, 0},
        {IOCTL_QDRV_SET_DEVICE_PARAM, 4, user::ERROR_INVALID_PARAMETER, npos, 0},
        // Driver-wide settings live on.
        {IOCTL_QDRV_GET_SETTINGS, kSettingsRecordBytes, kSucceeds, 288, 5},
        {IOCTL_QDRV_SET_SETTINGS, kSettingsRecordBytes, kSucceeds, npos, 0},
        {IOCTL_QDRV_GET_SETTINGS_STATE, 4, kSucceeds, 0, 0},
        // The engine is shut down: rates can be read, not changed.
        {IOCTL_QDRV_GET_SELECTED_RATE, kRateRecordBytes, kSucceeds, 4, rate},
        {IOCTL_QDRV_GET_SELECTED_RATE_ALT, kRateRecordBytes, kSucceeds, 4, rate},
        {IOCTL_QDRV_GET_CURRENT_RATE, kRateRecordBytes, kSucceeds, 4, rate},
        {IOCTL_QDRV_SET_SAMPLE_RATE, kRateRecordBytes, user::ERROR_INVALID_HANDLE, npos, 0},
        {IOCTL_QDRV_CAN_SAMPLE_RATE, kCanSampleRateRecordBytes, kSucceeds, npos, 0},
        {IOCTL_QDRV_GET_CLOCK_STATUS, kClockStatusRecordBytes, kSucceeds, 16, 0},
        {IOCTL_QDRV_GET_ASIO_ATTACHED, 4, kSucceeds, 0, 0},
        {IOCTL_QDRV_GET_WAVE_ACTIVE, 4, kSucceeds, 0, 0},
        {IOCTL_QDRV_PING_88C, 0, kSucceeds, npos, 0},
        // The ASIO driver can release what it registered, and nothing else.
        {IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION, 64, user::ERROR_DEVICE_NOT_CONNECTED, npos, 0},
        {IOCTL_QDRV_ASIO_STOP, kAsioStopRecordBytes, kSucceeds, npos, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> record(c.bytes, 0);
        if (c.code == IOCTL_QDRV_SET_SETTINGS) {
            const ProfileSettings defaults = DefaultProfileSettings();
            std::memcpy(record.data(), &defaults, sizeof defaults);
        }
        if (c.code == IOCTL_QDRV_SET_SAMPLE_RATE || c.code == IOCTL_QDRV_CAN_SAMPLE_RATE) record[5] = 0xBB;  // 48000
        const bool ok = request(held, c.code, record);
        EXPECT_EQ(ok ? kSucceeds : lastError(), c.error) << std::hex << c.code;
        if (ok && c.offset != npos) {
            EXPECT_EQ(Word(record, c.offset), c.word) << std::hex << c.code;
        }
    }
    EXPECT_TRUE(close(held));
}

// Requests from another thread of the application while the interface is unplugged, the
// unplug coming at a different moment of the request stream each round.
TEST_F(DriverTest, UnplugRacesControlRequestsWithoutHarm) {
    for (int round = 0; round < 12; ++round) {
        auto device = plug(0);
        const user::Handle held = open(1);
        ASSERT_NE(held, user::kInvalidHandle);
        std::atomic<bool> removed{false};
        sim::ThreadRecord* requester = machine().scheduler().startThread("requests", app_, [&] {
            const ProfileSettings defaults = DefaultProfileSettings();
            for (int i = 0; !removed || i < 4; ++i) {
                std::vector<std::uint8_t> rate(kRateRecordBytes, 0);
                std::memcpy(rate.data() + 4, i % 2 == 0 ? "\x80\xBB\x00\x00" : "\x44\xAC\x00\x00", 4);  // 48000, 44100
                request(held, IOCTL_QDRV_SET_SAMPLE_RATE, rate);
                std::vector<std::uint8_t> name(kHostControllerNameRecordBytes, 0);
                request(held, IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, name);
                ProfileSettings s = defaults;
                s.midiInLite = i % 2;  // moves the MIDI interface's setting
                std::vector<std::uint8_t> settings(kSettingsRecordBytes, 0);
                std::memcpy(settings.data(), &s, sizeof s);
                request(held, IOCTL_QDRV_SET_SETTINGS, settings);
                std::vector<std::uint8_t> word(4, 0);
                request(held, IOCTL_QDRV_GET_FIRMWARE_VERSION, word);
                machine().sleepFor(1'000);
            }
        });
        machine().sleepFor(static_cast<std::uint64_t>(round) * 1'700);
        ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);
        removed = true;
        machine().scheduler().join(requester);
        EXPECT_TRUE(close(held)) << "round " << round;
    }
    // Unloading in TearDown finds no pool left: nothing registered on the way out leaked.
}

TEST_F(DriverTest, AnOpenTakesAReferenceOnlyOnALiveContext) {
    plug(0);
    driver::DeviceContext* live = context(0);
    driver::DeviceRecord* record = driver::RecordOf(live->control.device);
    ASSERT_NE(record, nullptr);
    const std::int32_t before = live->references.load();
    EXPECT_EQ(driver::AcquireContextForOpen(record, true), live);
    EXPECT_EQ(live->references.load(), before + 1);
    driver::ReleaseContext(live);

    // A context whose count reached zero is never revived, whatever still points at it.
    driver::DeviceContext* dying = driver::CreateDeviceContext();
    ASSERT_NE(dying, nullptr);
    dying->usb.deviceState = driver::kStateRunning;
    driver::DeviceRecord stale{&driver::ControlDeviceKind(), dying, nullptr, nullptr};
    EXPECT_EQ(driver::AcquireContextForOpen(&stale, false), nullptr);
    EXPECT_EQ(dying->references.load(), 0);
    dying->~DeviceContext();
    FreePool(dying);

    // A removed device refuses new opens; its extensions no longer lead to the context.
    const user::Handle held = open(1);
    ASSERT_NE(held, user::kInvalidHandle);
    driver::DeviceRecord* adapterRecord = driver::RecordOf(live->adapterDevice);
    ASSERT_NE(adapterRecord, nullptr);
    ASSERT_EQ(adapterRecord->context, live);
    kernel::DeviceObject* adapterDevice = live->adapterDevice;
    bool adapterRecordCleared = false;
    // The adapter device goes at removal; look at its record while teardown has just run.
    machine().io().onDeleteDevice([&](kernel::DeviceObject* d) {
        if (d == adapterDevice) adapterRecordCleared = driver::RecordOf(d)->context == nullptr;
    });
    ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);
    machine().io().onDeleteDevice(nullptr);
    EXPECT_TRUE(adapterRecordCleared);
    EXPECT_EQ(driver::AcquireContextForOpen(record, true), nullptr);
    EXPECT_EQ(live->references.load(), 1) << "only the held handle";
    EXPECT_TRUE(close(held));
}

TEST_F(DriverTest, SystemShutdownReachesEveryStartedInterface) {
    plug(0);
    plug(1);
    EXPECT_EQ(machine().io().shutdownSystem(), 2u);
    ASSERT_EQ(pnp_->unplug(1), STATUS_SUCCESS);
    EXPECT_EQ(machine().io().shutdownSystem(), 1u) << "a deleted device is no longer registered";
}

}  // namespace
}  // namespace quill
