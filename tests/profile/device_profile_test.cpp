// The driver-wide DeviceProfile: initial state, entry and unload, loading and applying
// settings, and the master rate table.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/engine/device_profile.h"
#include "driver/engine/profile_command.h"
#include "support/sim_fixture.h"

namespace quill::driver {
namespace {

// Runs each test against the driver-wide profile, which SetUp initialises and TearDown resets, so
// settings, slots and master-table overrides do not leak into the next test. A stored record goes
// to the pending block first and moves on to the current block, which the latency figures are
// taken from, once no client is counted. The tests steer that step by adding and removing clients
// through ProfileCommand, then check both blocks.
class DeviceProfileTest : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        profile_ = InitializeDeviceProfile();
        ASSERT_NE(profile_, nullptr);
    }
    void TearDown() override {
        ResetDeviceProfile();
        SimTest::TearDown();
    }
    DeviceProfile& profile() { return *profile_; }

private:
    DeviceProfile* profile_ = nullptr;
};

// Compares raw bytes, so a field added to ProfileSettings is covered without a change here.
bool SameBlock(const ProfileSettings& a, const ProfileSettings& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

TEST_F(DeviceProfileTest, InitialState) {
    const ProfileSettings defaults = DefaultProfileSettings();
    EXPECT_TRUE(SameBlock(profile().current, defaults));
    EXPECT_TRUE(SameBlock(profile().pending, defaults));
    EXPECT_EQ(ProfileClientCount(profile()), 0);
    EXPECT_EQ(profile().settingsChanger, nullptr);
    for (std::size_t d = 0; d < kSyncSlotCount; ++d) {
        for (const DeviceSyncSlot* slot : {&profile().captureSlots[d], &profile().playbackSlots[d]}) {
            EXPECT_EQ(slot->active, 0);
            // An idle slot holds -1 because 0 is already a state that an active slot can have.
            EXPECT_EQ(slot->syncState, -1);
            EXPECT_EQ(slot->firstStartMark, 0);
            EXPECT_EQ(slot->lastStartMark, 0);
        }
    }
    EXPECT_EQ(ProfileChangeCode(profile()), 0u);
    EXPECT_EQ(CurrentDeviceProfile(), &profile());
}

TEST_F(DeviceProfileTest, EntryInitialisesOnlyOnceAndUnloadForgets) {
    profile().pending.bufferLevel = 2;
    // 90 samples is also the built-in figure of this row, so latencyMs, not latencySamples, is the
    // field below that could show a surviving override.
    ApplyConverterLatency(MasterRateTable(), 32000, 90);
    EXPECT_EQ(InitializeDeviceProfile(), &profile());  // second entry: untouched
    EXPECT_EQ(profile().pending.bufferLevel, 2);

    ResetDeviceProfile();
    EXPECT_EQ(CurrentDeviceProfile(), nullptr);
    DeviceProfile* again = InitializeDeviceProfile();
    EXPECT_EQ(again->pending.bufferLevel, 5);
    EXPECT_EQ(MasterRateTable()[0].latencySamples, 90 /* built-in */);
    EXPECT_EQ(MasterRateTable()[0].latencyMs, 3);  // the override of the last load is gone
}

TEST_F(DeviceProfileTest, PowerCyclePairOnlyGivesCodeTwoAndLeavesCurrentUntouched) {
    ProfileSettings record = profile().pending;
    record.powerCycleField1 = 0;
    record.powerCycleField2 = 1;
    const ProfileSettings before = profile().current;
    // With no client counted the record is applied at once, but the power-cycle pair is held back
    // from current. The blocks therefore still differ, and the answer is 2 instead of 0.
    EXPECT_EQ(StorePendingSettings(profile(), record), 2u);
    EXPECT_TRUE(SameBlock(profile().current, before));
    EXPECT_EQ(profile().pending.powerCycleField2, 1);
}

TEST_F(DeviceProfileTest, StoredSettingsApplyAtOnceWhenIdle) {
    ProfileSettings record = profile().pending;
    record.bufferLevel = 9;
    record.sampleWidth = 0;
    record.midiInLite = 1;
    record.midiInOverrideFlag = 1;
    record.midiInOverrideValue = 1;
    // The answer is 0 although the MIDI override pair now differs between the blocks: that pair is
    // neither copied to current nor counted as a change.
    EXPECT_EQ(StorePendingSettings(profile(), record), 0u);
    EXPECT_EQ(profile().current.bufferLevel, 9);
    EXPECT_EQ(profile().current.sampleWidth, 0);
    EXPECT_EQ(profile().current.midiInLite, 1);
    // The override stays with the pending block; current keeps its own pair.
    EXPECT_EQ(profile().current.midiInOverrideFlag, 0);
    EXPECT_EQ(EffectiveMidiInLite(profile().pending), 1);
}

TEST_F(DeviceProfileTest, StoredSettingsWaitWhileClientsStream) {
    ProfileCommand(profile(), kProfileAddClient);
    ProfileSettings record = profile().pending;
    record.bufferLevel = 1;
    EXPECT_EQ(StorePendingSettings(profile(), record), 1u);
    EXPECT_EQ(profile().current.bufferLevel, 5);
    // The figure comes from current, still at level 5 with its 3 ms transfers, not from the
    // waiting level 1.
    EXPECT_EQ(ProfileCommand(profile(), kProfileTransferMs), 3);

    ProfileCommand(profile(), kProfileRemoveClient);  // the last client leaves: applied
    EXPECT_EQ(profile().current.bufferLevel, 1);
    EXPECT_EQ(ProfileChangeCode(profile()), 0u);
}

TEST_F(DeviceProfileTest, LoadingTakesBothBlocksOnlyWhenIdle) {
    ProfileSettings loaded = DefaultProfileSettings();
    loaded.bufferLevel = 7;
    EXPECT_TRUE(LoadSettingsIfIdle(profile(), loaded));
    EXPECT_EQ(profile().current.bufferLevel, 7);
    EXPECT_EQ(profile().pending.bufferLevel, 7);

    ProfileCommand(profile(), kProfileAddClient);
    loaded.bufferLevel = 2;
    // A refused load leaves pending alone too, unlike a store, so the client's removal below has
    // no level 2 to apply.
    EXPECT_FALSE(LoadSettingsIfIdle(profile(), loaded));
    EXPECT_EQ(profile().current.bufferLevel, 7);
    EXPECT_EQ(profile().pending.bufferLevel, 7);
    ProfileCommand(profile(), kProfileRemoveClient);
}

TEST_F(DeviceProfileTest, MasterTableOverridesReachThePendingBlock) {
    ConverterLatencyOverrides overrides{};
    overrides[1] = {true, 200};  // As44
    ApplyConverterLatencyOverrides(MasterRateTable(), overrides);
    CopyMasterRateTableToPending(profile());
    EXPECT_EQ(profile().pending.rateTable[1].latencySamples, 200);
    // 200 samples at 8000 microframes per second give 200 x 8000 / 44100 = 36.28, cut to 36.
    EXPECT_EQ(profile().pending.rateTable[1].latencyMicroframes, 36);  // 1600000 / 44100
    EXPECT_EQ(profile().current.rateTable[1].latencySamples, 94);     // until applied
    ApplyPendingSettingsIfIdle(profile());
    // Half of the overridden 200 samples; the built-in 94 would answer 47, so this shows the
    // override went from the master table through pending to current.
    EXPECT_EQ(ProfileCommand(profile(), kProfileInputShare, 44100), 100);
}

}  // namespace
}  // namespace quill::driver
