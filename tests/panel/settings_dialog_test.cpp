// The settings panel as a user meets it: the dialog opens on the driver's record, follows
// devices and rates, previews the ASIO buffer, and applies, reverts or resets the settings.
#include <gtest/gtest.h>

#include "driver/engine/device_profile.h"
#include "panel/settings_dialog.h"
#include "sim/clients/asio_kernel_client.h"
#include "panel_fixture.h"

namespace quill {
namespace {

using namespace panel::settings_ids;
using testing::PanelTest;

// Adds nothing to the fixture. It only gives these tests a suite name of their own.
class SettingsDialogTest : public PanelTest {};

TEST_F(SettingsDialogTest, OpensOnTheDriversRecordWithItsTexts) {
    // The device, its rate, the level and the version text are all set before the panel starts, so
    // the first snapshot can be checked without waiting for a refresh.
    plug(0);
    setDeviceRate(44100);
    setDriverLevel(0);
    setSharedText(u"version", u"Ver.1.0.0");
    const sim::DialogView view = openSettings();

    EXPECT_EQ(view.caption, "QZ-7K Driver Settings");
    EXPECT_EQ(view.style & ui::kStyleSystemMenu, 0u) << "no close box";
    // Both tokens of "__MODEL__ Driver __VERSION__" are filled in: the version comes from the
    // shared text set above.
    EXPECT_EQ(view.control(kVersionLine)->text, "QZ-7K Driver Ver.1.0.0");
    EXPECT_EQ(view.control(kCopyrightLine)->text, "Copyright (C) 2026 Quill developers. All rights reserved.");
    EXPECT_EQ(view.control(kRevert)->text, "Revert");
    EXPECT_EQ(view.control(kClose)->text, "Close");
    EXPECT_EQ(view.control(kDefault)->text, "Default");
    // Apply stays disabled until an edit makes the controls differ from the record.
    EXPECT_FALSE(view.control(kApply)->enabled);
    EXPECT_FALSE(view.control(kReadme)->enabled) << "no README installed";
    EXPECT_FALSE(view.control(kAsioInLight)->visible);
    EXPECT_FALSE(view.control(kAsioInLight)->enabled);

    EXPECT_EQ(view.control(kSlider)->position, 0);
    EXPECT_EQ(view.control(kSlider)->maximum, 9);
    // One tick for each level from 0 to 9.
    EXPECT_EQ(view.control(kSlider)->ticks.size(), 10u);
    EXPECT_TRUE(view.control(kMatchAsioRate)->checked);
    EXPECT_EQ(rows(view.id, kDeviceList), std::vector<std::string>{"QZ-7K"});
    EXPECT_EQ(selectedRow(view.id, kDeviceList), "QZ-7K");
    // Rates are padded to six places, so the expected text starts with a blank.
    EXPECT_EQ(rows(view.id, kRateList).front(), " 44100 Hz");
    EXPECT_EQ(selectedRow(view.id, kRateList), " 44100 Hz");
    EXPECT_EQ(view.control(kAsioLine)->text, "   48 samples ( 44100 Hz)");

    // The level numbers stand under their ticks: "11" is hidden, the mark sits under "6".
    EXPECT_FALSE(view.control(kFirstTickLabel + 10)->visible);
    // Labels count from "1" while levels count from 0, so the label at offset 5 reads "6" and
    // belongs to level 5, the default. The eleventh label has no slider position to stand under.
    const ui::Rect six = view.control(kFirstTickLabel + 5)->rect;
    const ui::Rect mark = view.control(kDefaultLevelMark)->rect;
    // Centres are compared, not left edges, because the mark and the label may differ in width.
    EXPECT_EQ(mark.x + mark.width / 2, six.x + six.width / 2);
    EXPECT_LT(view.control(kFirstTickLabel)->rect.x, view.control(kFirstTickLabel + 9)->rect.x);

    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
    EXPECT_TRUE(messages().empty()) << "nothing changed, so Close asks nothing";
}

TEST_F(SettingsDialogTest, AsioLineAndMetersFollowLevelAndRate) {
    plug(0);
    struct Case {
        std::int32_t level;
        std::uint32_t rate;
        const char* line;
        const char* realTime;
        const char* stability;
    };
    const Case cases[] = {
        {0, 44100, "   48 samples ( 44100 Hz)", "OOOOOOOOOO", "O"},
        {5, 96000, "  512 samples ( 96000 Hz)", "OOOOO", "OOOOOO"},
        {9, 48000, " 2048 samples ( 48000 Hz)", "O", "OOOOOOOOOO"},
    };
    // Each pass starts a new panel, so the dialog opens on the rate and level just written. At
    // level 5 the meters show 10 - 5 = 5 and 5 + 1 = 6 marks.
    for (const Case& c : cases) {
        setDeviceRate(c.rate);
        setDriverLevel(c.level);
        const sim::DialogView view = openSettings();
        EXPECT_EQ(view.control(kAsioLine)->text, c.line);
        EXPECT_EQ(view.control(kRealTimeMeter)->text, c.realTime) << "level " << c.level;
        EXPECT_EQ(view.control(kStabilityMeter)->text, c.stability) << "level " << c.level;
        ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
    }
}

// A running ASIO stream gives the line its rate before any device's selected rate does.
TEST_F(SettingsDialogTest, TheAsioLineFollowsARunningAsioStream) {
    plug(0);
    plug(1);
    // The first device is left at 44100, so the line can only show 96000 if the stream on the
    // second device takes precedence.
    setDeviceRate(44100, 1);
    setDriverLevel(5);
    clients::AsioKernelOptions options;
    // Control devices are numbered from 1, so this is the device plugged as slot 1.
    options.controlDevices = {2};
    options.rate = 96000;
    clients::AsioKernelClient host(machine(), options);
    host.Start();
    // Gives the client time to start streaming before the panel looks for a running stream.
    machine().sleepForMs(50);
    const sim::DialogView view = openSettings();
    EXPECT_EQ(view.control(kAsioLine)->text, "  512 samples ( 96000 Hz)") << "the second device's ASIO stream";
    // The panel closes while the stream still runs, so the report below also covers the effect of
    // opening and closing it.
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
    host.Stop();
    // The client must not have stopped by itself in the meantime. If it did, its own reason is
    // printed.
    EXPECT_TRUE(host.report().running) << host.report().stoppedBecause;
}

TEST_F(SettingsDialogTest, ASingleDeviceInTheThirdSlotIsListedAndSelected) {
    plug(0);
    plug(1);
    plug(2);
    // The first two devices are removed after all three were plugged, so the remaining one keeps
    // slot 2 and is shown as "(3)".
    ASSERT_EQ(pnp_->unplug(0), kernel::STATUS_SUCCESS);
    ASSERT_EQ(pnp_->unplug(1), kernel::STATUS_SUCCESS);
    const sim::DialogView view = openSettings();
    EXPECT_EQ(rows(view.id, kDeviceList), std::vector<std::string>{"QZ-7K(3)"});
    // Rows and slots are counted separately: the device in slot 2 is in row 0.
    EXPECT_EQ(control(view.id, kDeviceList).selection, 0);
    EXPECT_TRUE(control(view.id, kRateList).enabled);
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
}

TEST_F(SettingsDialogTest, ARateThePanelDoesNotOfferLeavesTheRateListUnselected) {
    plug(0);
    // The driver accepts this rate although the panel does not list it, so the dialog has no row
    // to select. It must show that as -1 and not pick a neighbouring rate.
    setDeviceRate(32000);
    const sim::DialogView view = openSettings();
    const std::vector<std::string> offered = rows(view.id, kRateList);
    EXPECT_EQ(offered.size(), 7u);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), " 32000 Hz"), 0);
    EXPECT_EQ(control(view.id, kRateList).selection, -1);
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
}

TEST_F(SettingsDialogTest, PickingARateAsksTheDriverAndTheListFollowsIt) {
    plug(0);
    setDeviceRate(44100);
    const sim::DialogView view = openSettings();
    const std::vector<std::string> offered = rows(view.id, kRateList);
    const auto at = std::find(offered.begin(), offered.end(), " 96000 Hz");
    // Stops the test if the rate is not listed, since the end position would otherwise be turned
    // into a row number below.
    ASSERT_NE(at, offered.end());
    // The row is found by its text, so the test does not depend on where the rate stands in the
    // list.
    ASSERT_TRUE(desktop().selectRow(view.id, kRateList, static_cast<int>(at - offered.begin())));
    ASSERT_NO_FATAL_FAILURE(refresh());
    // The driver is asked directly as well. The list alone could show the picked row without the
    // rate ever having been sent.
    EXPECT_EQ(selectedRate(), 96000u);
    EXPECT_EQ(selectedRow(view.id, kRateList), " 96000 Hz");

    // A rate changed by another program shows at the next refresh, unless the list is open.
    ASSERT_TRUE(desktop().openDropDown(view.id, kRateList));
    ASSERT_TRUE(desktop().waitUntilIdle());
    // The timer is stopped while the list is open, so a refresh cannot change the selection under
    // the user's hand.
    EXPECT_TRUE(current(view.id).timers.empty()) << "no refresh under an open drop-down";
    ASSERT_TRUE(desktop().closeDropDown(view.id, kRateList));
    ASSERT_TRUE(desktop().waitUntilIdle());
    // Closing the list must start the refresh again, with exactly one timer and no second one
    // beside it.
    EXPECT_EQ(current(view.id).timers, std::vector<std::uint32_t>{panel::kRefreshTimerId});
    // Sent through the test's own handle, so the panel can learn of it only by asking the driver
    // at a refresh.
    setDeviceRate(48000);
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_EQ(selectedRow(view.id, kRateList), " 48000 Hz");
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
}

TEST_F(SettingsDialogTest, MovingTheSliderSendsNothingAndCloseAsksToApply) {
    plug(0);
    setDeviceRate(48000);
    // The order matters. No leaves the record at level 5, so the second pass starts from the same
    // state. With Yes first, the second dialog would open at 7, and moving the slider to 7 would
    // be no change to ask about.
    for (const ui::MessageAnswer answer : {ui::MessageAnswer::No, ui::MessageAnswer::Yes}) {
        // The history also holds boxes of earlier panels, so each pass compares against the count
        // from before it.
        const std::size_t shownBefore = messages().size();
        const sim::DialogView view = openSettings();
        ASSERT_TRUE(desktop().moveTrackbar(view.id, kSlider, 7));
        ASSERT_TRUE(desktop().waitUntilIdle());
        // Level 7 at 48000 gives 512 samples, and the real time meter shows 10 - 7 = 3 marks.
        EXPECT_EQ(control(view.id, kAsioLine).text, "  512 samples ( 48000 Hz)");
        EXPECT_EQ(control(view.id, kRealTimeMeter).text, "OOO");
        EXPECT_TRUE(control(view.id, kApply).enabled);
        EXPECT_EQ(driverSettings().bufferLevel, 5) << "the slider alone sends nothing";

        // closePanel cannot be used here because it waits for the dialog to end, which happens
        // only after the question is answered.
        ASSERT_TRUE(desktop().click(view.id, kClose));
        const std::optional<sim::MessageBoxView> question = desktop().waitForMessageBox();
        ASSERT_TRUE(question);
        EXPECT_EQ(question->text, "Apply configuration changes?");
        EXPECT_EQ(question->caption, " ");
        EXPECT_EQ(question->icon, ui::MessageIcon::Question);
        EXPECT_EQ(question->buttons, ui::MessageButtons::YesNo);
        ASSERT_TRUE(desktop().answer(question->id, answer));
        ASSERT_TRUE(desktop().waitForEnd(view.id));
        ASSERT_TRUE(allPanelsEnded());
        // Exactly one box was added, so answering Yes on an idle device brings up no further
        // message.
        EXPECT_EQ(messages().size(), shownBefore + 1);
        const ProfileSettings s = driverSettings();
        EXPECT_EQ(s.bufferLevel, answer == ui::MessageAnswer::Yes ? 7 : 5);
        // Levels 5 and 7 both lie above 4, so the value is 0 after either answer.
        EXPECT_EQ(s.midiInLite, 0);
    }
}

TEST_F(SettingsDialogTest, RevertAndEscapeRestoreTheRecordAndKeepTheDialogOpen) {
    plug(0);
    const sim::DialogView view = openSettings();
    // Both controls are edited, so Revert has to restore each of them. Level 5 is the driver's
    // untouched record.
    ASSERT_TRUE(desktop().moveTrackbar(view.id, kSlider, 2));
    ASSERT_TRUE(desktop().click(view.id, kMatchAsioRate));
    ASSERT_TRUE(desktop().click(view.id, kRevert));
    ASSERT_TRUE(desktop().waitUntilIdle());
    EXPECT_EQ(control(view.id, kSlider).position, 5);
    EXPECT_TRUE(control(view.id, kMatchAsioRate).checked);
    EXPECT_FALSE(control(view.id, kApply).enabled);

    ASSERT_TRUE(desktop().moveTrackbar(view.id, kSlider, 8));
    // Escape acts like Revert: the slider goes back from 8 to 5 and the dialog stays open.
    ASSERT_TRUE(desktop().pressEscape(view.id));
    ASSERT_TRUE(desktop().waitUntilIdle());
    EXPECT_TRUE(desktop().dialog(view.id).has_value()) << "Escape does not close";
    EXPECT_EQ(control(view.id, kSlider).position, 5);

    // The wheel changes nothing.
    ASSERT_TRUE(desktop().mouseWheel(view.id, kSlider, -120));
    ASSERT_TRUE(desktop().waitUntilIdle());
    // A negative wheel step on a slider would normally move it, so the position must be the same
    // as before the wheel turned.
    EXPECT_EQ(control(view.id, kSlider).position, 5);

    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
    EXPECT_TRUE(messages().empty()) << "after Revert there is nothing to apply";
}

TEST_F(SettingsDialogTest, DefaultResetsTheControlsWithoutSending) {
    plug(0);
    // The level and the match setting both start away from their defaults, so the test can see
    // Default change each one.
    setDriverLevel(1);
    ProfileSettings s = driverSettings();
    s.fsSyncOff = 1;
    setDriverSettings(s);
    const sim::DialogView view = openSettings();
    EXPECT_FALSE(control(view.id, kMatchAsioRate).checked);
    ASSERT_TRUE(desktop().click(view.id, kDefault));
    ASSERT_TRUE(desktop().waitUntilIdle());
    EXPECT_EQ(control(view.id, kSlider).position, 5);
    EXPECT_TRUE(control(view.id, kMatchAsioRate).checked);
    EXPECT_TRUE(control(view.id, kApply).enabled);
    // The controls already show level 5, but the driver keeps level 1 until Apply is pressed.
    EXPECT_EQ(driverSettings().bufferLevel, 1);

    ASSERT_TRUE(desktop().click(view.id, kApply));
    ASSERT_TRUE(desktop().waitUntilIdle());
    EXPECT_FALSE(control(view.id, kApply).enabled);
    // Apply has just been disabled, so the keyboard focus has moved on to Close.
    EXPECT_EQ(current(view.id).focus, kClose);
    s = driverSettings();
    EXPECT_EQ(s.bufferLevel, 5);
    EXPECT_EQ(s.fsSyncOff, 0);
    // It was 1 at level 1. The panel derives it from the new level when it collects the controls.
    EXPECT_EQ(s.midiInLite, 0);
    EXPECT_TRUE(messages().empty()) << "an idle device takes the record at once";
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
    EXPECT_TRUE(messages().empty());
}

TEST_F(SettingsDialogTest, ApplyWhileADeviceIsInUseSaysSettingsWait) {
    plug(0);
    // A reference to the driver's own object and not a copy, so the count set below is the one the
    // driver reads.
    driver::DeviceProfile& profile = *driver::CurrentDeviceProfile();
    // Makes the device look busy without a real client. The count is changed under the profile's
    // lock because driver code may be using the profile on another thread.
    auto setClients = [&profile](std::int32_t count) {
        kernel::SpinLockGuard guard(profile.profileLock);
        profile.clientCount = count;
    };
    // Message boxes are answered from here on, so Apply and Close can finish without the test
    // answering each box.
    desktop().setDefaultAnswer(ui::MessageAnswer::Ok);
    const sim::DialogView view = openSettings();
    setClients(1);
    ASSERT_TRUE(desktop().moveTrackbar(view.id, kSlider, 3));
    ASSERT_TRUE(desktop().waitUntilIdle());
    ASSERT_TRUE(desktop().click(view.id, kApply));
    ASSERT_TRUE(desktop().waitUntilIdle());
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text,
              "Device currently used by another application.\nTo have settings take effect, quit all such "
              "applications, then restart the application.");
    EXPECT_EQ(messages()[0].icon, ui::MessageIcon::Warning);
    EXPECT_TRUE(desktop().dialog(view.id).has_value()) << "the dialog stays open";
    // The driver returns the stored record even while it waits to take effect, so the new level
    // can already be read.
    EXPECT_EQ(driverSettings().bufferLevel, 3) << "the record is stored";

    // Closing unchanged while the record still waits says so again.
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
    // The dialog had no edits left, so the second message comes from the record that is still
    // waiting and not from a new Apply.
    EXPECT_EQ(messages().size(), 2u);
    // The faked count goes back to zero first, because the record waits as long as the device
    // counts as in use.
    setClients(0);
    driver::ApplyPendingSettingsIfIdle(profile);
}

TEST_F(SettingsDialogTest, ApplyOfARecordThatNeedsAPowerCycleSaysSo) {
    plug(0);
    // Writes the pending change before the panel opens, so the message below comes from the
    // driver's state and not from a control in the dialog.
    ProfileSettings s = driverSettings();
    s.powerCycleField1 = 0;  // pending; the current copy keeps 1 until the device is switched off
    setDriverSettings(s);
    desktop().setDefaultAnswer(ui::MessageAnswer::Ok);
    const sim::DialogView view = openSettings();
    // This edit only makes Apply available. Unchecking the box sets fsSyncOff to 1, which the
    // check further down reads back.
    ASSERT_TRUE(desktop().click(view.id, kMatchAsioRate));
    ASSERT_TRUE(desktop().waitUntilIdle());
    ASSERT_TRUE(desktop().click(view.id, kApply));
    ASSERT_TRUE(desktop().waitUntilIdle());
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "To have settings changes take effect, switch the power off, then on again.");
    EXPECT_TRUE(desktop().dialog(view.id).has_value());
    // The message does not mean the record was refused: the edit is stored all the same.
    EXPECT_EQ(driverSettings().fsSyncOff, 1);
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
}

TEST_F(SettingsDialogTest, DevicesThatComeAndGoAreFollowed) {
    plug(0);
    plug(1);
    // Device numbers count from 1 here, while plug and unplug take slots from 0, so this sets the
    // rate of slot 1.
    setDeviceRate(44100, 2);
    const sim::DialogView view = openSettings();
    EXPECT_EQ(rows(view.id, kDeviceList), (std::vector<std::string>{"QZ-7K", "QZ-7K(2)"}));
    EXPECT_EQ(selectedRow(view.id, kDeviceList), "QZ-7K");
    ASSERT_TRUE(desktop().selectRow(view.id, kDeviceList, 1));
    // After another device is picked, the rate list must show that device's rate, 44100.
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_EQ(selectedRow(view.id, kDeviceList), "QZ-7K(2)");
    EXPECT_EQ(selectedRow(view.id, kRateList), " 44100 Hz");
    // Kept for comparison once no device is left.
    const std::string meter = control(view.id, kRealTimeMeter).text;

    // Removes the selected device, so the dialog has to choose another by itself.
    ASSERT_EQ(pnp_->unplug(1), kernel::STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_EQ(rows(view.id, kDeviceList), std::vector<std::string>{"QZ-7K"});
    EXPECT_EQ(selectedRow(view.id, kDeviceList), "QZ-7K") << "the lowest remaining slot";

    ASSERT_EQ(pnp_->unplug(0), kernel::STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_TRUE(rows(view.id, kDeviceList).empty());
    EXPECT_FALSE(control(view.id, kDeviceList).enabled);
    EXPECT_FALSE(control(view.id, kRateList).enabled);
    // Without a device there is no rate to compute a buffer from, so the line shows its
    // placeholder text.
    EXPECT_EQ(control(view.id, kAsioLine).text, "--- samples (--- Hz)");
    // The meters depend only on the slider's level, which no unplugging changes.
    EXPECT_EQ(control(view.id, kRealTimeMeter).text, meter) << "the meters keep their text";

    // Apply with nothing connected ends the dialog.
    desktop().setDefaultAnswer(ui::MessageAnswer::Ok);
    // Moves away from level 5 so that Apply becomes available with no device connected.
    ASSERT_TRUE(desktop().moveTrackbar(view.id, kSlider, 4));
    ASSERT_TRUE(desktop().waitUntilIdle());
    ASSERT_TRUE(desktop().click(view.id, kApply));
    // Apply itself ends the dialog here, so Close is never pressed. Teardown still checks that the
    // program has ended.
    ASSERT_TRUE(desktop().waitForEnd(view.id));
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "To make settings, connect the device and then execute once again.");
}

}  // namespace
}  // namespace quill
