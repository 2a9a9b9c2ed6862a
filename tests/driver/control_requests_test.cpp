// The control requests from user mode: routing, record sizes, device facts and settings.
#include <atomic>
#include <cstring>

#include "driver/engine/device_profile.h"
#include "shared/control_codes.h"
#include "shared/profile_settings.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::DriverTest;

// Fixture for requests through one control handle. SetUp plugs a virtual device and opens its
// control device, and ask() sends a zeroed record through that handle and hands back the answer.
// The numbers differ by one: the device plugged as 0 is context(0) for the driver but control
// device 1 for open(), just as plug(1) later goes with open(2).
class ControlRequestTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        qz7k::DeviceOptions options;
        options.descriptors.bcdDevice = 0x1234;
        device_ = plug(0, options);
        handle_ = open(1);
        // A fatal failure here makes gtest skip the test body, so the tests can use handle_
        // without checking it; TearDown still runs.
        ASSERT_NE(handle_, user::kInvalidHandle);
    }
    void TearDown() override {
        close(handle_);
        DriverTest::TearDown();
    }
    // The one vector is both input and answer. With ok given, the caller judges the outcome;
    // without it a refusal is recorded as a non-fatal failure and the record is returned all the
    // same, so the checks after it still run.
    std::vector<std::uint8_t> ask(std::uint32_t code, std::size_t bytes, bool* ok = nullptr) {
        std::vector<std::uint8_t> record(bytes, 0);
        const bool done = request(handle_, code, record);
        if (ok != nullptr) *ok = done;
        else EXPECT_TRUE(done) << std::hex << code << " error " << std::dec << lastError();
        return record;
    }
    // The settings lie at the front of the record, which must hold at least sizeof s bytes.
    // Copying avoids reading a ProfileSettings in place from a byte vector.
    ProfileSettings settingsOf(const std::vector<std::uint8_t>& record) {
        ProfileSettings s;
        std::memcpy(&s, record.data(), sizeof s);
        return s;
    }

    // Kept so that tests can look at the device's side of a request, such as its alternate
    // setting, and make it refuse one.
    std::shared_ptr<qz7k::VirtualQz7k> device_;
    user::Handle handle_ = user::kInvalidHandle;
};

TEST_F(ControlRequestTest, RouterRefusesUnknownCodesShortRecordsAndTheDeviceParameter) {
    struct Case {
        std::uint32_t code;
        std::size_t bytes;
        std::uint32_t error;
    };
    // The two short records pin the exact limit: a settings record ends with the 4-byte word at
    // offset 336, so it needs 340 bytes and 339 is one too few. A missing buffer gets a different
    // error from a short one.
    const Case cases[] = {
        {IOCTL_QDRV_GET_BUSY + 1, 4, user::ERROR_INVALID_PARAMETER},  // low bits set, between two codes
        {IOCTL_QDRV_GET_BUSY + 2, 4, user::ERROR_INVALID_PARAMETER},
        {QdrvCode(0x900), 4, user::ERROR_INVALID_PARAMETER},
        {IOCTL_QDRV_SET_DEVICE_PARAM, 4, user::ERROR_INVALID_PARAMETER},
        {IOCTL_QDRV_GET_SETTINGS, 339, user::ERROR_INSUFFICIENT_BUFFER},
        {IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, 2055, user::ERROR_INSUFFICIENT_BUFFER},
        {IOCTL_QDRV_GET_CHANNEL_COUNTS, 0, user::ERROR_INVALID_HANDLE},  // no buffer at all
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected outcome, so the check below can pass only on a
        // result that ask() stored.
        bool ok = true;
        std::vector<std::uint8_t> record = ask(c.code, c.bytes, &ok);
        EXPECT_FALSE(ok) << std::hex << c.code;
        EXPECT_EQ(lastError(), c.error) << std::hex << c.code;
    }
    bool ok = false;
    ask(IOCTL_QDRV_PING_88C, 0, &ok);
    EXPECT_TRUE(ok) << "pings succeed on a high-speed device";
}

TEST_F(ControlRequestTest, DeviceFactsComeFromTheDescriptorsAndTheBus) {
    // The BCD release 0x1234 comes back here as the decimal number its digits spell, 1234, while
    // the release request below returns the raw value, which is 4660 in decimal.
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_FIRMWARE_VERSION, 4), 0), 1234u);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_DEVICE_RELEASE, 4), 0), 0x1234u);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_DEVICE_READY, 4), 0), 1u);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_BUSY, 4), 0), 0u);
    const auto counts = ask(IOCTL_QDRV_GET_CHANNEL_COUNTS, 8);
    EXPECT_EQ(Word(counts, 0), 1u);
    // These two counts are single bytes behind the word at offset 0, so they are read without
    // Word().
    EXPECT_EQ(counts[4], 2);
    EXPECT_EQ(counts[5], 2);

    auto name = ask(IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, kHostControllerNameRecordBytes);
    const std::u16string expected = controller_->name();
    // The word at 4 is the length in bytes without the terminator, and the UTF-16 text starts at
    // 8. The assertion stops the test before the comparison if the length is wrong.
    ASSERT_EQ(Word(name, 4), expected.size() * 2);
    EXPECT_EQ(std::memcmp(name.data() + 8, expected.data(), expected.size() * 2), 0);
    controller_->refuseControllerName(true);
    name = ask(IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, kHostControllerNameRecordBytes);
    // The fallback name has 10 characters, so its length is 20 bytes; the comparison below takes
    // 22 to cover the terminating zero as well.
    EXPECT_EQ(Word(name, 4), 20u);
    EXPECT_EQ(std::memcmp(name.data() + 8, u"NoHostName", 22), 0);

    auto inf = ask(IOCTL_QDRV_GET_INF_PATH, kInfPathRecordBytes);
    // 18 bytes are 8 characters of two bytes each plus the terminator.
    EXPECT_EQ(std::memcmp(inf.data() + 4, u"oem7.inf", 18), 0);
}

TEST_F(ControlRequestTest, SetSettingsAppliesWhenIdleWaitsWhileStreamingAndReportsTheChange) {
    auto record = ask(IOCTL_QDRV_GET_SETTINGS, kSettingsRecordBytes);
    EXPECT_EQ(Word(record, 336), 1u);
    ProfileSettings s = settingsOf(record);
    EXPECT_EQ(s.bufferLevel, 5);

    // Idle: the new level applies at once and nothing stays pending.
    s.bufferLevel = 7;
    std::memcpy(record.data(), &s, sizeof s);
    // The word at 336 still holds 1 from the get, so the 0 expected next must have been written by
    // this request.
    ASSERT_TRUE(request(handle_, IOCTL_QDRV_SET_SETTINGS, record));
    EXPECT_EQ(Word(record, 336), 0u);
    driver::DeviceProfile& profile = *driver::CurrentDeviceProfile();
    EXPECT_EQ(profile.current.bufferLevel, 7);
    std::uint32_t stored = 0;
    EXPECT_TRUE(machine().registry().getDword(
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Quilldrv\\Parameters\\Common", u"BufSize2",
        &stored));
    EXPECT_EQ(stored, 7u);

    // A client streams: the change waits until it leaves.
    {
        // Setting the count by hand stands for a streaming client. The guard ends with this block,
        // so the lock is not held while the request below is sent.
        kernel::SpinLockGuard guard(profile.profileLock);
        profile.clientCount = 1;
    }
    s.bufferLevel = 2;
    std::memcpy(record.data(), &s, sizeof s);
    ASSERT_TRUE(request(handle_, IOCTL_QDRV_SET_SETTINGS, record));
    EXPECT_EQ(Word(record, 336), 1u);
    EXPECT_EQ(profile.current.bufferLevel, 7);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_SETTINGS_STATE, 4), 0), 1u);
    {
        kernel::SpinLockGuard guard(profile.profileLock);
        profile.clientCount = 0;
    }
    // Setting the count back to 0 does not apply anything by itself, so the test makes the call
    // that takes up the waiting change; the state then drops from 1 to 0.
    driver::ApplyPendingSettingsIfIdle(profile);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_SETTINGS_STATE, 4), 0), 0u);

    // Only the power-cycle pair changes: code 2, the current pair stays.
    s.bufferLevel = 2;
    // Level 2 repeats the previous request, which leaves this field as the only difference from
    // it.
    s.powerCycleField1 = 0;
    std::memcpy(record.data(), &s, sizeof s);
    ASSERT_TRUE(request(handle_, IOCTL_QDRV_SET_SETTINGS, record));
    EXPECT_EQ(Word(record, 336), 2u);
    EXPECT_EQ(profile.current.powerCycleField1, 1);
}

TEST_F(ControlRequestTest, SetSettingsWithMidiInLiteSelectsTheMidiSetting) {
    auto record = ask(IOCTL_QDRV_GET_SETTINGS, kSettingsRecordBytes);
    ProfileSettings s = settingsOf(record);
    s.midiInLite = 1;
    std::memcpy(record.data(), &s, sizeof s);
    ASSERT_TRUE(request(handle_, IOCTL_QDRV_SET_SETTINGS, record));
    // Both sides are checked: the setting the device was given and the mode the driver noted for
    // itself.
    EXPECT_EQ(device_->alternateSetting(driver::kMidiInterface), 1);
    EXPECT_EQ(context(0)->usb.midiInputMode, 1u);
}

TEST_F(ControlRequestTest, RequestsReturnTheRecordAndNeverMoreEvenToALargeBuffer) {
    // The caller's buffer is far larger than any record; only its first part is input, so
    // the rest of the system buffer is memory the driver never wrote (the machine reports a
    // request that returns any of it).
    struct Case {
        std::uint32_t code;
        std::uint32_t record;   // the input the caller passes
        std::uint32_t returned;  // bytes that come back
    };
    // In the last row the input is 64 bytes, yet the expected count is the size of the record, not
    // of what was passed in.
    const Case cases[] = {
        {IOCTL_QDRV_GET_SETTINGS, kSettingsRecordBytes, kSettingsRecordBytes},
        {IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, kHostControllerNameRecordBytes, kHostControllerNameRecordBytes},
        {IOCTL_QDRV_GET_FIRMWARE_VERSION, 4, 4},
        {IOCTL_QDRV_GET_CLOCK_STATUS, kClockStatusRecordBytes, kClockStatusRecordBytes},
        {IOCTL_QDRV_GET_SELECTED_RATE, kRateRecordBytes, kRateRecordBytes},
        {IOCTL_QDRV_PING_88C, 0, 0},
        {IOCTL_QDRV_SET_DEVICE_PARAM, 4, 0},  // refused: nothing comes back
        {IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION, 64, kAsioSamplePositionRecordBytes},
    };
    constexpr std::uint32_t kLarge = 64 * 1024;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> input(c.record, 0), output(kLarge, 0x5A);
        // A value no row expects, so a count that was never stored fails the comparison.
        std::uint32_t returned = 0xFFFF'FFFF;
        {
            // Calls DeviceControl directly because input and output need different buffers and
            // lengths here, which a single record cannot give.
            sim::ProcessScope scope(*app_);
            user::DeviceControl(handle_, c.code, input.data(), c.record, output.data(), kLarge, &returned);
        }
        EXPECT_EQ(returned, c.returned) << std::hex << c.code;
        // Index c.returned is the first byte past the answer; where nothing comes back, that is
        // byte 0 of the buffer.
        EXPECT_EQ(output[c.returned], 0x5A) << std::hex << c.code << ": the caller's buffer beyond stays untouched";
    }
}

TEST_F(ControlRequestTest, ARefusedMidiSettingKeepsTheInterfaceAsItWas) {
    device_->refuseAlternateSettings(true);
    auto record = ask(IOCTL_QDRV_GET_SETTINGS, kSettingsRecordBytes);
    ProfileSettings s = settingsOf(record);
    s.midiInLite = 1;
    std::memcpy(record.data(), &s, sizeof s);
    // The request itself succeeds although the device refuses the alternate setting; the refusal
    // shows only in the mode, which stays 0.
    ASSERT_TRUE(request(handle_, IOCTL_QDRV_SET_SETTINGS, record));
    EXPECT_EQ(context(0)->usb.midiInputMode, 0u);
    EXPECT_NE(context(0)->usb.interfaces[driver::kMidiInterface].info, nullptr) << "the interface keeps its entry";

    // Once the device takes it, the same change goes through.
    device_->refuseAlternateSettings(false);
    // The last record sent already asked for 1. Sending 0 first makes the following 1 a change
    // again.
    s.midiInLite = 0;
    std::memcpy(record.data(), &s, sizeof s);
    ASSERT_TRUE(request(handle_, IOCTL_QDRV_SET_SETTINGS, record));
    s.midiInLite = 1;
    std::memcpy(record.data(), &s, sizeof s);
    ASSERT_TRUE(request(handle_, IOCTL_QDRV_SET_SETTINGS, record));
    EXPECT_EQ(context(0)->usb.midiInputMode, 1u);
    EXPECT_EQ(device_->alternateSetting(driver::kMidiInterface), 1);
}

// Two devices' requests meet in the driver-wide settings; each copy in or out is whole.
TEST_F(ControlRequestTest, SettingsRequestsOfTwoDevicesSeeWholeRecords) {
    plug(1);
    const user::Handle second = open(2);
    ASSERT_NE(second, user::kInvalidHandle);
    std::atomic<bool> torn{false};
    sim::ThreadRecord* writer = machine().scheduler().startThread("writer", app_, [&] {
        ProfileSettings s = DefaultProfileSettings();
        for (int i = 0; i < 200; ++i) {
            // Level and the option that follows it always change together.
            s.bufferLevel = i % 2 == 0 ? 2 : 8;
            // The writer sends only the pairs 2/2 and 8/8, so a reader that finds 2 with 8 has
            // seen parts of two records.
            s.sampleWidth = s.bufferLevel;
            std::vector<std::uint8_t> record(kSettingsRecordBytes, 0);
            std::memcpy(record.data(), &s, sizeof s);
            request(second, IOCTL_QDRV_SET_SETTINGS, record);
        }
    });
    for (int i = 0; i < 200; ++i) {
        const ProfileSettings s = settingsOf(ask(IOCTL_QDRV_GET_SETTINGS, kSettingsRecordBytes));
        // Width 1 is let through because the writer never sends it: such a record holds settings
        // from before its first write, not a mixture of its pairs.
        if (s.sampleWidth != s.bufferLevel && s.sampleWidth != 1) torn = true;
        ask(IOCTL_QDRV_GET_SETTINGS_STATE, 4);
    }
    // The writer uses second by reference, so it must have ended before that handle is closed and
    // the local goes out of scope.
    machine().scheduler().join(writer);
    EXPECT_FALSE(torn);
    close(second);
}

TEST_F(ControlRequestTest, TwoHandlesOnOneDeviceBothWork) {
    const user::Handle second = open(1);
    ASSERT_NE(second, user::kInvalidHandle);
    std::vector<std::uint8_t> record(4, 0);
    EXPECT_TRUE(request(second, IOCTL_QDRV_GET_DEVICE_READY, record));
    // Asks through the first handle while the second is still open, so that neither open has
    // displaced the other.
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_DEVICE_READY, 4), 0), 1u);
    close(second);
}

}  // namespace
}  // namespace quill
