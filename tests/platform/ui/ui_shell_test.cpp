// Named mutexes across processes, top-level windows and foregrounding, file existence and the
// shell's open verb.
#include <gtest/gtest.h>

#include "platform/user/ui_shell.h"
#include "test_dialog.h"
#include "ui_fixture.h"

namespace quill {
namespace {

using namespace testing;
using namespace user;

using UiShellTest = UiTest;

// Acts out what a control panel program does to keep to one instance, and how it opens a document.
// Each test drives the user-mode calls from its own thread and uses a ProcessScope to choose the
// process they count for. The mutex test passes one name between two processes, the window test
// lets a second process find the first one's dialog by title, and the last test checks files and
// the shell. The desktop's records show which process asked for what.
constexpr const char* kMutexName = "org.example.quill.Quillpanel.exe";

TEST_F(UiShellTest, ANamedMutexKeepsASecondInstanceOutWhileAHandleLives) {
    sim::Process& first = machine().createProcess("panel 1", false);
    sim::Process& second = machine().createProcess("panel 2", false);
    Handle held;
    {
        // Calls made in this block act for the first process, so the handle belongs to its table
        // and must be closed under the same process again.
        sim::ProcessScope scope(first);
        EXPECT_EQ(OpenMutexA(kMutexName), 0u);
        EXPECT_EQ(LastError(), ERROR_FILE_NOT_FOUND);
        held = CreateMutexA(false, kMutexName);
        ASSERT_NE(held, 0u);
        // The failed open before it left ERROR_FILE_NOT_FOUND behind, so a successful create has
        // to reset the error. A caller relies on this to tell a new mutex from an existing one.
        EXPECT_EQ(LastError(), ERROR_SUCCESS);
        EXPECT_FALSE(ReleaseMutex(held)) << "created without owner";
        EXPECT_EQ(LastError(), ERROR_NOT_OWNER);
    }
    {
        sim::ProcessScope scope(second);
        const Handle opened = OpenMutexA(kMutexName);
        EXPECT_NE(opened, 0u) << "the first panel runs";
        EXPECT_TRUE(CloseHandle(opened));
        // Asks for ownership, but the mutex exists, so the call returns a handle to it and the
        // request is ignored. The last error is what tells the two outcomes apart.
        const Handle created = CreateMutexA(true, kMutexName);
        EXPECT_EQ(LastError(), ERROR_ALREADY_EXISTS);
        EXPECT_FALSE(ReleaseMutex(created)) << "opening an existing mutex takes no ownership";
        EXPECT_TRUE(CloseHandle(created));
    }
    {
        sim::ProcessScope scope(first);
        // The second process has closed both of its handles, so this is the last one and the name
        // goes with it.
        EXPECT_TRUE(CloseHandle(held));
    }
    {
        sim::ProcessScope scope(second);
        EXPECT_EQ(OpenMutexA(kMutexName), 0u) << "the last handle closed, the mutex is gone";
        // This handle stays open through the end of the block, which leaves it to terminate() to
        // drop it.
        const Handle owned = CreateMutexA(true, kMutexName);
        EXPECT_EQ(LastError(), ERROR_SUCCESS);
        EXPECT_TRUE(ReleaseMutex(owned));
        EXPECT_FALSE(ReleaseMutex(owned)) << "released once only";
    }
    // A process that ends drops its handles, and so its mutex.
    EXPECT_TRUE(second.terminate());
    sim::ProcessScope scope(first);
    EXPECT_EQ(OpenMutexA(kMutexName), 0u);
}

TEST_F(UiShellTest, ASecondProgramFindsTheFirstDialogByItsTitleAndBringsItToTheForeground) {
    TestDialog dialog;
    const Program panel = start("panel 1", [&] { dialog.RunModal(kTestTemplate); });
    const std::optional<sim::DialogView> view = desktop().waitForDialog("Test Settings");
    ASSERT_TRUE(view);
    // Another program's windows come up in front; one's title only resembles the panel's.
    desktop().addWindow("editor", "Test Setting notes");
    const WindowHandle other = desktop().addWindow("browser", "Readme");
    // New windows go on top of the window order but do not take the foreground from the dialog.
    ASSERT_EQ(desktop().foregroundWindow(), view->window);

    sim::Process& second = machine().createProcess("panel 2", false);
    {
        sim::ProcessScope scope(second);
        const std::string title = "Test Settings";
        // Listed from front to back, so the window added last comes first.
        const std::vector<WindowHandle> windows = TopLevelWindows();
        ASSERT_EQ(windows.size(), 3u);
        EXPECT_EQ(windows.front(), other);
        // The limit counts characters of text: with 3, "Readme" is cut to "Rea".
        EXPECT_EQ(WindowText(windows.front(), 3), "Rea");
        for (WindowHandle w : windows) {
            // Compares the first 13 characters. "Test Setting notes" has a space where the title
            // has its final "s", so the editor is passed over.
            if (WindowText(w, 515).compare(0, title.size(), title) != 0) continue;
            EXPECT_TRUE(ShowWindow(w, SW_RESTORE));
            EXPECT_TRUE(BringWindowToTop(w));
            EXPECT_TRUE(SetForegroundWindow(w));
            break;
        }
        EXPECT_FALSE(SetForegroundWindow(0x1));
    }
    EXPECT_EQ(desktop().foregroundWindow(), view->window);
    EXPECT_EQ(desktop().windows().front().handle, view->window);
    const std::vector<sim::WindowRequest> requests = desktop().windowRequests();
    // The three calls on the dialog's window are recorded in order; the refused one for the
    // unknown handle 0x1 leaves no entry.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].kind, sim::WindowRequest::Kind::SetForeground);
    EXPECT_EQ(requests[2].process, "panel 2");

    desktop().pressEnter(view->id);
    EXPECT_TRUE(join(panel));
}

TEST_F(UiShellTest, FilesExistAsTheDesktopSaysAndOpenGoesToTheShell) {
    desktop().addFile("C:\\Program Files\\Example\\Readme\\Readme_EN.htm");
    desktop().addDirectory("C:\\Program Files\\Example\\Readme");
    sim::Process& panel = machine().createProcess("panel", false);
    sim::ProcessScope scope(panel);
    struct Case {
        const char* path;
        bool exists;
    };
    // Paths match without regard to case, and a folder does not count as a file.
    for (const Case& c : {Case{"C:\\Program Files\\Example\\Readme\\Readme_EN.htm", true},
                          Case{"c:\\program files\\example\\readme\\README_EN.HTM", true},
                          Case{"C:\\Program Files\\Example\\Readme", false},  // a folder
                          Case{"C:\\Program Files\\Example\\Readme\\Readme_JP.htm", false},
                          Case{"", false}})
        EXPECT_EQ(FileExists(c.path), c.exists) << c.path;

    // As with the Windows shell call, a result above 31 means success and a smaller one is an
    // error code.
    EXPECT_GT(ShellOpen("C:\\Program Files\\Example\\Readme\\Readme_EN.htm"), 31u);
    EXPECT_EQ(ShellOpen("C:\\missing.htm"), ERROR_FILE_NOT_FOUND);
    const std::vector<sim::ShellOpenRecord> opens = desktop().shellOpens();
    // The failed open is recorded as well, so both calls appear.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].process, "panel");
    EXPECT_EQ(opens[0].path, "C:\\Program Files\\Example\\Readme\\Readme_EN.htm");
}

}  // namespace
}  // namespace quill
