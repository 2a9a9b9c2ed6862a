// A running dialog's window in the simulated desktop: the controls a program reaches by id.
#pragma once

#include "platform/sim/ui/desktop_state.h"
#include "platform/ui/dialog.h"

namespace quill::sim {

// Gives a program access to the controls and timers of one simulated dialog. It keeps no copy of
// anything: each call goes straight to the shared dialog state, so what a program sets is what a
// test reads next. Failure is reported through the return value, never by an exception of its own.
class SimDialogWindow final : public ui::DialogWindow {
public:
    // Takes no lock and registers nothing; it only binds the two references.
    SimDialogWindow(DesktopState& desktop, DialogState& dialog) : s_(desktop), d_(dialog) {}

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

    // From here to TickX the calls are bound to one kind of control, and a control of another kind
    // is treated as missing.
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

    // Timers are told apart by id within this dialog; setting a running id again replaces its
    // period.
    bool SetTimer(std::uint32_t timerId, std::uint32_t periodMs) override;
    bool KillTimer(std::uint32_t timerId) override;
    void EndDialog(std::intptr_t result) override;

private:
    // The control of that kind (any kind when null), under the held lock.
    ControlView* find(int id, const ui::ControlKind* kind) const;

    // Neither object is owned, and both must outlive this window. The desktop's lock guards the
    // dialog's state too.
    DesktopState& s_;
    DialogState& d_;
};

// Where a trackbar's thumb centre stands at a position, in dialog units.
int TrackbarX(const ControlView& trackbar, int position);

}  // namespace quill::sim
