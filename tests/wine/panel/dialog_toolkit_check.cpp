// Runs the panel's settings template (187) on the Win32 dialog toolkit and drives every kind of
// control through the toolkit's interface, as the settings dialog does; input (a button click,
// the wheel, keys) is posted to the real controls so that it passes the dialog manager.
//   dialog_toolkit_check OUT     writes one line per check ("ok ..." or "FAILED ...") into OUT
// Exit code 0 when every check held.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "panel/dialog_templates.h"
#include "panel/settings_dialog.h"
#include "panel/ui_template.h"
#include "platform/ui/dialog.h"
#include "platform/ui/message_box.h"
#include "platform/win32/ui/windows_api.h"

namespace {

using quill::ui::Notification;
using namespace quill::panel::settings_ids;

// One settings template is run twice as a modal dialog: once to exercise the controls, once to end
// during initialisation. OnInitDialog tests what can be answered at once and starts timers; from
// then on OnTimer is a small state machine in which one tick posts input and the next judges what
// the other handlers noted in member flags. Posted input is handled after the current handler
// returns, so cause and verdict stand in different steps. The last step asks in a message box and
// posts Escape, which ends the dialog through OnCancel. Verdicts gather in a list that main writes
// out after both runs.
constexpr int kTickLabel = kFirstTickLabel;
constexpr int kHiddenCheckBox = 1004;
// It differs from the -5 given when time runs out, so the result of RunModal tells which way the
// dialog ended.
constexpr std::intptr_t kEndedByEscape = 42;
// This is the UTF-16 form of the caption that OnInitDialog sets in UTF-8. The dialog's window is
// searched for by this text, so the two have to change together.
const wchar_t* const kCaption = L"Toolkit check \u00e4\u65e5";

std::vector<std::string> results;
int failures = 0;

void Expect(bool held, const std::string& what) {
    results.push_back((held ? "ok " : "FAILED ") + what);
    if (!held) ++failures;
}

std::string Values(std::initializer_list<int> values) {
    std::string text;
    for (int v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
    return text;
}

// Carries the window to skip into the enumeration callback and the match back out, through its one
// parameter.
struct DialogSearch {
    HWND except = nullptr;
    HWND found = nullptr;
};

// #32770 is the system's class for dialogs, message boxes included. A longer class name is cut to
// 15 characters and cannot match by accident. Returning false once a window is found stops the
// enumeration at the first match.
BOOL CALLBACK FindOtherDialog(HWND window, LPARAM search) {
    auto* s = reinterpret_cast<DialogSearch*>(search);
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (window != s->except && std::wstring(className) == L"#32770" && IsWindowVisible(window)) s->found = window;
    return s->found == nullptr;
}

// A visible dialog of this thread other than the given one (a message box).
HWND OtherDialogOfThread(HWND except) {
    DialogSearch search{except, nullptr};
    // The enumeration ends before the call returns, so a pointer to a local is enough.
    EnumThreadWindows(GetCurrentThreadId(), FindOtherDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Four timers drive the run: 1 waits until the dialog is up, 2 takes the test steps, 3 is the
// limit of 15 seconds, and 4 answers the message box.
class ToolkitDialog : public quill::ui::Dialog {
protected:
    void OnInitDialog() override {
        quill::ui::DialogWindow& w = Window();
        w.SetCaption("Toolkit check \xc3\xa4\xe6\x97\xa5");
        Expect(w.Caption() == "Toolkit check \xc3\xa4\xe6\x97\xa5", "the caption reads back in UTF-8");
        Expect(w.HasControl(kSlider) && !w.HasControl(-1) && !w.HasControl(9999), "controls are found by id");

        Expect(w.SetText(kAsioLine, "512 samples \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac") &&
                   w.Text(kAsioLine) == "512 samples \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac",
               "a label's text reads back");
        Expect(!w.IsVisible(kHiddenCheckBox) && w.IsVisible(kApply), "the template's hidden controls are hidden");
        Expect(w.Show(kClockStatus, true) && w.IsVisible(kClockStatus), "a control can be shown");
        Expect(w.Enable(kApply, false) && !w.IsEnabled(kApply), "a control can be disabled");

        // Drop-down lists keep rows in order, with item data.
        w.ResetList(kRateList);
        // The entries of a braced list are evaluated left to right, which fixes the order in which
        // the rows are added.
        const int rows[] = {w.AddString(kRateList, " 44100 Hz"), w.AddString(kRateList, " 48000 Hz"),
                            w.AddString(kRateList, " 96000 Hz")};
        Expect(rows[0] == 0 && rows[1] == 1 && rows[2] == 2 && w.ItemCount(kRateList) == 3, "rows are added in order");
        w.SetItemData(kRateList, 0, 44100);
        w.SetItemData(kRateList, 1, 48000);
        w.SetItemData(kRateList, 2, -1);  // the value the control itself uses for errors
        // Row 3 is past the end, and its answer has to differ from the -1 stored in row 2.
        Expect(w.ItemData(kRateList, 1) == 48000 && w.ItemData(kRateList, 2) == -1 && !w.ItemData(kRateList, 3),
               "item data reads back, also -1; no row 3");
        Expect(w.FindItemData(kRateList, 48000) == 1 && w.FindItemData(kRateList, 88200) == -1, "rows are found by data");
        Expect(w.SetCurrentSelection(kRateList, 1) && w.CurrentSelection(kRateList) == 1 &&
                   w.Text(kRateList) == " 48000 Hz",
               "the selected row is the list's text");
        Expect(w.SetCurrentSelection(kRateList, -1) && w.CurrentSelection(kRateList) == -1 && w.Text(kRateList).empty(),
               "-1 clears the selection");
        Expect(!w.SetCurrentSelection(kRateList, 3), "a row past the end cannot be selected");
        Expect(w.AddString(kAsioLine, "x") == -1 && w.ItemCount(kAsioLine) == -1 && !w.SetCheck(kApply, true),
               "list and check box calls on other kinds fail");

        // The trackbar keeps its position within the range.
        Expect(w.SetRange(kSlider, 0, 9) && !w.SetRange(kSlider, 5, 2), "a range is set; an inverted one is refused");
        w.SetPosition(kSlider, 12);
        const int high = w.Position(kSlider);
        w.SetPosition(kSlider, -3);
        Expect(high == 9 && w.Position(kSlider) == 0, "positions are clamped to the range");
        w.SetPosition(kSlider, 5);
        w.ClearTicks(kSlider);
        for (int p = 0; p <= 9; ++p) w.SetTick(kSlider, p);
        const std::optional<quill::ui::Rect> slider = w.ControlRect(kSlider);
        const std::optional<int> x0 = w.TickX(kSlider, 0), x5 = w.TickX(kSlider, 5), x9 = w.TickX(kSlider, 9);
        // The optional values are tested ahead of the comparisons, so none is read while empty.
        Expect(slider && x0 && x5 && x9 && slider->x < *x0 && *x0 < *x5 && *x5 < *x9 &&
                   *x9 < slider->x + slider->width,
               "the thumb's x rises with the position, inside the trackbar");
        // Position 5 should lie five ninths of the way along: with ends at 20 and 110 that is 20 +
        // 90 * 5 / 9 = 70. Two pixels either way allow for rounding.
        Expect(x0 && x5 && x9 && std::abs(*x0 + (*x9 - *x0) * 5 / 9 - *x5) <= 2,
               "positions stand evenly apart: " + Values({x0.value_or(-1), x5.value_or(-1), x9.value_or(-1)}));
        // Position 10 is outside the range and has no x. The 5 set before the measurements has to
        // be there still, although x was asked for at other positions.
        Expect(!w.TickX(kSlider, 10) && w.Position(kSlider) == 5, "TickX leaves the position alone");

        const quill::ui::Rect moved{40, 83, 8, 8};
        Expect(w.MoveControl(kTickLabel, moved) && w.ControlRect(kTickLabel) == moved, "a moved control reports its place");
        Expect(w.SetCheck(kMatchAsioRate, true) && w.IsChecked(kMatchAsioRate), "a check box is checked");

        // Neither timer fires in here; their ticks arrive once the dialog's message loop runs.
        Expect(w.SetTimer(1, 20) && w.SetTimer(3, 15000), "timers start");
    }

    void OnTimer(std::uint32_t timerId) override {
        quill::ui::DialogWindow& w = Window();
        if (timerId == 3) {
            Expect(false, "the dialog ended in time");
            // Any result other than the Escape one also fails the check in main.
            EndDialog(-5);
            return;
        }
        if (timerId == 4) {
            // Delivered by the message box's own loop while the box waits.
            HWND box = OtherDialogOfThread(dialog_);
            if (box == nullptr) return;  // not shown yet
            // The timer is stopped once the box has been found; until then each early return
            // leaves it running for another try 50 ms later.
            w.KillTimer(4);
            wchar_t caption[64] = {};
            GetWindowTextW(box, caption, 64);
            // What is seen here is stored and judged in AskInBox after the box has closed. The
            // owner's state has to be sampled now, since the dialog is enabled again by then.
            boxShown_ = std::wstring(caption) == L"Toolkit box" && GetWindow(box, GW_OWNER) == dialog_;
            ownerDisabled_ = IsWindowEnabled(dialog_) == FALSE;
            // The box takes this message as a press of its Yes button and closes.
            PostMessageW(box, WM_COMMAND, IDYES, 0);
            return;
        }
        if (timerId == 1) {
            if (++ticks_ < 3) return;
            Expect(w.KillTimer(1) && !w.KillTimer(1), "a timer is killed once");
            // The checks need the real window in order to post to its controls, so it is looked up
            // by class and caption.
            dialog_ = FindWindowW(L"#32770", kCaption);
            // The button was disabled during initialisation, and a disabled button does not react
            // to a click.
            w.Enable(kApply, true);
            // The click waits in the queue until this handler returns. Windows delivers posted
            // messages ahead of timer ticks, so it has been handled when timer 2 first fires.
            PostMessageW(GetDlgItem(dialog_, kApply), BM_CLICK, 0, 0);
            w.SetTimer(2, 50);
            return;
        }
        HWND slider = GetDlgItem(dialog_, kSlider);
        HWND rateList = GetDlgItem(dialog_, kRateList);
        // Timer 2 alone gets this far; each of its ticks takes one step.
        switch (step_++) {
            case 0:
                Expect(applyClicked_, "a click reaches OnCommand");
                // Sent rather than posted: both notifications have arrived when the calls return,
                // so they can be checked in the same step.
                SendMessageW(rateList, CB_SHOWDROPDOWN, TRUE, 0);
                SendMessageW(rateList, CB_SHOWDROPDOWN, FALSE, 0);
                Expect(droppedDown_ && closedUp_, "a list's drop-down notifies opening and closing");
                // The wheel over a list: swallowed first, then let through.
                w.SetCurrentSelection(kRateList, 1);
                // The high word holds the turn, -120 stored as 0xFF88, one notch towards the user.
                // Let through, it would move the selection from row 1 to row 2.
                PostMessageW(rateList, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
                return;
            case 1:
                Expect(wheelControl_ == kRateList && wheelDelta_ == -WHEEL_DELTA, "the wheel reaches PreTranslateMessage");
                // Selecting a row from code sends no selection notification, so the flag is still
                // clear unless the wheel got through.
                Expect(w.CurrentSelection(kRateList) == 1 && !selectionChanged_, "a swallowed wheel changes nothing");
                swallowWheel_ = false;
                PostMessageW(rateList, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
                return;
            case 2:
                Expect(w.CurrentSelection(kRateList) == 2 && selectionChanged_,
                       "a wheel let through moves the list's selection, which notifies SelectionChanged");
                // The arrow keys belong to the trackbar, which moves and tells its dialog.
                positionBefore_ = w.Position(kSlider);
                // The trackbar still stands at 5 from the initialisation, which leaves room for
                // one step to the right.
                PostMessageW(slider, WM_KEYDOWN, VK_RIGHT, 0);
                return;
            case 3:
                Expect(w.Position(kSlider) == positionBefore_ + 1 && scrolls_ > 0,
                       "the trackbar moved by a key notifies OnHScroll: " +
                           Values({positionBefore_, w.Position(kSlider), scrolls_}));
                // This call returns after the box has been answered, so Escape is posted with no
                // box left to catch it.
                AskInBox();
                // The key goes to the trackbar, not to the dialog, so it takes the dialog manager
                // to turn it into a cancel.
                PostMessageW(slider, WM_KEYDOWN, VK_ESCAPE, 0);
                return;
            default: return;
        }
    }

    // A Yes/No box owned by the dialog, answered from a timer of the dialog.
    void AskInBox() {
        quill::ui::DialogWindow& w = Window();
        // The box runs its own message loop, in which timer 2 would go on ticking. Its steps are
        // used up by now.
        w.KillTimer(2);
        // The timer has to be running before the box opens, because the next call blocks until
        // somebody answers.
        w.SetTimer(4, 50);
        const quill::ui::MessageAnswer answer = quill::ui::ShowMessageBox(
            "Apply?", "Toolkit box", quill::ui::MessageIcon::Question, quill::ui::MessageButtons::YesNo);
        Expect(boxShown_ && ownerDisabled_, "a message box is owned by the dialog, which takes no input meanwhile");
        Expect(answer == quill::ui::MessageAnswer::Yes, "the box answers the button pressed; the dialog's timers ran");
        Expect(IsWindowEnabled(dialog_) != FALSE, "the dialog takes input again after the box");
    }

    // The flags are raised here and not lowered again, so a check that expects one to be clear has
    // to come before the input that raises it.
    void OnCommand(int id, Notification notification) override {
        if (id == kApply && notification == Notification::Clicked) applyClicked_ = true;
        if (id == kRateList && notification == Notification::DropDownOpened) droppedDown_ = true;
        if (id == kRateList && notification == Notification::DropDownClosed) closedUp_ = true;
        if (id == kRateList && notification == Notification::SelectionChanged) selectionChanged_ = true;
    }

    void OnHScroll(int id) override {
        if (id == kSlider) ++scrolls_;
    }

    // Returning true holds a message back from its control. Keys are let through, and each one
    // overwrites the flag, so it tells whether the latest key was Escape: the arrow key clears it,
    // the last key sets it.
    bool PreTranslateMessage(const quill::ui::Message& message) override {
        if (message.kind == quill::ui::Message::Kind::KeyDown) escapeSeen_ = message.key == quill::ui::kKeyEscape;
        if (message.kind != quill::ui::Message::Kind::MouseWheel) return false;
        wheelControl_ = message.controlId;
        wheelDelta_ = message.wheelDelta;
        return swallowWheel_;
    }

    void OnCancel() override {
        Expect(escapeSeen_, "Escape passes PreTranslateMessage, then reaches OnCancel");
        EndDialog(kEndedByEscape);
    }

    void OnOK() override { Expect(false, "Escape does not press OK"); }

private:
    // Null until the third tick of timer 1; the steps that post to controls start after that.
    HWND dialog_ = nullptr;
    int ticks_ = 0;
    int step_ = 0;
    int scrolls_ = 0;
    int positionBefore_ = 0;
    int wheelControl_ = 0;
    int wheelDelta_ = 0;
    // Starts true so that the first wheel turn is held back; the second step clears it and repeats
    // the same turn.
    bool swallowWheel_ = true;
    bool boxShown_ = false;
    bool ownerDisabled_ = false;
    bool selectionChanged_ = false;
    bool applyClicked_ = false;
    bool droppedDown_ = false;
    bool closedUp_ = false;
    bool escapeSeen_ = false;
};

// Ends itself while it initialises: never shown.
class EndsAtOnce : public quill::ui::Dialog {
protected:
    void OnInitDialog() override { EndDialog(7); }
};

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 keeps a wrong call apart from the 1 that failed checks give.
    if (argc != 2) {
        std::fprintf(stderr, "usage: dialog_toolkit_check OUT\n");
        return 2;
    }
    // Both dialogs use this template, so it has to outlive the two RunModal calls.
    const quill::panel::UiTemplate settings(quill::panel::SettingsDialogTemplate());
    ToolkitDialog dialog;
    const std::intptr_t result = dialog.RunModal(settings.Get());
    Expect(result == kEndedByEscape && !dialog.IsRunning(), "RunModal returns what EndDialog was given");
    EndsAtOnce quick;
    Expect(quick.RunModal(settings.Get()) == 7, "EndDialog during the initialisation ends the dialog");

    // Binary mode keeps the line ends as single newline characters on Windows.
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    for (const std::string& line : results) std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
    return failures == 0 ? 0 : 1;
}
