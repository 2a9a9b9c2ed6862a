// A small dialog that logs what reaches its handlers, for the toolkit's tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/message_box.h"
#include "platform/user/time.h"

namespace quill::testing {

// Provides a dialog whose handlers turn what reaches them into lines of text that a test can
// compare. The ids name the controls of the template, which a test passes to RunModal;
// OnInitDialog then fills them. Later messages end up in the log as one line each, written on the
// dialog's thread and read from the test's thread under a lock. The test sets the public options
// before it runs the dialog, since they are read without that lock.
enum TestControl : int {
    kLabel = 100,
    kApply = 101,
    kMatch = 102,
    kRates = 103,
    kSlider = 104,
    kHidden = 105,
    kDisabled = 106,
    kStopTimer = 107,
    kAsk = 108,
};

// The last two flags of an entry are hidden and disabled, as the entries for kHidden and kDisabled
// show. Ids 1 and 2 belong to OK and Cancel, which reach OnOK and OnCancel instead of OnCommand.
// The frame has no id of its own and uses -1.
inline constexpr ui::ControlTemplate kTestControls[] = {
    {-1, ui::ControlKind::EtchedFrame, "", {6, 6, 188, 90}, false, false},
    {kLabel, ui::ControlKind::Label, "design", {12, 10, 100, 8}, false, false},
    {kApply, ui::ControlKind::PushButton, "Apply", {12, 22, 50, 14}, false, false},
    {kMatch, ui::ControlKind::CheckBox, "Match", {70, 22, 80, 10}, false, false},
    {kRates, ui::ControlKind::DropDownList, "", {12, 40, 60, 30}, false, false},
    {kSlider, ui::ControlKind::Trackbar, "Slider1", {49, 60, 130, 18}, false, false},
    {kHidden, ui::ControlKind::PushButton, "Hidden", {12, 80, 20, 14}, true, false},
    {kDisabled, ui::ControlKind::PushButton, "Disabled", {40, 80, 20, 14}, false, true},
    {kStopTimer, ui::ControlKind::PushButton, "Stop", {70, 80, 20, 14}, false, false},
    {kAsk, ui::ControlKind::PushButton, "Ask", {100, 80, 20, 14}, false, false},
    {2, ui::ControlKind::PushButton, "Cancel", {100, 100, 40, 14}, false, false},
    {1, ui::ControlKind::DefaultPushButton, "OK", {150, 100, 40, 14}, false, false},
};

// OnInitDialog replaces this caption, so a window titled "Test Settings" has been through
// initialisation.
inline constexpr ui::DialogTemplate kTestTemplate{
    .id = 187, .width = 200, .height = 120, .caption = "design caption", .controls = kTestControls};

class TestDialog : public ui::Dialog {
public:
    // What the test chooses.
    std::uint32_t timerMs = 0;       // 0: no timer
    // When set, PreTranslateMessage keeps wheel messages from the controls.
    bool swallowWheel = false;
    bool endInInit = false;
    // When not set, OnCancel logs but leaves the dialog open, so that a test can send Escape and
    // go on.
    bool cancelEnds = false;

    // Returns a copy made under the lock, so the caller can compare it while the dialog's thread
    // goes on adding lines.
    std::vector<std::string> log() const {
        std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }
    // Gives an empty string when nothing has been logged yet, as back() must not be called on an
    // empty vector.
    std::string last() const {
        std::lock_guard<std::mutex> hold(lock_);
        return log_.empty() ? "" : log_.back();
    }

protected:
    void OnInitDialog() override {
        // Leaves before anything is filled in or logged, so a run ended here has no "init" line.
        if (endInInit) {
            EndDialog(9);
            return;
        }
        ui::DialogWindow& w = Window();
        w.SetCaption("Test Settings");
        w.SetText(kLabel, "initialised");
        for (int rate : {44100, 48000, 96000}) {
            const int row = w.AddString(kRates, std::to_string(rate) + " Hz");
            w.SetItemData(kRates, row, rate);
        }
        // Selects by the item's data, not by its position: 48000 is found in row 1.
        w.SetCurrentSelection(kRates, w.FindItemData(kRates, 48000));
        w.SetRange(kSlider, 0, 9);
        w.SetPosition(kSlider, 5);
        for (int tick = 0; tick <= 9; ++tick) w.SetTick(kSlider, tick);
        if (timerMs != 0) w.SetTimer(1, timerMs);
        // Logged last, so the line stands for a completed initialisation.
        add("init");
    }
    // Builds the whole line first and adds it at the end. Selecting the third rate, for example,
    // gives "command 103 selection 96000".
    void OnCommand(int id, ui::Notification n) override {
        // Indexed by the value of the notification, so the names must stay in the order of
        // ui::Notification.
        static constexpr const char* kNames[] = {"clicked", "selection", "opened", "closed"};
        std::string line = "command " + std::to_string(id) + " " + kNames[static_cast<int>(n)];
        if (n == ui::Notification::SelectionChanged) {
            const int row = Window().CurrentSelection(id);
            // A row without data shows up as -1 in the log.
            line += " " + std::to_string(Window().ItemData(id, row).value_or(-1));
        }
        if (id == kMatch) line += Window().IsChecked(kMatch) ? " checked" : " clear";
        if (id == kStopTimer) Window().KillTimer(1);
        if (id == kAsk) {
            // Blocks this handler until the box is answered. The log's lock is not held here, so
            // OnTimer can add its lines in the meantime, and they come before this one.
            const ui::MessageAnswer answer = ui::ShowMessageBox("Apply configuration changes?", " ",
                                                                ui::MessageIcon::Question, ui::MessageButtons::YesNo);
            line += answer == ui::MessageAnswer::Yes ? " yes" : answer == ui::MessageAnswer::No ? " no" : " failed";
        }
        add(line);
    }
    void OnHScroll(int id) override { add("hscroll " + std::to_string(id) + " " + std::to_string(Window().Position(id))); }
    void OnTimer(std::uint32_t id) override {
        add("timer " + std::to_string(id) + " at " + std::to_string(user::timeGetTime()));
    }
    void OnOK() override {
        add("ok");
        EndDialog(7);
    }
    void OnCancel() override {
        add("cancel");
        if (cancelEnds) EndDialog(ui::IDCANCEL);
    }
    // Returning true ends the message's way here, before the control sees it; false lets it go on
    // as usual.
    bool PreTranslateMessage(const ui::Message& m) override {
        if (!swallowWheel || m.kind != ui::Message::Kind::MouseWheel) return false;
        add("swallowed wheel " + std::to_string(m.controlId));
        return true;
    }

private:
    // The mutex is not recursive, so this must not be called with the lock already held.
    void add(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        log_.push_back(std::move(line));
    }
    mutable std::mutex lock_;
    std::vector<std::string> log_;
};

}  // namespace quill::testing
