// The persistent settings: what a device start reads and creates, the shared key's
// initial values, and what the driver writes back.
#include "driver/engine/device_profile.h"
#include "driver/settings/settings_store.h"
#include "platform/sim/text.h"
#include "tests/driver/driver_fixture.h"

namespace quill {
namespace {

using namespace kernel;
using testing::DriverTest;

// Seeds values in the simulated registry, plugs a device or calls a settings function directly,
// then checks both the profile in memory and what is left in the registry. Seeding comes before
// the plug because the start is what carries stored values into the profile. Options and latencies
// live under Common and a selected rate under the key of its device number. For latencies and
// rates the shared key supplies a value when the driver's own key has none, and that value is then
// copied over.
const std::u16string kService = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Quilldrv";
const std::u16string kCommon = kService + u"\\Parameters\\Common";
const std::u16string kShared = driver::kSharedKeyPath;

class SettingsTest : public DriverTest {
protected:
    sim::Registry& reg() { return machine().registry(); }
    bool has(const std::u16string& key, const char16_t* value) {
        // Only the success of the read counts, so the value stays uninitialised and is thrown
        // away.
        std::uint32_t v;
        return reg().getDword(key, value, &v);
    }
    std::uint32_t dword(const std::u16string& key, const char16_t* value) {
        // A failed EXPECT does not stop the test, so a missing value returns this marker and the
        // caller's comparison fails too.
        std::uint32_t v = 0xDEAD;
        EXPECT_TRUE(reg().getDword(key, value, &v)) << sim::ToUtf8(key) << " " << sim::ToUtf8(value);
        return v;
    }
    driver::DeviceProfile& profile() { return *driver::CurrentDeviceProfile(); }
    // The row comes from the pending settings and is dereferenced unchecked, so ask only for a
    // rate the table holds.
    const RateRow& row(std::uint32_t rate) { return *FindRateRow(profile().pending.rateTable, rate); }
};

TEST_F(SettingsTest, FreshInstallationCreatesTheKeysAndWritesNoOptionUntilASave) {
    plug(0);
    std::shared_ptr<sim::RegistryNode> common;
    ASSERT_EQ(reg().open(nullptr, kCommon, false, &common), STATUS_SUCCESS);
    // The key exists but is empty, so the level of 5 below is a built-in default.
    EXPECT_TRUE(common->values.empty());
    EXPECT_EQ(profile().current.bufferLevel, 5);
    EXPECT_EQ(profile().current.asioSmaller, 0);
    driver::SaveSettings(profile());
    EXPECT_EQ(dword(kCommon, u"BufSize2"), 5u);
    EXPECT_EQ(dword(kCommon, u"MidiInLite"), 0u);
}

TEST_F(SettingsTest, StoredOptionsUseTheirLow16BitsAndLevelsAbove9ReadAs9) {
    struct Case {
        std::uint32_t stored;
        std::int32_t level;
    };
    // 12 is limited to 9, 0x10003 keeps its low half 3, and 7 passes unchanged.
    for (const Case c : {Case{12, 9}, Case{0x10003, 3}, Case{7, 7}}) {
        reg().setDword(kCommon, u"BufSize2", c.stored);
        reg().setDword(kCommon, u"FsSyncOff", 0x10001);
        ProfileSettings s = DefaultProfileSettings();
        driver::ReadCommonSettings(s);
        EXPECT_EQ(s.bufferLevel, c.level) << c.stored;
        EXPECT_EQ(s.fsSyncOff, 1);
    }
    ProfileSettings s = DefaultProfileSettings();
    s.asioSmaller = 7;
    s.fsSyncOff = 3;
    driver::WriteCommonSettings(s);
    EXPECT_EQ(dword(kCommon, u"AsioSmaller"), 1u) << "a boolean is stored as 1";
    EXPECT_EQ(dword(kCommon, u"FsSyncOff"), 3u) << "held values are stored as held";
}

TEST_F(SettingsTest, ConverterLatencyComesFromCommonElseFromTheSharedKeyWhichIsImported) {
    reg().setDword(kCommon, u"As44", 100);
    reg().setDword(kShared, u"As44", 200);
    reg().setDword(kShared, u"As48", 90);
    reg().setDword(kShared, u"As32", 90);
    plug(0);
    EXPECT_EQ(row(44100).latencySamples, 100) << "Common wins over the shared key";
    EXPECT_EQ(dword(kCommon, u"As44"), 100u);
    EXPECT_EQ(row(48000).latencySamples, 90);
    EXPECT_EQ(dword(kCommon, u"As48"), 90u) << "imported into Common";
    // Values computed from a stored latency truncate: 90 at 32000 Hz is 2 ms and 22 units.
    EXPECT_EQ(row(32000).latencyMs, 2);
    // 90 / 32000 s is 2.8125 ms, or 22.5 microframes of 125 us, so this field holds the whole
    // latency and not the rest after 2 ms.
    EXPECT_EQ(row(32000).latencyMicroframes, 22);
    EXPECT_EQ(row(96000).latencySamples, 112) << "untouched rows keep the built-in value";
    EXPECT_FALSE(has(kCommon, u"As96"));
}

TEST_F(SettingsTest, SelectedRateFallsBackToTheSharedKeyAndCopiesIt) {
    const std::u16string device1 = kService + u"\\Parameters\\Device1";
    // A stored zero counts as no selection, so the read goes on to the shared key.
    reg().setDword(device1, u"DrvFreq", 0);
    EXPECT_EQ(driver::ReadSelectedRate(1), 0u) << "no shared value: none stored";
    reg().setDword(kShared, u"DrvFreq", 96000);
    EXPECT_EQ(driver::ReadSelectedRate(1), 96000u);
    EXPECT_EQ(dword(device1, u"DrvFreq"), 96000u);
    driver::WriteSelectedRate(1, 48000);
    EXPECT_EQ(driver::ReadSelectedRate(1), 48000u);
    // Device 1's write left the shared key alone, and this read is what puts 96000 into Device0.
    EXPECT_EQ(driver::ReadSelectedRate(0), 96000u);
    EXPECT_EQ(dword(kService + u"\\Parameters\\Device0", u"DrvFreq"), 96000u);
}

TEST_F(SettingsTest, AStartWhileClientsAreActiveKeepsTheSettingsButRefreshesTheRateTable) {
    plug(0);
    reg().setDword(kCommon, u"BufSize2", 2);
    reg().setDword(kCommon, u"As88", 120);
    {
        kernel::SpinLockGuard guard(profile().profileLock);
        // A client count above zero makes the next start leave BufSize2 unread into the settings,
        // while As88 still reaches the table.
        profile().clientCount = 1;
    }
    plug(1);
    EXPECT_EQ(profile().current.bufferLevel, 5);
    EXPECT_EQ(profile().pending.bufferLevel, 5);
    EXPECT_EQ(row(88200).latencySamples, 120);
    kernel::SpinLockGuard guard(profile().profileLock);
    profile().clientCount = 0;
}

TEST_F(SettingsTest, WithoutMemoryForTheServiceKeyPathReadsGiveDefaultsAndWritesNothing) {
    stopMachine();
    reg().setDword(kCommon, u"BufSize2", 2);
    // Armed while the machine is stopped, so that the failure falls within the start; the assert
    // on ServiceKeyPath confirms which allocation it hit.
    machine().pool().failAllocations(1);
    startMachine();
    ASSERT_EQ(driver::ServiceKeyPath(), nullptr);
    plug(0);
    EXPECT_EQ(profile().current.bufferLevel, 5);
    driver::WriteSelectedRate(0, 48000);
    EXPECT_EQ(driver::ReadSelectedRate(0), 0u);
    EXPECT_FALSE(has(kService + u"\\Parameters\\Device0", u"DrvFreq"));
}

}  // namespace
}  // namespace quill
