// Programs started and message boxes shown by user-mode programs are recorded; the system
// directory is the machine's.
#include <cstring>

#include "platform/user/shell.h"
#include "user_mode_fixture.h"

namespace quill {
namespace {

using namespace user;
using testing::UserModeTest;

using UserShellTest = UserModeTest;

// Has the simulated program start other programs and show message boxes, then reads the machine's
// records of them; a second test asks for the system directory with a buffer one byte short and
// with one that just fits.
TEST_F(UserShellTest, LaunchesAndMessageBoxesAreRecorded) {
    EXPECT_GT(WinExec("Quillpanel.exe DrvConfig 0", SW_SHOW), 31u);
    // WinExec reports success with a value above 31. The error is set after the first launch, so
    // the first record keeps kStarted and only the second shows the failure.
    machine().shell().setLaunchResult(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(WinExec("Quillrun.dat Quillpanel.exe DrvConfig 0", SW_SHOW), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(MessageBoxA("Quillrun.dat Quillpanel.exe DrvConfig 0", nullptr, MB_OK), IDOK);
    // A blank caption is kept as given; only a null one is replaced by the default.
    EXPECT_EQ(MessageBoxA("text", " ", MB_OK), IDOK);

    const auto launches = machine().shell().launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].process, "host");
    EXPECT_EQ(launches[0].commandLine, "Quillpanel.exe DrvConfig 0");
    EXPECT_EQ(launches[0].show, SW_SHOW);
    EXPECT_EQ(launches[0].result, sim::UserShell::kStarted);
    EXPECT_EQ(launches[1].result, ERROR_FILE_NOT_FOUND);
    const auto boxes = machine().shell().messageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Quillrun.dat Quillpanel.exe DrvConfig 0");
    EXPECT_EQ(boxes[0].caption, "Error") << "the system's default caption";
    EXPECT_EQ(boxes[0].type, MB_OK);
    EXPECT_EQ(boxes[1].caption, " ");
}

TEST_F(UserShellTest, TheSystemDirectoryIsCopiedOnlyWhenItFits) {
    // The path has 19 characters, so needed is 20. A short buffer gets 20 as the answer, with the
    // terminator, while a successful copy returns 19, without it.
    const std::uint32_t needed = static_cast<std::uint32_t>(std::strlen("C:\\Windows\\system32")) + 1;
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetSystemDirectoryA(buffer, needed - 1), needed);
    EXPECT_EQ(buffer[0], 'x') << "nothing copied";
    EXPECT_EQ(GetSystemDirectoryA(buffer, needed), needed - 1);
    EXPECT_STREQ(buffer, "C:\\Windows\\system32");
}

}  // namespace
}  // namespace quill
