// Modal dialogs. A program derives from Dialog, overrides the handlers it needs and runs it
// with RunModal on its own thread; everything the dialog does happens on that thread. While
// the dialog runs, Window() reaches its controls by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/dialog_template.h"

namespace quill::ui {

// Results of a dialog (passed to EndDialog) and answers of message boxes.
inline constexpr std::intptr_t IDOK = 1;
inline constexpr std::intptr_t IDCANCEL = 2;
// What RunModal returns when the dialog could not be shown or its thread was stopped.
inline constexpr std::intptr_t kDialogFailed = -1;

// What a control tells its dialog through OnCommand.
enum class Notification : std::uint8_t {
    Clicked,           // a button or check box (a check box has already changed its state)
    SelectionChanged,  // a drop-down list's selection
    DropDownOpened,
    DropDownClosed,
};

// Input as the dialog's thread receives it, before it reaches the controls.
struct Message {
    enum class Kind : std::uint8_t { MouseWheel, KeyDown } kind = Kind::MouseWheel;
    int controlId = -1;   // the control under the mouse or with the focus; -1: the dialog
    int wheelDelta = 0;   // MouseWheel: +120 a notch away from the user, -120 towards
    std::uint32_t key = 0;  // KeyDown: kKeyEnter or kKeyEscape
};
inline constexpr std::uint32_t kKeyEnter = 0x0D;
inline constexpr std::uint32_t kKeyEscape = 0x1B;

enum class IconSize : std::uint8_t { Large, Small };

// The running dialog's window and controls. Calls name a control by id and return false
// (or an empty answer) when the dialog has no such control or it is of another kind.
class DialogWindow {
public:
    virtual ~DialogWindow() = default;

    virtual void SetCaption(std::string_view text) = 0;
    virtual std::string Caption() const = 0;
    // Adds a close box to the caption.
    virtual void AddSystemMenu() = 0;
    virtual void SetIcon(int iconResource, IconSize size) = 0;

    virtual bool HasControl(int id) const = 0;
    virtual bool SetText(int id, std::string_view text) = 0;
    virtual std::string Text(int id) const = 0;
    virtual bool Enable(int id, bool enabled) = 0;
    virtual bool IsEnabled(int id) const = 0;
    virtual bool Show(int id, bool visible) = 0;
    virtual bool IsVisible(int id) const = 0;
    virtual bool SetFocus(int id) = 0;
    virtual std::optional<Rect> ControlRect(int id) const = 0;
    virtual bool MoveControl(int id, Rect rect) = 0;

    // Check boxes.
    virtual bool SetCheck(int id, bool checked) = 0;
    virtual bool IsChecked(int id) const = 0;

    // Drop-down lists. Rows keep the order they were added in; an index is -1 for none.
    virtual bool ResetList(int id) = 0;
    virtual int AddString(int id, std::string_view text) = 0;  // the new row's index, -1 on failure
    virtual int ItemCount(int id) const = 0;                   // -1 when id is not a list
    virtual bool SetItemData(int id, int index, std::intptr_t data) = 0;
    virtual std::optional<std::intptr_t> ItemData(int id, int index) const = 0;
    virtual int FindItemData(int id, std::intptr_t data) const = 0;  // the first such row, or -1
    virtual bool SetCurrentSelection(int id, int index) = 0;           // -1 clears it
    virtual int CurrentSelection(int id) const = 0;

    // Trackbars. Positions stay within the range.
    virtual bool SetRange(int id, int minimum, int maximum) = 0;
    virtual bool SetPosition(int id, int position) = 0;
    virtual int Position(int id) const = 0;
    virtual bool ClearTicks(int id) = 0;
    virtual bool SetTick(int id, int position) = 0;
    // Where the thumb's centre stands at that position: the x in dialog units, in the same
    // coordinates as ControlRect. Empty for a position outside the range.
    virtual std::optional<int> TickX(int id, int position) const = 0;

    // Timers deliver OnTimer(timerId) every periodMs while the dialog runs; setting a running
    // timer again restarts it with the new period. A timer message waits while one of the
    // same timer is still undelivered.
    virtual bool SetTimer(std::uint32_t timerId, std::uint32_t periodMs) = 0;
    virtual bool KillTimer(std::uint32_t timerId) = 0;

    // Ends the dialog once the current handler returns; RunModal returns result.
    virtual void EndDialog(std::intptr_t result) = 0;
};

struct DialogAccess;  // how the platform reaches a dialog's handlers

class Dialog {
public:
    Dialog() = default;
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Shows the dialog from the template and runs it on the calling thread until EndDialog;
    // returns EndDialog's result, or kDialogFailed.
    std::intptr_t RunModal(const DialogTemplate& dialogTemplate);
    bool IsRunning() const { return window_ != nullptr; }

protected:
    // Called once the controls exist, before the dialog is shown; EndDialog here ends it
    // without showing it.
    virtual void OnInitDialog() {}
    // Buttons other than IDOK and IDCANCEL, check boxes and drop-down lists.
    virtual void OnCommand(int /*id*/, Notification /*notification*/) {}
    // A trackbar's position changed by the user.
    virtual void OnHScroll(int /*id*/) {}
    virtual void OnTimer(std::uint32_t /*timerId*/) {}
    // The IDOK button, or Enter when it reaches no other button.
    virtual void OnOK() { EndDialog(IDOK); }
    // The IDCANCEL button, the Escape key and the close box.
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // Sees mouse-wheel and key messages first; true swallows the message.
    virtual bool PreTranslateMessage(const Message& /*message*/) { return false; }

    // Valid from OnInitDialog until RunModal returns.
    DialogWindow& Window() const { return *window_; }
    void EndDialog(std::intptr_t result) { window_->EndDialog(result); }

private:
    friend struct DialogAccess;
    DialogWindow* window_ = nullptr;
};

}  // namespace quill::ui
