// Modal dialogs in the simulated desktop: RunModal builds the controls from the template,
// runs the program's initialisation, shows the dialog and then waits for input in a platform
// wait on the program's own thread, delivering each queued input to the handlers.
#include <algorithm>

#include "platform/sim/machine.h"
#include "platform/sim/ui/desktop_state.h"
#include "platform/sim/ui/dialog_window.h"
#include "platform/ui/dialog_access.h"

namespace quill::sim {

namespace {

using ui::DialogAccess;
using Kind = ui::ControlKind;

// The innermost dialog running on this thread. RunModal saves the outer value and puts it back, so
// nested dialogs unwind like a stack.
thread_local DialogState* tlsDialog = nullptr;

bool IsPushButton(Kind kind) { return kind == Kind::PushButton || kind == Kind::DefaultPushButton; }

// A button's click as the dialog's command routing sees it.
void Clicked(ui::Dialog& dialog, int id) {
    if (id == ui::IDOK) {
        DialogAccess::Ok(dialog);
    } else if (id == ui::IDCANCEL) {
        DialogAccess::Cancel(dialog);
    } else {
        DialogAccess::Command(dialog, id, ui::Notification::Clicked);
    }
}

// Accepts null, so the result of a lookup by id can be passed in unchecked.
bool Usable(const ControlView* c) { return c != nullptr && c->enabled && c->visible; }

// The button that Enter presses: the focused push button, else the default one; IDOK when
// the dialog has none; 0 when that button cannot be pressed.
int EnterTarget(const DialogState& d) {
    // A focused control that is not a push button falls through to the default button.
    if (const ControlView* focused = d.control(d.view.focus); Usable(focused) && IsPushButton(focused->kind))
        return focused->id;
    // The first default button settles it: if it is disabled or hidden, Enter presses nothing and
    // IDOK is not tried instead.
    for (const ControlView& c : d.view.controls)
        if (c.kind == Kind::DefaultPushButton) return Usable(&c) ? c.id : 0;
    // A missing IDOK control still counts as pressable, so Enter reaches Ok; one that exists but
    // is disabled or hidden gives 0.
    const ControlView* ok = d.control(static_cast<int>(ui::IDOK));
    return ok == nullptr || Usable(ok) ? static_cast<int>(ui::IDOK) : 0;
}

// Fills in the state without the lock, since nothing else can reach it yet, and takes the lock to
// number and publish it. s.dialogs owns the object; the returned reference stays valid until Close
// erases the entry.
DialogState& Open(DesktopState& s, const ui::DialogTemplate& t, ui::Dialog* dialog) {
    auto d = std::make_unique<DialogState>();
    d->dialog = dialog;
    d->process = &s.machine.currentProcess();
    // A satisfied wait resets this event, and several inputs may share one signal, so RunLoop goes
    // by the queue and does not count wakeups.
    d->input.Initialize(kernel::Event::Type::Synchronization, false);
    d->view.templateId = t.id;
    d->view.process = d->process->name();
    d->view.caption = t.caption != nullptr ? t.caption : "";
    d->view.style = t.style;
    for (const ui::ControlTemplate& c : t.controls) {
        ControlView view;
        view.id = c.id;
        view.kind = c.kind;
        view.text = c.text != nullptr ? c.text : "";
        view.rect = c.rect;
        view.visible = !c.hidden;
        view.enabled = !c.disabled;
        d->view.controls.push_back(std::move(view));
    }
    std::lock_guard<std::mutex> hold(s.lock);
    d->view.id = s.nextDialog++;
    // Taken before the move, which leaves d empty; the object itself stays where it is on the
    // heap.
    DialogState& opened = *d;
    s.dialogs.emplace(opened.view.id, std::move(d));
    return opened;
}

// Shows the dialog as the topmost, foreground window.
void ShowDialog(DesktopState& s, DialogState& d) {
    std::lock_guard<std::mutex> hold(s.lock);
    d.shown = true;
    // The handle is drawn here and not in Open, so a dialog that ends during Init uses none up. If
    // nextWindow is 0x100, this dialog gets 0x100 and the next one 0x110.
    d.view.window = s.nextWindow;
    s.nextWindow += 0x10;
    s.windows.insert(s.windows.begin(), WindowView{d.view.window, d.view.process, d.view.caption, true, d.view.id});
    s.foreground = d.view.window;
    s.notifyLocked();
}

// Removes the dialog from the desktop, whether or not it was shown, and hands back its result. The
// state is destroyed here, so the caller's reference is dead afterwards.
std::intptr_t Close(DesktopState& s, DialogState& d) {
    std::lock_guard<std::mutex> hold(s.lock);
    s.cancelTimersLocked(d);
    // Copied now because erasing the entry below destroys d.
    const std::intptr_t result = d.result;
    std::erase_if(s.windows, [&](const WindowView& w) { return w.handle == d.view.window && d.view.window != 0; });
    if (s.foreground == d.view.window) s.foreground = 0;
    s.dialogs.erase(d.view.id);
    s.notifyLocked();
    return result;
}

// Alternates between delivering one input and waiting. Delivery happens with the lock released,
// since DeliverInput takes the same non-recursive mutex. The ended flag is checked before the
// queue, so inputs still queued when a handler ends the dialog are dropped.
void RunLoop(DesktopState& s, DialogState& d) {
    Scheduler& scheduler = s.machine.scheduler();
    for (;;) {
        std::optional<QueuedInput> next;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (d.ended) return;
            if (!d.queue.empty()) {
                next = d.queue.front();
                d.queue.pop_front();
            } else {
                // Set in the same locked step that found the queue empty, so whoever the
                // notification wakes does not take a dialog with input left for an idle one.
                d.waiting = true;
                s.notifyLocked();
            }
        }
        if (next) {
            DeliverInput(s, d, *next);
            continue;
        }
        kernel::DispatcherObject* input = &d.input;
        const kernel::NtStatus status = scheduler.wait(1, &input, -1, false);
        std::lock_guard<std::mutex> hold(s.lock);
        d.waiting = false;
        if (status != kernel::STATUS_WAIT_0) {
            // The thread is being stopped or the machine ended.
            d.ended = true;
            // Replaces a result set earlier, so RunModal reports failure after an interrupted
            // wait.
            d.result = ui::kDialogFailed;
            return;
        }
    }
}

}  // namespace

DialogState* ThreadDialog() { return tlsDialog; }
void SetThreadDialog(DialogState* dialog) { tlsDialog = dialog; }

// Updates the control first and calls the handler afterwards, so the handler finds the new state.
// The lock is not held across calls into the program: a handler may open a nested dialog, and
// RunModal takes the lock too.
void DeliverInput(DesktopState& s, DialogState& d, const QueuedInput& input) {
    ui::Dialog& dialog = *d.dialog;
    using K = QueuedInput::Kind;
    // What to call, decided under the lock from the controls as they are now.
    enum class Call { None, Click, Command, HScroll, Timer, Ok, Cancel, PreTranslate } call = Call::None;
    ui::Notification notification = ui::Notification::Clicked;
    int target = input.controlId;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (d.ended) return;
        ControlView* c = d.control(input.controlId);
        switch (input.kind) {
            case K::Timer: {
                // A tick queued before its timer was removed finds no entry here and is dropped.
                auto it = d.timers.find(static_cast<std::uint32_t>(input.value));
                if (it == d.timers.end()) return;
                it->second.pending = false;
                call = Call::Timer;
                break;
            }
            case K::Click:
                if (!Usable(c)) return;
                if (c->kind == Kind::CheckBox) c->checked = !c->checked;
                call = Call::Click;
                break;
            case K::Select:
                // The cast keeps the comparison signed. With 3 rows, 2 is accepted and 3 is
                // dropped; -1 passes too and is stored as a negative selection, which the wheel
                // code below treats as no row selected.
                if (!Usable(c) || input.value >= static_cast<int>(c->rows.size())) return;
                c->selection = input.value;
                call = Call::Command;
                notification = ui::Notification::SelectionChanged;
                break;
            case K::OpenDropDown:
            case K::CloseDropDown:
                if (c == nullptr) return;
                c->droppedDown = input.kind == K::OpenDropDown;
                call = Call::Command;
                notification = c->droppedDown ? ui::Notification::DropDownOpened : ui::Notification::DropDownClosed;
                break;
            case K::Trackbar:
                if (!Usable(c)) return;
                // With a range of 0 to 100, a value of 120 is stored as 100. The handler is called
                // even if the position stays the same, unlike for the wheel.
                c->position = std::clamp(input.value, c->minimum, c->maximum);
                call = Call::HScroll;
                break;
            case K::Close:
                call = Call::Cancel;
                break;
            case K::Key:
            case K::Wheel:
                call = Call::PreTranslate;
                break;
        }
    }
    switch (call) {
        case Call::Timer: DialogAccess::Timer(dialog, static_cast<std::uint32_t>(input.value)); return;
        case Call::Click: Clicked(dialog, target); return;
        case Call::Command: DialogAccess::Command(dialog, target, notification); return;
        case Call::HScroll: DialogAccess::HScroll(dialog, target); return;
        case Call::Cancel: DialogAccess::Cancel(dialog); return;
        default: break;
    }
    // Keys and the wheel: the program sees them first.
    ui::Message message;
    message.controlId = input.controlId;
    if (input.kind == K::Key) {
        message.kind = ui::Message::Kind::KeyDown;
        message.key = static_cast<std::uint32_t>(input.value);
    } else {
        message.kind = ui::Message::Kind::MouseWheel;
        message.wheelDelta = input.value;
    }
    // True means the program consumed the message, so the default handling of Escape, Enter and
    // the wheel is skipped.
    if (DialogAccess::PreTranslate(dialog, message)) return;
    if (input.kind == K::Key) {
        if (message.key == ui::kKeyEscape) {
            DialogAccess::Cancel(dialog);
            return;
        }
        int button;
        {
            // The button is chosen only now because PreTranslate may have moved the focus,
            // disabled a button or ended the dialog.
            std::lock_guard<std::mutex> hold(s.lock);
            if (d.ended) return;
            button = EnterTarget(d);
        }
        if (button != 0) Clicked(dialog, button);
        return;
    }
    // A notch away from the user moves towards the minimum (or the previous row).
    const int step = input.value > 0 ? -1 : 1;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Looked up afresh, since the lock was released while the program saw the message.
        ControlView* c = d.control(input.controlId);
        if (d.ended || !Usable(c)) return;
        if (c->kind == Kind::Trackbar) {
            // At the end of the range nothing moves and no handler runs: with a maximum of 10,
            // position 10 plus 1 is clamped back to 10.
            const int moved = std::clamp(c->position + step, c->minimum, c->maximum);
            if (moved == c->position) return;
            c->position = moved;
            call = Call::HScroll;
        } else if (c->kind == Kind::DropDownList && !c->rows.empty()) {
            const int last = static_cast<int>(c->rows.size()) - 1;
            // With nothing selected, a notch in either direction picks the first row; otherwise
            // the selection stops at the first and last rows without wrapping.
            const int moved = c->selection < 0 ? 0 : std::clamp(c->selection + step, 0, last);
            if (moved == c->selection) return;
            c->selection = moved;
            call = Call::Command;
            notification = ui::Notification::SelectionChanged;
        } else {
            return;
        }
    }
    if (call == Call::HScroll)
        DialogAccess::HScroll(dialog, target);
    else
        DialogAccess::Command(dialog, target, notification);
}

}  // namespace quill::sim

namespace quill::ui {

std::intptr_t Dialog::RunModal(const DialogTemplate& dialogTemplate) {
    sim::Desktop* desktop = sim::Desktop::TryCurrent();
    // An attached window means this dialog object is already running; a second run is refused
    // before any state is created.
    if (desktop == nullptr || window_ != nullptr) return kDialogFailed;
    sim::DesktopState& s = desktop->state();
    sim::DialogState& d = sim::Open(s, dialogTemplate, this);
    sim::SimDialogWindow window(s, d);
    // Attached before Init so that the program's initialisation can reach the controls Open built.
    DialogAccess::Attach(*this, &window);
    sim::DialogState* outer = sim::ThreadDialog();
    sim::SetThreadDialog(&d);
    DialogAccess::Init(*this);
    bool ended;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Init may already have ended the dialog. It is then never shown, and Close returns the
        // result that was set.
        ended = d.ended;
    }
    if (!ended) {
        sim::ShowDialog(s, d);
        sim::RunLoop(s, d);
    }
    // The thread's pointer and the dialog's window are reset before Close destroys the state they
    // lead to. Detaching also lets the same object run again.
    sim::SetThreadDialog(outer);
    DialogAccess::Attach(*this, nullptr);
    return sim::Close(s, d);
}

}  // namespace quill::ui
