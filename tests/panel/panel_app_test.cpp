// The panel's start: one instance at a time, the no-device dialog, the README and the
// language of its texts.
#include <gtest/gtest.h>

#include "panel/no_device_dialog.h"
#include "panel/settings_dialog.h"
#include "panel_fixture.h"

namespace quill {
namespace {

using testing::PanelTest;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class PanelAppTest : public PanelTest {};

// No device is plugged in before the start, which is what leads to this dialog instead of the
// settings.
TEST_F(PanelAppTest, WithoutADeviceTheNoDeviceDialogShows) {
    const Panel panel = startPanel();
    const std::optional<sim::DialogView> view = desktop().waitForDialog(kTitle);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->templateId, 136);
    // The template itself has systemMenu false, so this bit shows that the style was added on
    // opening.
    EXPECT_NE(view->style & ui::kStyleSystemMenu, 0u) << "this one has a close box";
    EXPECT_EQ(view->largeIcon, panel::kApplicationIcon);
    EXPECT_EQ(view->smallIcon, panel::kApplicationIcon);
    // Differs from the design text of control 1041 in the template, so this also proves that the
    // text was replaced at run time.
    EXPECT_EQ(view->control(1041)->text, "The device is not connected.\nPlease connect the device before you execute.");
    EXPECT_EQ(view->control(1)->text, "OK");
    EXPECT_FALSE(view->control(1035)->enabled) << "no README installed";
    ASSERT_TRUE(desktop().pressCloseBox(view->id));
    EXPECT_TRUE(ended(panel));
    EXPECT_TRUE(messages().empty());
}

TEST_F(PanelAppTest, ASecondPanelRaisesTheFirstAndShowsNothing) {
    plug(0);
    const sim::DialogView first = openSettings();
    // Added after the panel opened, so the panel is no longer the newest window and raising it has
    // a visible effect.
    const user::WindowHandle other = desktop().addWindow("notepad", "Notes");
    // Taken before the second start, so the loop below looks only at requests made from then on.
    const std::size_t requestsBefore = desktop().windowRequests().size();

    const Panel second = startPanel();
    ASSERT_TRUE(ended(second));
    EXPECT_EQ(desktop().dialogs().size(), 1u);
    EXPECT_EQ(desktop().foregroundWindow(), first.window);
    const std::vector<sim::WindowRequest> requests = desktop().windowRequests();
    // Fatal, because the lines below read the new requests and the last one.
    ASSERT_EQ(requests.size(), requestsBefore + 3) << "show, bring to top, make foreground";
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) EXPECT_EQ(requests[i].window, first.window);
    EXPECT_EQ(requests.back().kind, sim::WindowRequest::Kind::SetForeground);
    EXPECT_EQ(desktop().windows().front().handle, first.window);
    desktop().removeWindow(other);

    // Another program's window whose title begins with the panel's title, above the panel's
    // own: the second panel takes it for the first one's.
    const user::WindowHandle lookalike = desktop().addWindow("notepad", "QZ-7K Driver Settings - notes.txt");
    // Makes sure of the precondition: the lookalike is ahead of the panel's own window in the
    // window list.
    ASSERT_EQ(desktop().windows().front().handle, lookalike);
    ASSERT_TRUE(ended(startPanel()));
    EXPECT_EQ(desktop().foregroundWindow(), lookalike);
    EXPECT_EQ(desktop().dialogs().size(), 1u);
    desktop().removeWindow(lookalike);

    // Once the first has closed, a new panel shows its dialog again.
    ASSERT_NO_FATAL_FAILURE(closePanel(first.id));
    // Would find no dialog if the closed panel still counted as running.
    const sim::DialogView again = openSettings();
    ASSERT_NO_FATAL_FAILURE(closePanel(again.id));
}

// With no device plugged in, ids 1035 and 1 below are the README and OK buttons of the no-device
// dialog.
TEST_F(PanelAppTest, TheReadmeAndTitleFollowTheUsersLanguage) {
    setSharedText(u"", u"C:\\Program Files\\Example");
    struct Case {
        ui::LanguageId language;
        const char* title;
        const char* readme;
    };
    const Case cases[] = {
        {0x409, "QZ-7K Driver Settings", "C:\\Program Files\\Example\\Readme\\Readme_EN.htm"},
        {0x411, "QZ-7K Driver の設定", "C:\\Program Files\\Example\\Readme\\Readme_JP.htm"},
        {0x407, "QZ-7K Treibereinstellungen", "C:\\Program Files\\Example\\Readme\\Readme_DE.htm"},
        {0x419, "QZ-7K Driver Settings", "C:\\Program Files\\Example\\Readme\\Readme_EN.htm"},  // no table
    };
    for (const Case& c : cases) {
        desktop().setLanguage(c.language);
        // The file must be there for the button to work: without a README it is disabled.
        desktop().addFile(c.readme);
        const Panel panel = startPanel();
        const std::optional<sim::DialogView> view = desktop().waitForDialog(c.title);
        ASSERT_TRUE(view) << std::hex << c.language;
        EXPECT_EQ(view->caption, c.title);
        ASSERT_TRUE(desktop().click(view->id, 1035));
        // Lets the panel finish handling the click before the list of opened files is read.
        ASSERT_TRUE(desktop().waitUntilIdle());
        ASSERT_FALSE(desktop().shellOpens().empty());
        // The list grows from case to case, so only its last entry belongs to this one.
        EXPECT_EQ(desktop().shellOpens().back().path, c.readme);
        EXPECT_EQ(desktop().shellOpens().back().process, "Quillpanel.exe");
        // The panel has to end before the next case, or the next start would only raise this one
        // and show nothing.
        ASSERT_TRUE(desktop().click(view->id, 1));
        EXPECT_TRUE(ended(panel));
        // Leaves each case with just its own README on the disk.
        desktop().removePath(c.readme);
    }
}

TEST_F(PanelAppTest, TheSettingsDialogSpeaksJapaneseAndOpensItsReadme) {
    plug(0);
    setSharedText(u"", u"C:\\Program Files\\Example");
    setSharedText(u"version", u"Ver.1.0.0");
    setSharedText(u"copyright", u"(C) Example");
    desktop().addFile("C:\\Program Files\\Example\\Readme\\Readme_JP.htm");
    desktop().setLanguage(0x411);
    startPanel();
    const std::optional<sim::DialogView> view = desktop().waitForDialog("QZ-7K Driver の設定");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->control(panel::settings_ids::kDefault)->text, "初期設定");
    // The words before the version come from the Japanese texts, while "Ver.1.0.0" is the shared
    // text unchanged.
    EXPECT_EQ(view->control(panel::settings_ids::kVersionLine)->text, "QZ-7K ドライバー Ver.1.0.0");
    EXPECT_EQ(view->control(panel::settings_ids::kCopyrightLine)->text, "(C) Example");
    ASSERT_TRUE(view->control(panel::settings_ids::kReadme)->enabled);
    ASSERT_TRUE(desktop().click(view->id, panel::settings_ids::kReadme));
    ASSERT_TRUE(desktop().waitUntilIdle());
    ASSERT_EQ(desktop().shellOpens().size(), 1u);
    EXPECT_EQ(desktop().shellOpens()[0].path, "C:\\Program Files\\Example\\Readme\\Readme_JP.htm");

    // A README removed while the panel runs is not opened.
    desktop().removePath("C:\\Program Files\\Example\\Readme\\Readme_JP.htm");
    ASSERT_TRUE(desktop().click(view->id, panel::settings_ids::kReadme));
    ASSERT_TRUE(desktop().waitUntilIdle());
    // The click was accepted, yet the count stays at 1: the file's presence is checked again on
    // the click, not just when the dialog opens.
    EXPECT_EQ(desktop().shellOpens().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(closePanel(view->id));
}

TEST_F(PanelAppTest, SharedTextsReadAsTheRegistryKeepsThem) {
    plug(0);
    // Any script in the installation folder, the version and the copyright.
    setSharedText(u"", u"C:\\Programme\\\u00dcberall \u65e5\u672c");
    setSharedText(u"version", u"Ver.2.0 \u03b2");
    setSharedText(u"copyright", u"\u00a9 2026 Quill \u2014 \u65e5\u672c");
    const std::string readme = "C:\\Programme\\\u00dcberall \u65e5\u672c\\Readme\\Readme_EN.htm";
    desktop().addFile(readme);
    const sim::DialogView view = openSettings();
    EXPECT_EQ(view.control(panel::settings_ids::kVersionLine)->text, "QZ-7K Driver Ver.2.0 \u03b2");
    EXPECT_EQ(view.control(panel::settings_ids::kCopyrightLine)->text, "\u00a9 2026 Quill \u2014 \u65e5\u672c");
    // The file exists only under the full path, so an enabled button shows that no character of
    // the folder was lost in conversion.
    ASSERT_TRUE(view.control(panel::settings_ids::kReadme)->enabled);
    ASSERT_TRUE(desktop().click(view.id, panel::settings_ids::kReadme));
    ASSERT_TRUE(desktop().waitUntilIdle());
    ASSERT_EQ(desktop().shellOpens().size(), 1u);
    EXPECT_EQ(desktop().shellOpens()[0].path, readme);
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
}

TEST_F(PanelAppTest, TheSharedTextsLimitCountsTheBytesTheRegistryKeeps) {
    plug(0);
    // Two bytes a character with the terminator: 178 characters stay below 360 bytes, 179 do not.
    setSharedText(u"version", std::u16string(178, u'9').c_str());
    // (179 + 1) * 2 = 360 bytes reaches the limit and is refused, while the version above takes
    // (178 + 1) * 2 = 358 and is kept whole.
    setSharedText(u"copyright", std::u16string(179, u'c').c_str());
    const sim::DialogView view = openSettings();
    EXPECT_EQ(view.control(panel::settings_ids::kVersionLine)->text, "QZ-7K Driver " + std::string(178, '9'));
    EXPECT_EQ(view.control(panel::settings_ids::kCopyrightLine)->text,
              "Copyright (C) 2026 Quill developers. All rights reserved.");
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
}

TEST_F(PanelAppTest, SharedTextsThatAreTooLongCountAsMissing) {
    plug(0);
    const std::u16string longFolder = u"C:\\" + std::u16string(400, u'x');
    setSharedText(u"", longFolder.c_str());
    // The README does exist at the long path, so the disabled button below comes from the refused
    // folder and not from a missing file.
    desktop().addFile("C:\\" + std::string(400, 'x') + "\\Readme\\Readme_EN.htm");
    setSharedText(u"version", std::u16string(400, u'9').c_str());
    setSharedText(u"copyright", std::u16string(400, u'c').c_str());
    const sim::DialogView view = openSettings();
    EXPECT_EQ(view.control(panel::settings_ids::kVersionLine)->text, "");
    EXPECT_EQ(view.control(panel::settings_ids::kCopyrightLine)->text,
              "Copyright (C) 2026 Quill developers. All rights reserved.");
    EXPECT_FALSE(view.control(panel::settings_ids::kReadme)->enabled);
    ASSERT_NO_FATAL_FAILURE(closePanel(view.id));
}

}  // namespace
}  // namespace quill
