/*
 * Plays the user on the panel's dialog by clicking, moving and answering through the simulated
 * desktop. open() must succeed first, because it sets the dialog id that the other calls address.
 * After each desktop action the driver waits until the desktop is idle and copies the dialog into
 * last_, which serves both the row lookup and the caller's report. Message boxes can stand in the
 * way of the dialog, so they are answered before the driver goes on.
 */
#include "tools/quillsim/panel_driver.h"

#include <optional>
#include <vector>

#include "panel/settings_dialog.h"

namespace quill::tools {
namespace {

// The settings dialog's control ids, which the actions address.
using namespace panel::settings_ids;
constexpr int kWheelNotch = 120;

}  // namespace

// A dialog that does not show in time leaves the id and the last view as they were, and false
// tells the caller not to perform anything.
bool PanelDriver::open() {
    std::optional<sim::DialogView> view = desktop_.waitForDialog("", kWaitForPanelMs);
    if (!view) return false;
    dialog_ = view->id;
    last_ = *view;
    return true;
}

bool PanelDriver::perform(const PanelAction& a, std::string* why) {
    // Yes, no and wait do not address the dialog, so they work even after it has ended. They also
    // leave notices alone: only the other actions click OK boxes away first.
    const bool onDialog =
        a.kind != PanelActionKind::Yes && a.kind != PanelActionKind::No && a.kind != PanelActionKind::Wait;
    if (onDialog && !running()) {
        *why = "the dialog has ended";
        return false;
    }
    // A notice with only OK is what a user clicks away before going on.
    if (onDialog) answerOkBoxes();
    bool done = false;
    switch (a.kind) {
        case PanelActionKind::Level:
            done = desktop_.moveTrackbar(dialog_, kSlider, static_cast<int>(a.value));
            break;
        case PanelActionKind::Apply:
            done = desktop_.click(dialog_, kApply);
            break;
        case PanelActionKind::Revert:
            done = desktop_.click(dialog_, kRevert);
            break;
        case PanelActionKind::Default:
            done = desktop_.click(dialog_, kDefault);
            break;
        case PanelActionKind::Match:
            done = desktop_.click(dialog_, kMatchAsioRate);
            break;
        case PanelActionKind::Readme:
            done = desktop_.click(dialog_, kReadme);
            break;
        case PanelActionKind::Close:
            done = desktop_.click(dialog_, kClose);
            break;
        case PanelActionKind::Escape:
            done = desktop_.pressEscape(dialog_);
            break;
        case PanelActionKind::Wheel:
            done = desktop_.mouseWheel(dialog_, kSlider, kWheelNotch);
            break;
        case PanelActionKind::Rate:
        case PanelActionKind::Device: {
            const int list = a.kind == PanelActionKind::Rate ? kRateList : kDeviceList;
            // The value is matched against the data a row carries, not its position: rate=48000
            // picks the row whose data is 48000. The lookup reads last_, which answerOkBoxes() has
            // just refreshed.
            const int row = RowWithData(list, a.value);
            if (row < 0) {
                *why = "no row of the list carries " + std::to_string(a.value);
                return false;
            }
            done = desktop_.selectRow(dialog_, list, row);
            break;
        }
        case PanelActionKind::Wait:
            done = machine_.sleepForMs(static_cast<std::uint32_t>(a.value));
            break;
        case PanelActionKind::Yes:
        case PanelActionKind::No: {
            const std::vector<sim::MessageBoxView> open = desktop_.openMessageBoxes();
            if (open.empty()) {
                *why = "no message box is open";
                return false;
            }
            const sim::MessageBoxView& box = open.front();
            // A box with only OK gets OK for both yes and no. Only the first open box is answered,
            // so two open boxes need two actions.
            const ui::MessageAnswer answer =
                box.buttons == ui::MessageButtons::Ok ? ui::MessageAnswer::Ok
                : a.kind == PanelActionKind::Yes           ? ui::MessageAnswer::Yes
                                                      : ui::MessageAnswer::No;
            done = desktop_.answer(box.id, answer);
            break;
        }
    }
    // Keeps a reason that is already there, so callers should pass an empty string for each
    // action.
    if (!done && why->empty())
        *why = "refused by the dialog (missing, hidden, disabled, or behind a message box)";
    // Runs after a refused action too, so last_ is current either way. The early returns above
    // have changed nothing on the dialog and skip it.
    settle();
    return done;
}

// Each round clears the open boxes, clicks Close if none is left and lets the panel react. If
// Close brings up a question, round one ends with it open, round two answers No and clicks Close
// again if the dialog still runs. Four rounds bound the loop should the dialog refuse to go.
bool PanelDriver::close() {
    for (int round = 0; round < 4 && running(); ++round) {
        answerOpenBoxes(ui::MessageAnswer::No);
        if (desktop_.openMessageBoxes().empty()) desktop_.click(dialog_, kClose);
        settle();
    }
    // Catches a box that the last round brought up. When the dialog had already ended, the loop is
    // skipped and only this and the wait remain.
    answerOpenBoxes(ui::MessageAnswer::No);
    return desktop_.waitForEnd(dialog_, kWaitForPanelMs);
}

// Once the dialog is gone there is no new view and last_ keeps the one before, so a report can
// still show a dialog that an action closed.
void PanelDriver::settle() {
    desktop_.waitUntilIdle();
    if (std::optional<sim::DialogView> view = desktop_.dialog(dialog_)) last_ = *view;
}

// Questions stay open on purpose, so that a following yes or no action can answer them.
void PanelDriver::answerOkBoxes() {
    for (const sim::MessageBoxView& box : desktop_.openMessageBoxes())
        if (box.buttons == ui::MessageButtons::Ok)
            desktop_.answer(box.id, ui::MessageAnswer::Ok);
    settle();
}

void PanelDriver::answerOpenBoxes(ui::MessageAnswer toQuestions) {
    for (const sim::MessageBoxView& box : desktop_.openMessageBoxes())
        desktop_.answer(box.id, box.buttons == ui::MessageButtons::Ok ? ui::MessageAnswer::Ok
                                                                      : toQuestions);
    settle();
}

// Gives -1 both when the last view has no such control and when no row carries the data. If
// several rows carry it, the first one wins.
int PanelDriver::RowWithData(int list, long data) const {
    const sim::ControlView* c = last_.control(list);
    if (c == nullptr) return -1;
    for (std::size_t i = 0; i < c->rows.size(); ++i)
        if (c->rows[i].data == data) return static_cast<int>(i);
    return -1;
}

}  // namespace quill::tools
