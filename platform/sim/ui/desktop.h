// The simulated machine's desktop: the windows, dialogs and message boxes of user-mode
// programs, seen and driven by tests and quillsim. Nothing is drawn. A program's dialog runs on
// its own thread and waits for input in a platform wait, so virtual time passes while it is
// idle; every action of the desktop is queued and delivered on the dialog's thread.
//
// One desktop exists at a time, for the current machine; create it after the machine and
// destroy it before the machine, once the programs' threads have ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/message_box.h"
#include "platform/ui/strings.h"
#include "platform/user/ui_shell.h"

namespace quill::sim {

class Machine;
struct DesktopState;

struct ListRowView {
    std::string text;
    std::intptr_t data = 0;
};

struct ControlView {
    int id = -1;
    ui::ControlKind kind = ui::ControlKind::Label;
    std::string text;
    ui::Rect rect;
    bool enabled = true;
    bool visible = true;
    bool checked = false;            // check boxes
    std::vector<ListRowView> rows;   // drop-down lists
    int selection = -1;
    bool droppedDown = false;
    int minimum = 0, maximum = 100, position = 0;  // trackbars
    std::vector<int> ticks;
};

struct DialogView {
    std::uint64_t id = 0;  // the desktop's number of the dialog, never reused
    int templateId = 0;
    std::string process;
    std::string caption;
    std::uint32_t style = 0;
    user::WindowHandle window = 0;
    int largeIcon = 0, smallIcon = 0;  // icon resources set, 0 for none
    int focus = -1;
    std::vector<std::uint32_t> timers;  // running timer ids
    std::vector<ControlView> controls;  // in template order

    const ControlView* control(int controlId) const;
};

struct MessageBoxView {
    std::uint64_t id = 0;
    std::string process;
    std::string text;
    std::string caption;
    ui::MessageIcon icon = ui::MessageIcon::None;
    ui::MessageButtons buttons = ui::MessageButtons::Ok;
    std::uint64_t ownerDialog = 0;  // 0: none
    std::optional<ui::MessageAnswer> answer;  // once answered
};

struct WindowView {
    user::WindowHandle handle = 0;
    std::string process;
    std::string text;
    bool visible = true;
    std::uint64_t dialog = 0;  // the dialog it shows, 0 for another program's window
};

// What programs asked of windows, in order.
struct WindowRequest {
    enum class Kind { Show, BringToTop, SetForeground } kind;
    user::WindowHandle window = 0;
    std::string process;
};

struct ShellOpenRecord {
    std::string process;
    std::string path;
    std::uint32_t result = 0;  // above 31: opened; 2: no such file or folder
};

class Desktop {
public:
    explicit Desktop(Machine& machine);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    static Desktop* TryCurrent();
    Machine& machine() { return machine_; }
    // For the simulated UI's own sources.
    DesktopState& state() { return *state_; }

    // Reading. Dialogs are listed once their initialisation has run, until they end.
    std::vector<DialogView> dialogs() const;
    std::optional<DialogView> dialog(std::uint64_t id) const;
    std::vector<MessageBoxView> openMessageBoxes() const;
    // Every box shown so far, with the answers given.
    std::vector<MessageBoxView> messageBoxHistory() const;

    // Waiting, as a platform wait of the calling participant (virtual time passes meanwhile).
    // Idle: every running dialog waits for input with nothing queued. False if the machine
    // ended the wait.
    bool waitUntilIdle();
    // The first dialog whose caption begins with the text, once it is shown and idle.
    std::optional<DialogView> waitForDialog(std::string_view captionPrefix, std::uint32_t timeoutMs = 10'000);
    std::optional<MessageBoxView> waitForMessageBox(std::uint32_t timeoutMs = 10'000);
    // Waits until the dialog has ended.
    bool waitForEnd(std::uint64_t dialog, std::uint32_t timeoutMs = 10'000);

    // Acting. Each is refused (false) when the dialog is not running, a message box of its
    // blocks it, or the control is missing, hidden, disabled or of another kind.
    bool click(std::uint64_t dialog, int controlId);
    bool selectRow(std::uint64_t dialog, int controlId, int row);
    bool openDropDown(std::uint64_t dialog, int controlId);
    bool closeDropDown(std::uint64_t dialog, int controlId);
    bool moveTrackbar(std::uint64_t dialog, int controlId, int position);
    bool pressEscape(std::uint64_t dialog);
    bool pressEnter(std::uint64_t dialog);
    // The close box in the caption, which only a dialog with a system menu has.
    bool pressCloseBox(std::uint64_t dialog);
    // Passes PreTranslateMessage; unless swallowed, a notch moves a trackbar or a list's
    // selection one step (away from the user: towards the minimum, the previous row).
    bool mouseWheel(std::uint64_t dialog, int controlId, int delta);
    bool answer(std::uint64_t messageBox, ui::MessageAnswer answer);
    // Message boxes shown from now on are answered at once with this (none: they wait).
    void setDefaultAnswer(std::optional<ui::MessageAnswer> answer);

    // The user's interface language (English (United States) at first).
    void setLanguage(ui::LanguageId language);
    ui::LanguageId language() const;

    // Windows: programs' dialogs and windows of other programs that the test adds.
    user::WindowHandle addWindow(std::string process, std::string text);
    void removeWindow(user::WindowHandle window);
    std::vector<WindowView> windows() const;  // topmost first
    user::WindowHandle foregroundWindow() const;
    std::vector<WindowRequest> windowRequests() const;

    // Files that exist for FileExists, and the shell's open calls.
    void addFile(std::string path);
    void addDirectory(std::string path);
    void removePath(std::string_view path);
    std::vector<ShellOpenRecord> shellOpens() const;
    // What ShellOpen answers from now on for a path that exists (above 31: opened).
    void setShellOpenResult(std::uint32_t result);

private:
    Machine& machine_;
    DesktopState* state_;
};

}  // namespace quill::sim
