// Modal dialogs run on a program's own thread in the simulated desktop: initialisation,
// the user's actions reaching their handlers, timers in virtual time, and the end of the loop.
#include <gtest/gtest.h>

#include <atomic>

#include "test_dialog.h"
#include "ui_fixture.h"

namespace quill {
namespace {

using testing::TestDialog;
using namespace testing;

// Runs a TestDialog on the main thread of a simulated program while the test's thread plays the
// user through the desktop. run() starts the program and waits until the dialog is shown; finish()
// waits for the program to return and gives the result of RunModal. In between, a test acts on the
// dialog by its id, waits until the desktop is idle and then reads the dialog's log. The dialog
// must be on its way to closing before finish() is called, or the join runs into its time-out. The
// TestDialog is shared by reference, so it has to outlive the program.
class DialogTest : public ParallelUiTest {
protected:
    // Runs the dialog modally in a program of its own; returns the shown dialog.
    std::optional<sim::DialogView> run(TestDialog& dialog) {
        // The result is stored from the program's thread, hence the atomic. The caption waited for
        // is set in OnInitDialog and differs from the template's, so a match also shows that
        // initialisation has run.
        program_ = start("panel", [this, &dialog] { result_ = dialog.RunModal(kTestTemplate); });
        return desktop().waitForDialog("Test Settings");
    }
    // Reads the result after the join, when the program has stored it. A join that times out is
    // reported, and the value returned then is whatever was stored before.
    std::intptr_t finish() {
        EXPECT_TRUE(join(program_));
        return result_.load();
    }

    Program program_;
    std::atomic<std::intptr_t> result_{0};
};

TEST_P(DialogTest, InitialisationFillsTheControlsBeforeTheDialogIsShown) {
    TestDialog dialog;
    const std::optional<sim::DialogView> view = run(dialog);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->templateId, 187);
    EXPECT_EQ(view->process, "panel");
    EXPECT_EQ(view->style & ui::kStyleSystemMenu, 0u) << "the template has no close box";
    EXPECT_EQ(view->control(kLabel)->text, "initialised");
    // The rows are 44100, 48000 and 96000 in the order they were added, so row 2 is the last one
    // and selection 1 is 48000.
    const sim::ControlView& rates = *view->control(kRates);
    ASSERT_EQ(rates.rows.size(), 3u);
    EXPECT_EQ(rates.rows[2].text, "96000 Hz");
    EXPECT_EQ(rates.rows[2].data, 96000);
    EXPECT_EQ(rates.selection, 1);
    const sim::ControlView& slider = *view->control(kSlider);
    EXPECT_EQ(slider.maximum, 9);
    EXPECT_EQ(slider.position, 5);
    EXPECT_EQ(slider.ticks.size(), 10u);
    EXPECT_FALSE(view->control(kHidden)->visible);
    EXPECT_FALSE(view->control(kDisabled)->enabled);
    // The shown dialog is a top-level window in front, with its caption as text.
    ASSERT_FALSE(desktop().windows().empty());
    EXPECT_EQ(desktop().windows().front().text, "Test Settings");
    EXPECT_EQ(desktop().foregroundWindow(), view->window);
    // A lone "init" also shows that filling the controls from code does not call the handlers:
    // neither the selection nor the slider position set there is logged.
    EXPECT_EQ(dialog.log(), std::vector<std::string>{"init"});

    EXPECT_TRUE(desktop().pressEnter(view->id));
    EXPECT_EQ(finish(), 7) << "Enter pressed the default button, whose handler ended the dialog with 7";
    EXPECT_TRUE(desktop().dialogs().empty());
    EXPECT_TRUE(desktop().windows().empty());
}

TEST_P(DialogTest, TheUsersActionsReachTheirHandlersOnTheDialogsThread) {
    TestDialog dialog;
    const std::optional<sim::DialogView> view = run(dialog);
    ASSERT_TRUE(view);
    const std::uint64_t id = view->id;
    sim::Desktop& d = desktop();
    struct Case {
        const char* what;
        std::function<bool()> act;
        const char* logged;  // the last line after the action; null: refused, nothing logged
    };
    // The rows share one dialog, so their order matters. The slider starts at 5, is moved to 8 and
    // then goes to 7 by one wheel step; the list goes from row 1 to row 2 and back to 48000 in row
    // 1. The check box needs its two clicks in a row to end up clear.
    const Case cases[] = {
        {"a button click", [&] { return d.click(id, kApply); }, "command 101 clicked"},
        {"a check box click checks it", [&] { return d.click(id, kMatch); }, "command 102 clicked checked"},
        {"a second click clears it", [&] { return d.click(id, kMatch); }, "command 102 clicked clear"},
        {"a row selected", [&] { return d.selectRow(id, kRates, 2); }, "command 103 selection 96000"},
        {"the drop-down opened", [&] { return d.openDropDown(id, kRates); }, "command 103 opened"},
        {"the drop-down closed", [&] { return d.closeDropDown(id, kRates); }, "command 103 closed"},
        {"the trackbar moved", [&] { return d.moveTrackbar(id, kSlider, 8); }, "hscroll 104 8"},
        {"the wheel moves the trackbar one step", [&] { return d.mouseWheel(id, kSlider, 120); }, "hscroll 104 7"},
        {"the wheel moves the selection one row", [&] { return d.mouseWheel(id, kRates, 120); },
         "command 103 selection 48000"},
        {"Escape reaches OnCancel, the dialog stays", [&] { return d.pressEscape(id); }, "cancel"},
        {"the Cancel button reaches OnCancel", [&] { return d.click(id, 2); }, "cancel"},
        {"a hidden button cannot be clicked", [&] { return d.click(id, kHidden); }, nullptr},
        {"a disabled button cannot be clicked", [&] { return d.click(id, kDisabled); }, nullptr},
        {"a row that does not exist", [&] { return d.selectRow(id, kRates, 3); }, nullptr},
        {"a label is no button", [&] { return d.click(id, kLabel); }, nullptr},
    };
    for (const Case& c : cases) {
        const std::size_t before = dialog.log().size();
        // The action's own result tells whether the desktop accepted the input, which must agree
        // with whether a log line is expected.
        EXPECT_EQ(c.act(), c.logged != nullptr) << c.what;
        // The handler runs on the program's thread and may still be busy when the action returns,
        // so the log is read after the desktop has become idle.
        ASSERT_TRUE(d.waitUntilIdle()) << c.what;
        if (c.logged != nullptr) {
            EXPECT_EQ(dialog.last(), c.logged) << c.what;
        } else {
            EXPECT_EQ(dialog.log().size(), before) << c.what;
        }
    }
    // A fresh view is needed: the one from run() describes the dialog as it was when shown.
    const sim::DialogView after = *d.dialog(id);
    EXPECT_EQ(after.control(kSlider)->position, 7);
    EXPECT_EQ(after.control(kRates)->selection, 1);
    EXPECT_FALSE(after.control(kMatch)->checked);
    EXPECT_EQ(nowMs(), 0u) << "no virtual time passed: every action was handled at once";

    d.pressEnter(id);
    EXPECT_EQ(finish(), 7);
}

TEST_P(DialogTest, AWheelSwallowedByPreTranslateMessageChangesNothing) {
    TestDialog dialog;
    dialog.swallowWheel = true;
    const std::optional<sim::DialogView> view = run(dialog);
    ASSERT_TRUE(view);
    // One wheel notch in the direction opposite to the test above. If a message got through, the
    // slider would leave 5 or the list would leave row 1, and a handler would log it.
    for (int control : {kSlider, kRates}) {
        ASSERT_TRUE(desktop().mouseWheel(view->id, control, -120));
        ASSERT_TRUE(desktop().waitUntilIdle());
        EXPECT_EQ(dialog.last(), "swallowed wheel " + std::to_string(control));
    }
    const sim::DialogView after = *desktop().dialog(view->id);
    EXPECT_EQ(after.control(kSlider)->position, 5);
    EXPECT_EQ(after.control(kRates)->selection, 1);
    EXPECT_EQ(dialog.log().size(), 3u) << "init and two swallowed wheels, no handler";
    desktop().pressEnter(view->id);
    finish();
}

TEST_P(DialogTest, ATimerFiresEveryPeriodOfVirtualTimeUntilKilled) {
    TestDialog dialog;
    dialog.timerMs = 330;
    const std::optional<sim::DialogView> view = run(dialog);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->timers, std::vector<std::uint32_t>{1});
    // 1000 ms hold three full periods of 330 ms, at 330, 660 and 990; the fourth would be due at
    // 1320.
    ASSERT_TRUE(machine().sleepForMs(1000));
    ASSERT_TRUE(desktop().waitUntilIdle());
    EXPECT_EQ(dialog.log(), (std::vector<std::string>{"init", "timer 1 at 330", "timer 1 at 660", "timer 1 at 990"}));

    ASSERT_TRUE(desktop().click(view->id, kStopTimer));
    ASSERT_TRUE(desktop().waitUntilIdle());
    // Counted after the click has been handled, because the Stop button logs a command of its own.
    const std::size_t stopped = dialog.log().size();
    // A timer still alive would fire six more times by 3000 ms, from 1320 to 2970.
    ASSERT_TRUE(machine().sleepForMs(2000));
    ASSERT_TRUE(desktop().waitUntilIdle());
    EXPECT_EQ(dialog.log().size(), stopped) << "a killed timer fires no more";
    EXPECT_TRUE(desktop().dialog(view->id)->timers.empty());
    desktop().pressEnter(view->id);
    finish();
}

TEST_P(DialogTest, EndDialogDuringInitialisationEndsWithoutShowing) {
    TestDialog dialog;
    dialog.endInInit = true;
    // Starts the program directly, since run() would wait for a dialog that is never shown.
    program_ = start("panel", [this, &dialog] { result_ = dialog.RunModal(kTestTemplate); });
    EXPECT_EQ(finish(), 9);
    EXPECT_TRUE(desktop().windows().empty());
    EXPECT_TRUE(desktop().waitForDialog("", 100) == std::nullopt);
}

TEST_P(DialogTest, EnterPressesTheFocusedPushButtonBeforeTheDefaultOne) {
    struct Case {
        const char* what;
        int focus;  // 0: none set
        const char* logged;
    };
    // Enter goes to the focused control when that is a push button, and otherwise to the default
    // button. The check box row shows that focus alone is not enough.
    for (const Case& c : {Case{"no focus: the default button", 0, "ok"},
                          Case{"a focused push button", kApply, "command 101 clicked"},
                          Case{"a focused check box is no push button", kMatch, "ok"}}) {
        struct Focused : TestDialog {
            int focus = 0;
            void OnInitDialog() override {
                // The base class fills the dialog first, and the focus is set as the last step of
                // initialisation, before the user can act.
                TestDialog::OnInitDialog();
                if (focus != 0) Window().SetFocus(focus);
            }
        } dialog;
        dialog.focus = c.focus;
        const std::optional<sim::DialogView> view = run(dialog);
        ASSERT_TRUE(view) << c.what;
        ASSERT_TRUE(desktop().pressEnter(view->id));
        ASSERT_TRUE(desktop().waitUntilIdle());
        EXPECT_EQ(dialog.last(), c.logged) << c.what;
        // When Enter pressed Apply, the dialog is still open, and finish() would wait in vain. A
        // click on button 1 ends it; in the other rows OnOK has done so already.
        if (dialog.last() != "ok") desktop().click(view->id, 1);
        finish();
    }
}

TEST_P(DialogTest, ADialogOfAKilledProgramGoesAway) {
    TestDialog dialog;
    dialog.timerMs = 330;
    const std::optional<sim::DialogView> view = run(dialog);
    ASSERT_TRUE(view);
    // The result is read below without a join, so terminate() must not return before RunModal has
    // given up and its failure value has been stored.
    ASSERT_TRUE(program_.process->terminate());
    EXPECT_EQ(result_.load(), ui::kDialogFailed);
    EXPECT_TRUE(desktop().dialogs().empty());
    EXPECT_TRUE(desktop().windows().empty());
    EXPECT_EQ(desktop().foregroundWindow(), 0u);
    // Long enough for three periods of the 330 ms timer, had it survived the process.
    ASSERT_TRUE(machine().sleepForMs(1000));
    EXPECT_EQ(dialog.log(), std::vector<std::string>{"init"}) << "its timer died with it";
}

TEST_P(DialogTest, TheCloseBoxComesWithTheSystemMenuAndReachesOnCancel) {
    for (const bool systemMenu : {false, true}) {
        struct WithMenu : TestDialog {
            bool systemMenu = false;
            void OnInitDialog() override {
                TestDialog::OnInitDialog();
                if (!systemMenu) return;
                Window().AddSystemMenu();
                Window().SetIcon(128, ui::IconSize::Large);
                Window().SetIcon(128, ui::IconSize::Small);
            }
        } dialog;
        dialog.systemMenu = systemMenu;
        // Both ways out pass through OnCancel, which ends the dialog when this is set. Without it,
        // finish() would wait for a dialog that stays open.
        dialog.cancelEnds = true;
        const std::optional<sim::DialogView> view = run(dialog);
        ASSERT_TRUE(view);
        EXPECT_EQ((view->style & ui::kStyleSystemMenu) != 0, systemMenu);
        EXPECT_EQ(view->largeIcon, systemMenu ? 128 : 0);
        EXPECT_EQ(view->smallIcon, systemMenu ? 128 : 0);
        // Without a system menu there is no close box to press and the call returns false, so
        // Escape has to close the dialog instead.
        EXPECT_EQ(desktop().pressCloseBox(view->id), systemMenu);
        if (!systemMenu) desktop().pressEscape(view->id);
        EXPECT_EQ(finish(), ui::IDCANCEL);
        EXPECT_EQ(dialog.last(), "cancel");
    }
}

// The parameter is the number of simulated processors, which the fixture passes on to the machine.
INSTANTIATE_TEST_SUITE_P(Processors, DialogTest, ::testing::Values(1u, 4u));

}  // namespace
}  // namespace quill
