// A running dialog's window over real Win32 controls: the controls a program reaches by id.
// Sizes and places are kept in dialog units, as the template gives them; the window's font
// turns them into pixels.
#pragma once

#include <map>
#include <set>

#include "platform/ui/dialog.h"
#include "platform/win32/ui/windows_api.h"

namespace quill::win32 {

class Win32DialogWindow final : public ui::DialogWindow {
public:
    explicit Win32DialogWindow(const ui::DialogTemplate& dialogTemplate) : template_(dialogTemplate) {}

    // Binds the window once the dialog manager has created it and its controls.
    void Attach(HWND dialog);
    // The window is being destroyed: every call fails from here on.
    void Detach();
    HWND Handle() const { return dialog_; }
    bool Ended() const { return ended_; }
    // Whether a timer message still belongs to a running timer (a killed timer's message that
    // was already taken from the queue is dropped).
    bool TimerRunning(std::uint32_t timerId) const { return timers_.contains(timerId); }
    // The id of the control that holds this window (the control itself or a part of it);
    // -1 for the dialog or a window outside it.
    int ControlIdOf(HWND window) const;
    bool IsKind(int id, ui::ControlKind kind) const;

    void SetCaption(std::string_view text) override;
    std::string Caption() const override;
    void AddSystemMenu() override;
    void SetIcon(int iconResource, ui::IconSize size) override;

    bool HasControl(int id) const override;
    bool SetText(int id, std::string_view text) override;
    std::string Text(int id) const override;
    bool Enable(int id, bool enabled) override;
    bool IsEnabled(int id) const override;
    bool Show(int id, bool visible) override;
    bool IsVisible(int id) const override;
    bool SetFocus(int id) override;
    std::optional<ui::Rect> ControlRect(int id) const override;
    bool MoveControl(int id, ui::Rect rect) override;

    bool SetCheck(int id, bool checked) override;
    bool IsChecked(int id) const override;

    bool ResetList(int id) override;
    int AddString(int id, std::string_view text) override;
    int ItemCount(int id) const override;
    bool SetItemData(int id, int index, std::intptr_t data) override;
    std::optional<std::intptr_t> ItemData(int id, int index) const override;
    int FindItemData(int id, std::intptr_t data) const override;
    bool SetCurrentSelection(int id, int index) override;
    int CurrentSelection(int id) const override;

    bool SetRange(int id, int minimum, int maximum) override;
    bool SetPosition(int id, int position) override;
    int Position(int id) const override;
    bool ClearTicks(int id) override;
    bool SetTick(int id, int position) override;
    std::optional<int> TickX(int id, int position) const override;

    bool SetTimer(std::uint32_t timerId, std::uint32_t periodMs) override;
    bool KillTimer(std::uint32_t timerId) override;
    void EndDialog(std::intptr_t result) override;

private:
    struct Control {
        HWND window = nullptr;
        ui::ControlKind kind = ui::ControlKind::Label;
        ui::Rect rect;  // dialog units
    };

    // The control of that kind (any kind when null), or null.
    const Control* find(int id, const ui::ControlKind* kind) const;
    Control* find(int id, const ui::ControlKind* kind);
    // Pixels per 4 horizontal dialog units, from the dialog's font.
    int horizontalBase() const;

    const ui::DialogTemplate& template_;
    HWND dialog_ = nullptr;
    bool ended_ = false;
    std::map<int, Control> controls_;
    std::set<std::uint32_t> timers_;
};

// The calling thread's innermost running dialog, or null: the owner of message boxes and of
// dialogs opened from its handlers.
HWND ThreadDialogWindow();

}  // namespace quill::win32
