// Message boxes block the program's thread until answered, keep the owner dialog's timers
// running and refuse input to it meanwhile; a preset answer returns at once.
#include <gtest/gtest.h>

#include <atomic>

#include "test_dialog.h"
#include "ui_fixture.h"

namespace quill {
namespace {

using namespace testing;

// Shows how a message box holds up the thread that opened it, and how a preset answer avoids the
// wait. One test opens a box from a dialog's button handler, checks the dialog behind it and then
// answers; the other calls ShowMessageBox from a program without a dialog. The desktop serves as
// the user in both, and its history keeps the answered boxes. Results cross from the program's
// thread to the test in atomics.
class MessageBoxTest : public ParallelUiTest {};

TEST_P(MessageBoxTest, ABoxBlocksTheDialogUntilAnsweredAndReturnsTheAnswer) {
    TestDialog dialog;
    dialog.timerMs = 100;
    std::atomic<std::intptr_t> result{0};
    const Program program = start("panel", [&] { result = dialog.RunModal(kTestTemplate); });
    const std::optional<sim::DialogView> view = desktop().waitForDialog("Test");
    ASSERT_TRUE(view);

    // The handler of this button stops inside ShowMessageBox and logs its line after the answer,
    // so the log does not grow by the click itself yet.
    ASSERT_TRUE(desktop().click(view->id, kAsk));
    const std::optional<sim::MessageBoxView> box = desktop().waitForMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "Apply configuration changes?");
    EXPECT_EQ(box->caption, " ");
    EXPECT_EQ(box->icon, ui::MessageIcon::Question);
    EXPECT_EQ(box->buttons, ui::MessageButtons::YesNo);
    EXPECT_EQ(box->process, "panel");
    EXPECT_EQ(box->ownerDialog, view->id);

    EXPECT_FALSE(desktop().click(view->id, kApply)) << "the owner takes no input behind its box";
    EXPECT_FALSE(desktop().answer(box->id, ui::MessageAnswer::Ok)) << "a Yes/No box has no OK button";
    const std::size_t before = dialog.log().size();
    // No virtual time has passed so far, so the 100 ms timer fires at 100 and 200 within these 250
    // ms, while the handler is still blocked.
    ASSERT_TRUE(machine().sleepForMs(250));
    ASSERT_TRUE(desktop().waitUntilIdle());
    EXPECT_EQ(dialog.log().size(), before + 2) << "two timer periods passed behind the box";
    // Finding the text at position 0 means that the last line starts with it; the time after it is
    // left open.
    EXPECT_EQ(dialog.last().rfind("timer 1", 0), 0u);

    ASSERT_TRUE(desktop().answer(box->id, ui::MessageAnswer::Yes));
    ASSERT_TRUE(desktop().waitUntilIdle());
    EXPECT_EQ(dialog.last(), "command 108 clicked yes");
    EXPECT_TRUE(desktop().openMessageBoxes().empty());
    EXPECT_EQ(desktop().messageBoxHistory().at(0).answer, ui::MessageAnswer::Yes);
    EXPECT_TRUE(desktop().click(view->id, kApply)) << "input reaches the dialog again";

    desktop().pressEnter(view->id);
    ASSERT_TRUE(join(program));
    EXPECT_EQ(result.load(), 7);
}

TEST_P(MessageBoxTest, APresetAnswerReturnsAtOnce) {
    struct Case {
        ui::MessageButtons buttons;
        ui::MessageAnswer preset, expected;
    };
    // The last row presets an answer the box has no button for: Yes on a box with just OK comes
    // back as Ok.
    for (const Case& c : {Case{ui::MessageButtons::YesNo, ui::MessageAnswer::No, ui::MessageAnswer::No},
                          Case{ui::MessageButtons::YesNo, ui::MessageAnswer::Yes, ui::MessageAnswer::Yes},
                          Case{ui::MessageButtons::Ok, ui::MessageAnswer::Yes, ui::MessageAnswer::Ok}}) {
        desktop().setDefaultAnswer(c.preset);
        // Starts as Failed, which no row expects, so a box that never stored its answer cannot
        // pass.
        std::atomic<ui::MessageAnswer> answer{ui::MessageAnswer::Failed};
        const Program program = start("panel", [&] {
            answer = ui::ShowMessageBox("No device", " ", ui::MessageIcon::Warning, c.buttons);
        });
        ASSERT_TRUE(join(program));
        EXPECT_EQ(answer.load(), c.expected);
        EXPECT_EQ(desktop().messageBoxHistory().back().ownerDialog, 0u) << "no dialog runs on that thread";
    }
    EXPECT_EQ(nowMs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Processors, MessageBoxTest, ::testing::Values(1u, 4u));

}  // namespace
}  // namespace quill
