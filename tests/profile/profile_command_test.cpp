// ProfileCommand: every code, its locks' effects, and what unknown codes answer.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "driver/engine/device_profile.h"
#include "driver/engine/profile_command.h"
#include "platform/kernel/dispatcher.h"
#include "profile/names.h"
#include "support/sim_fixture.h"

namespace quill::driver {
namespace {

// Drives ProfileCommand through Run and checks both its answers and the profile it leaves behind.
// The codes fall into three groups: latency figures computed from the current settings, capture
// and playback slots kept per device number, and the client count that decides when pending
// settings are applied. A freshly initialised profile starts at level 5 with empty slots, which
// the expected numbers rely on. State carries over from one command to the next within a test, so
// the order of the Run calls matters.
class ProfileCommandTest : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        profile_ = InitializeDeviceProfile();
    }
    void TearDown() override {
        ResetDeviceProfile();
        SimTest::TearDown();
    }
    // Calls ProfileCommand directly, without the ProfileLink used by the last test. Arguments left
    // out are passed as zero or null.
    std::int64_t Run(std::int32_t code, std::int64_t a = 0, std::int64_t b = 0, void* p = nullptr,
                     void* q = nullptr) {
        return ProfileCommand(*profile_, code, a, b, p, q);
    }
    DeviceProfile& profile() { return *profile_; }

private:
    DeviceProfile* profile_ = nullptr;
};

TEST_F(ProfileCommandTest, FiguresAtTheCurrentLevel) {
    EXPECT_EQ(Run(kProfileInputShare, 48000), 49);  // ceil(97/2)
    EXPECT_EQ(Run(kProfileInputShare, 22050), 0);
    // Queued time plus converter share: (12 ms x 44100 + 500) / 1000 = 529, and half of the row's
    // 94 samples is 47.
    EXPECT_EQ(Run(kProfileQueueLatency, 44100), 529 + 47);
    // 22050 has no row in the rate table, so the converter share is 0 and just (12 x 22050 + 500)
    // / 1000 = 265 remains.
    EXPECT_EQ(Run(kProfileQueueLatency, 22050), 265);
    EXPECT_EQ(Run(kProfileQueuedMs), 12);
    EXPECT_EQ(Run(kProfileTransferMs), 3);
    EXPECT_EQ(Run(kProfileTransfersQueued), 4);
    // Written straight into current, past the store path. Levels above 9 answer as level 9: 7
    // transfers of 10 ms.
    profile().current.bufferLevel = 12;  // e.g. a record from user mode
    EXPECT_EQ(Run(kProfileTransferMs), 10);
    EXPECT_EQ(Run(kProfileTransfersQueued), 7);
    EXPECT_EQ(Run(kProfileStreamActive), 0);
}

TEST_F(ProfileCommandTest, AsioOffsetsWriteBothOutputsOrNeither) {
    std::int32_t offset = -5;
    std::int32_t latency = -6;
    EXPECT_EQ(Run(kProfileAsioOffsets, 256, 44100, &offset, &latency), 1);
    EXPECT_EQ(offset, 252);
    EXPECT_EQ(latency, 143);

    // The markers are set again so that a write by either failing call would show.
    offset = -5;
    latency = -6;
    EXPECT_EQ(Run(kProfileAsioOffsets, 0, 44100, &offset, &latency), 0);
    EXPECT_EQ(Run(kProfileAsioOffsets, 256, 0, &offset, &latency), 0);
    EXPECT_EQ(offset, -5);
    EXPECT_EQ(latency, -6);
}

TEST_F(ProfileCommandTest, UnknownCodesAnswerMinusOne) {
    for (std::int32_t code : {29, 30, -1, 1000, INT32_MIN, INT32_MAX}) EXPECT_EQ(Run(code, 1, 2), -1) << code;
    // A count still at zero shows that no unknown code ended up in the commands that add or remove
    // clients.
    EXPECT_EQ(ProfileClientCount(profile()), 0);
}

struct SlotState {
    bool active;
    std::int32_t state;
};

// The slots are set up in the order listed; d is the device asking and partner the expected
// answer, -1 for none. The text in what also becomes the test name, so it must stay unique within
// the suite.
struct PartnerCase {
    const char* what;
    std::vector<std::pair<std::int64_t, SlotState>> slots;
    std::int64_t d;
    std::int64_t partner;
};

// Uses WithParamInterface because the fixture is already a Test; TestWithParam would bring in a
// second Test base.
class FindAlignPartner : public ProfileCommandTest, public ::testing::WithParamInterface<PartnerCase> {};

TEST_P(FindAlignPartner, Code11) {
    const PartnerCase& c = GetParam();
    for (const auto& [device, slot] : c.slots) {
        if (slot.active) Run(kProfileMarkCaptureActive, device);
        // The state is set on inactive slots as well, so those cases hold a state that would win
        // if activity were ignored.
        Run(kProfileSetCaptureState, device, slot.state);
    }
    EXPECT_EQ(Run(kProfileFindAlignPartner, c.d), c.partner) << c.what;
}

// Among active slots other than d, the highest state wins, and a tie goes to the lowest device
// number, not the first one marked: 4, 2 and 6 all at state 3 give 2. A d of 9 matches no slot, so
// nothing is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindAlignPartner,
    ::testing::Values(PartnerCase{"running wins", {{0, {true, 3}}, {1, {true, 5}}, {2, {true, 6}}}, 0, 2},
                      PartnerCase{"only d active", {{0, {true, 6}}}, 0, -1},
                      PartnerCase{"none active", {{1, {false, 6}}, {2, {false, 5}}}, 0, -1},
                      PartnerCase{"highest state", {{1, {true, 2}}, {3, {true, 4}}, {5, {true, 1}}}, 0, 3},
                      PartnerCase{"earliest on ties", {{4, {true, 3}}, {2, {true, 3}}, {6, {true, 3}}}, 0, 2},
                      PartnerCase{"first running", {{7, {true, 6}}, {3, {true, 6}}}, 0, 3},
                      PartnerCase{"d itself skipped", {{3, {true, 6}}, {5, {true, 0}}}, 3, 5},
                      PartnerCase{"inactive ignored", {{1, {false, 6}}, {2, {true, 0}}}, 0, 2},
                      PartnerCase{"d beyond the bank", {{4, {true, 4}}}, 9, 4}),
    testing::NameFromWhat{});

TEST_F(ProfileCommandTest, CaptureStateIsCappedAtRunning) {
    EXPECT_EQ(Run(kProfileSetCaptureState, 0, 9), 0);
    EXPECT_EQ(Run(kProfileCaptureState, 0), 6);
    Run(kProfileSetCaptureState, 1, 4);
    EXPECT_EQ(Run(kProfileCaptureState, 1), 4);
    // The cap works upwards only; -1, the idle value, is stored as it is.
    Run(kProfileSetCaptureState, 1, -1);
    EXPECT_EQ(Run(kProfileCaptureState, 1), -1);
}

TEST_F(ProfileCommandTest, SlotFieldsPerDirection) {
    struct Field {
        std::int32_t set;
        std::int32_t get;
        std::int64_t value;
    };
    const Field fields[] = {
        {kProfileSetCaptureLastStart, kProfileCaptureLastStart, 1234},
        {kProfileSetCaptureFirstStart, kProfileCaptureFirstStart, 77},
        {kProfileSetPlaybackLastStart, kProfilePlaybackLastStart, 2047},
        {kProfileSetPlaybackFirstStart, kProfilePlaybackFirstStart, 5},
    };
    // The four values differ, so a getter reading the wrong field or direction would show. They
    // stay in device 3 for the reset checks below.
    for (const Field& f : fields) {
        EXPECT_EQ(Run(f.set, 3, f.value), 0);
        EXPECT_EQ(Run(f.get, 3), f.value) << f.get;
        EXPECT_EQ(Run(f.get, 2), 0) << f.get;  // other devices untouched
    }
    EXPECT_EQ(Run(kProfileMarkCaptureActive, 3), 0);
    EXPECT_EQ(Run(kProfileMarkPlaybackActive, 4), 0);
    EXPECT_EQ(Run(kProfileCaptureActive, 3), 1);
    EXPECT_EQ(Run(kProfilePlaybackActive, 3), 0);
    EXPECT_EQ(Run(kProfilePlaybackActive, 4), 1);

    Run(kProfileResetPlaybackSlot, 3);  // playback of 3 only
    EXPECT_EQ(Run(kProfilePlaybackLastStart, 3), 0);
    EXPECT_EQ(Run(kProfileCaptureLastStart, 3), 1234);
    Run(kProfileResetCaptureSlot, 3);
    EXPECT_EQ(Run(kProfileCaptureActive, 3), 0);
    EXPECT_EQ(Run(kProfileCaptureState, 3), -1);
    EXPECT_EQ(Run(kProfileCaptureFirstStart, 3), 0);

    // Device 4 still has playback active from above, so the combined reset has something to clear
    // in both directions.
    Run(kProfileMarkCaptureActive, 4);
    Run(kProfileSetCaptureState, 4, 2);
    Run(kProfileResetSlots, 4);  // both directions
    EXPECT_EQ(Run(kProfileCaptureActive, 4), 0);
    EXPECT_EQ(Run(kProfileCaptureState, 4), -1);
    EXPECT_EQ(Run(kProfilePlaybackActive, 4), 0);
}

TEST_F(ProfileCommandTest, DeviceNumbersBeyondTheBankChangeNothing) {
    for (std::int64_t d : {8LL, 100LL, -1LL}) {
        // Relies on the slot codes being numbered without gaps between these two; a code added in
        // between is run here too. The partner search is left out because it accepts a d outside
        // the bank.
        for (std::int32_t code = kProfileResetSlots; code <= kProfilePlaybackFirstStart; ++code)
            if (code != kProfileFindAlignPartner) Run(code, d, 5);
        EXPECT_EQ(Run(kProfileCaptureActive, d), 0);
        EXPECT_EQ(Run(kProfileCaptureState, d), -1);
        EXPECT_EQ(Run(kProfileCaptureLastStart, d), 0);
        EXPECT_EQ(Run(kProfilePlaybackActive, d), 0);
    }
    // Scans the whole bank because a wrapped index would hit a valid slot, for example 100 mod 8 =
    // 4.
    for (std::size_t i = 0; i < kSyncSlotCount; ++i) {
        EXPECT_EQ(profile().captureSlots[i].active, 0);
        EXPECT_EQ(profile().captureSlots[i].syncState, -1);
        EXPECT_EQ(profile().playbackSlots[i].lastStartMark, 0);
    }
}

TEST_F(ProfileCommandTest, FrameMarksKeepTheirLow32Bits) {
    Run(kProfileSetCaptureLastStart, 0, 0xFFFFFFF0LL);
    // The cast makes the comparison hold even if the answer comes back sign-extended.
    EXPECT_EQ(static_cast<std::uint32_t>(Run(kProfileCaptureLastStart, 0)), 0xFFFFFFF0u);
}

TEST_F(ProfileCommandTest, SettingsChangerIsWokenWhenOnlyItRemains) {
    kernel::Event changer;
    changer.Initialize(kernel::Event::Type::Notification, false);
    EXPECT_EQ(Run(kProfileAddClient), 0);                                            // a stream: 1
    // The changer counts as a client itself, and the profile keeps a pointer to its event, so the
    // event must outlive the registration.
    EXPECT_EQ(Run(kProfileAddSettingsChanger, ProfileEventArgument(&changer)), 0);  // 2
    EXPECT_EQ(ProfileClientCount(profile()), 2);

    profile().pending.bufferLevel = 8;  // settings wait for the streams
    EXPECT_EQ(Run(kProfileRemoveClient), 0);  // 1 left: the changer
    EXPECT_TRUE(changer.IsSignalled());
    // Waking the changer drops the pointer but not its count, so pending settings wait until it
    // removes itself.
    EXPECT_EQ(profile().settingsChanger, nullptr);
    EXPECT_EQ(profile().current.bufferLevel, 5);  // not applied while the changer counts

    EXPECT_EQ(Run(kProfileRemoveSettingsChanger), 0);
    EXPECT_EQ(ProfileClientCount(profile()), 0);
    EXPECT_EQ(profile().current.bufferLevel, 8);
}

TEST_F(ProfileCommandTest, SettingsChangerIsNotWokenWithoutDifferences) {
    kernel::Event changer;
    changer.Initialize(kernel::Event::Type::Notification, false);
    Run(kProfileAddClient);
    Run(kProfileAddSettingsChanger, ProfileEventArgument(&changer));
    // A sampleWidth difference does not wake the changer, yet the field is still copied when the
    // settings are applied.
    profile().pending.sampleWidth = 0;  // not compared
    Run(kProfileRemoveClient);
    EXPECT_FALSE(changer.IsSignalled());
    EXPECT_EQ(profile().settingsChanger, &changer);
    Run(kProfileRemoveSettingsChanger);  // forgets it and applies
    EXPECT_EQ(profile().settingsChanger, nullptr);
    EXPECT_EQ(profile().current.sampleWidth, 0);
}

TEST_F(ProfileCommandTest, ApplyingKeepsThePowerCyclePair) {
    Run(kProfileAddClient);
    profile().pending.powerCycleField1 = 0;
    profile().pending.fsSyncOff = 1;
    Run(kProfileRemoveClient);
    EXPECT_EQ(profile().current.fsSyncOff, 1);
    EXPECT_EQ(profile().current.powerCycleField1, 1);
    // The pair still differs after the apply, so the change code stays at 2 with no client left.
    EXPECT_EQ(ProfileChangeCode(profile()), 2u);
}

TEST_F(ProfileCommandTest, LinkRunsUnderTheCommandLockAndAnswersMinusOneUnlinked) {
    ProfileLink link;
    EXPECT_EQ(link.Command(kProfileTransferMs), -1);
    link.Link(&profile());
    EXPECT_TRUE(link.linked());
    EXPECT_EQ(link.Command(kProfileTransferMs), 3);
    std::int32_t offset = 0;
    std::int32_t latency = 0;
    EXPECT_EQ(link.Command(kProfileAsioOffsets, 48, 44100, &offset, &latency), 1);
    // A linked profile gives -1 for an unknown code, the same answer as no link at all; linked()
    // tells the two apart.
    EXPECT_EQ(link.Command(29), -1);
    link.Unlink();
    EXPECT_EQ(link.Command(kProfileTransferMs), -1);
}

}  // namespace
}  // namespace quill::driver
