// The desktop as tests and quillsim see it: listing dialogs and message boxes, waiting for
// them, and queuing the user's actions for the dialogs' threads.
#include "platform/sim/ui/desktop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/time.h"
#include "platform/sim/machine.h"
#include "platform/sim/ui/desktop_state.h"

namespace quill::sim {

namespace {

// The one desktop of the process: the constructor claims this pointer, the destructor clears it,
// and TryCurrent() gives null in between.
std::atomic<Desktop*> gDesktop{nullptr};

bool Actionable(const ControlView* control) { return control != nullptr && control->enabled && control->visible; }

bool IsButton(ui::ControlKind kind) {
    return kind == ui::ControlKind::PushButton || kind == ui::ControlKind::DefaultPushButton ||
           kind == ui::ControlKind::CheckBox;
}

}  // namespace

// The result points into this view's own controls, so the view must outlive it; keep the copy that
// Desktop::dialog() returns before asking it for a control.
const ControlView* DialogView::control(int controlId) const {
    for (const ControlView& c : controls)
        if (c.id == controlId) return &c;
    return nullptr;
}

ControlView* DialogState::control(int id) {
    if (id == -1) return nullptr;  // several controls share -1; none of them is addressable
    for (ControlView& c : view.controls)
        if (c.id == id) return &c;
    return nullptr;
}

// The cast only reuses the lookup above, which changes nothing; the result is const again.
const ControlView* DialogState::control(int id) const { return const_cast<DialogState*>(this)->control(id); }

// A notification event stays set until it is reset, so a change signalled before a thread begins
// to wait is still there for it. WaitForDesktop does the reset.
DesktopState::DesktopState(Machine& m) : machine(m) { changed.Initialize(kernel::Event::Type::Notification, false); }

// Call it with the desktop's lock held, after the change. The scheduler takes its own lock inside
// setEvent, so the order is desktop first, then scheduler.
void DesktopState::notifyLocked() { machine.scheduler().setEvent(&changed); }

// For a dialog with no message box in front, the queued entry alone makes idleLocked() false, even
// while waiting is still set. A waitUntilIdle() right after a click therefore cannot succeed while
// that click is still in the queue.
void DesktopState::postLocked(DialogState& dialog, QueuedInput input) {
    dialog.queue.push_back(input);
    machine.scheduler().setEvent(&dialog.input);
}

// Idle means that the dialog's thread waits and has nothing it could take. Behind a message box a
// queue holding only a Click still counts as idle, while a Click and a Timer do not.
bool DesktopState::idleLocked(const DialogState& dialog) const {
    if (!dialog.waiting) return false;
    if (dialog.blockingBox == 0) return dialog.queue.empty();
    // Behind a message box only timers are delivered; other input waits for the box.
    return std::none_of(dialog.queue.begin(), dialog.queue.end(),
                        [](const QueuedInput& i) { return i.kind == QueuedInput::Kind::Timer; });
}

// The pointer belongs to the dialogs map and is good only while the lock is held; null means that
// the dialog is not in the map.
DialogState* DesktopState::findLocked(std::uint64_t id) {
    auto it = dialogs.find(id);
    return it == dialogs.end() ? nullptr : it->second.get();
}

// The result points into the vector, whose elements move when addWindow() or removeWindow()
// changes it, so do not keep it past the lock.
WindowView* DesktopState::windowLocked(user::WindowHandle handle) {
    for (WindowView& w : windows)
        if (w.handle == handle) return &w;
    return nullptr;
}

// Schedules a single shot, and the callback arms the next one, which makes the timer periodic. The
// callback captures ids and the generation rather than references, because the dialog or the timer
// may be gone when it fires; it looks both up again under the lock.
void DesktopState::armTimerLocked(DialogState& dialog, std::uint32_t timerId, DialogTimer& timer) {
    const std::uint64_t dialogId = dialog.view.id;
    const std::uint64_t generation = timer.generation;
    timer.key = machine.scheduler().scheduleAfter(
        static_cast<std::uint64_t>(timer.periodMs) * kernel::kUnitsPerMillisecond, [this, dialogId, timerId, generation] {
            std::lock_guard<std::mutex> hold(lock);
            DialogState* d = findLocked(dialogId);
            if (d == nullptr || d->ended) return;
            auto it = d->timers.find(timerId);
            if (it == d->timers.end() || it->second.generation != generation) return;  // killed or set anew
            // At most one tick per timer is outstanding: while pending stays set, later firings
            // only arm the next shot. A 10 ms timer whose dialog takes no input for 50 ms leaves
            // one entry in the queue, not five.
            if (!it->second.pending) {
                it->second.pending = true;
                postLocked(*d, {QueuedInput::Kind::Timer, -1, static_cast<int>(timerId)});
            }
            // The generation is unchanged, so the next shot still matches, and the new key
            // replaces the spent one for cancelTimersLocked().
            armTimerLocked(*d, timerId, it->second);
        });
}

// Clearing the map matters besides cancelling: a callback that was already under way and waits for
// the lock then finds no timer, so it neither posts nor arms again.
void DesktopState::cancelTimersLocked(DialogState& dialog) {
    for (auto& [id, timer] : dialog.timers) machine.scheduler().cancel(timer.key);
    dialog.timers.clear();
}

Desktop::Desktop(Machine& machine) : machine_(machine), state_(new DesktopState(machine)) {
    Desktop* expected = nullptr;
    // The exchange succeeds only from null, so two desktops created at the same time cannot both
    // claim the pointer.
    if (!gDesktop.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "quill sim: a second desktop while one exists\n");
        std::abort();
    }
}

Desktop::~Desktop() {
    gDesktop.store(nullptr);
    // Timers of dialogs still running must not fire into a desktop that is gone; once the
    // machine itself is gone, nothing fires any more.
    if (Machine::TryCurrent() == &machine_) {
        // The lock keeps a timer callback from arming a new shot while the timers are being
        // cancelled.
        std::lock_guard<std::mutex> hold(state_->lock);
        for (auto& [id, dialog] : state_->dialogs) state_->cancelTimersLocked(*dialog);
    }
    delete state_;
}

Desktop* Desktop::TryCurrent() { return gDesktop.load(); }

// Returns copies, so a caller can read them without the lock, but they do not follow later
// changes. A dialog that has ended is listed as long as it is in the map; one not yet shown is
// left out.
std::vector<DialogView> Desktop::dialogs() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    std::vector<DialogView> views;
    for (const auto& [id, dialog] : state_->dialogs)
        if (dialog->shown) {
            views.push_back(dialog->view);
            // The timer ids are rebuilt from the live timers for each copy, so whatever the stored
            // view holds there does not count.
            views.back().timers.clear();
            for (const auto& [timerId, timer] : dialog->timers) views.back().timers.push_back(timerId);
        }
    return views;
}

// Searches a fresh copy of the shown dialogs, so an id that is unknown or not yet shown gives an
// empty result. It takes the lock through dialogs() and must not be called with the lock held.
std::optional<DialogView> Desktop::dialog(std::uint64_t id) const {
    for (DialogView& view : dialogs())
        if (view.id == id) return std::move(view);
    return std::nullopt;
}

std::vector<MessageBoxView> Desktop::openMessageBoxes() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    std::vector<MessageBoxView> views;
    // A box is open as long as its answer is empty; answer() fills it in and leaves the box in the
    // list for messageBoxHistory().
    for (const auto& box : state_->boxes)
        if (!box->view.answer) views.push_back(box->view);
    return views;
}

std::vector<MessageBoxView> Desktop::messageBoxHistory() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    std::vector<MessageBoxView> views;
    for (const auto& box : state_->boxes) views.push_back(box->view);
    return views;
}

namespace {

// Waits on the desktop's change event until ready() holds (under the lock) or the time-out.
template <typename Ready>
bool WaitForDesktop(DesktopState& s, std::uint32_t timeoutMs, Ready ready) {
    Scheduler& scheduler = s.machine.scheduler();
    // The deadline is fixed once, so wake-ups for unrelated changes do not extend the time-out. It
    // is measured on the scheduler's clock.
    const std::uint64_t deadline = scheduler.now() + std::uint64_t{timeoutMs} * kernel::kUnitsPerMillisecond;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(s.lock);
            // The reset and the check share one hold of the lock. A change signalled afterwards
            // sets the event again for the wait below, whereas a reset outside this hold could
            // wipe out a change that ready() has not seen.
            scheduler.resetEvent(&s.changed);
            if (ready()) return true;
        }
        // The lock is free from here on, as the dialogs' threads need it to make the change that
        // is awaited.
        const std::uint64_t now = scheduler.now();
        // Tested after ready(), so a time-out of 0 still checks once, and a change that arrives
        // just at the deadline still counts. 0xFFFFFFFF means no limit.
        if (timeoutMs != 0xFFFFFFFF && now >= deadline) return false;
        kernel::DispatcherObject* changed = &s.changed;
        // Never 0 here, which wait() would take as a poll: either now is before the deadline, or
        // -1 asks for a wait without time-out.
        const std::int64_t left = timeoutMs == 0xFFFFFFFF ? -1 : static_cast<std::int64_t>(deadline - now);
        const kernel::NtStatus status = scheduler.wait(1, &changed, left, false);
        // A time-out goes round once more for a last check. Other results, such as a reported
        // deadlock or a terminated thread, must end the loop, because wait() would go on failing
        // at once.
        if (status != kernel::STATUS_WAIT_0 && status != kernel::STATUS_TIMEOUT) return false;
    }
}

}  // namespace

// Dialogs that are not yet shown or have ended do not count, so with no dialog at all this returns
// true at once. False means that the wait itself failed, for example because of a deadlock.
bool Desktop::waitUntilIdle() {
    DesktopState& s = *state_;
    return WaitForDesktop(s, 0xFFFFFFFF, [&] {
        return std::all_of(s.dialogs.begin(), s.dialogs.end(), [&](const auto& entry) {
            return !entry.second->shown || entry.second->ended || s.idleLocked(*entry.second);
        });
    });
}

// An empty prefix matches any caption. The dialog must also be idle, so its thread has run out of
// input it can take when the view is copied.
std::optional<DialogView> Desktop::waitForDialog(std::string_view captionPrefix, std::uint32_t timeoutMs) {
    DesktopState& s = *state_;
    std::uint64_t found = 0;
    const bool ready = WaitForDesktop(s, timeoutMs, [&] {
        for (const auto& [id, dialog] : s.dialogs)
            if (dialog->shown && !dialog->ended && dialog->view.caption.starts_with(captionPrefix) &&
                s.idleLocked(*dialog)) {
                found = id;
                return true;
            }
        return false;
    });
    if (!ready) return std::nullopt;
    // dialog() takes the lock itself and so cannot be called inside the check; only the id is
    // carried out. If the dialog has left the map by now, the result is empty.
    return dialog(found);
}

std::optional<MessageBoxView> Desktop::waitForMessageBox(std::uint32_t timeoutMs) {
    DesktopState& s = *state_;
    std::optional<MessageBoxView> found;
    // The returned flag is not needed: found is filled only when the check succeeds.
    WaitForDesktop(s, timeoutMs, [&] {
        for (const auto& box : s.boxes)
            if (!box->view.answer) {
                found = box->view;
                return true;
            }
        return false;
    });
    return found;
}

// Waits until the dialog has left the map, which is more than its ended flag being set. An id that
// was never there succeeds at once.
bool Desktop::waitForEnd(std::uint64_t dialog, std::uint32_t timeoutMs) {
    DesktopState& s = *state_;
    return WaitForDesktop(s, timeoutMs, [&] { return s.findLocked(dialog) == nullptr; });
}

namespace {

// The running, unblocked dialog that may take the user's input, under the lock.
DialogState* Accepting(DesktopState& s, std::uint64_t id) {
    DialogState* d = s.findLocked(id);
    if (d == nullptr || !d->shown || d->ended || d->blockingBox != 0) return nullptr;
    return d;
}

}  // namespace

// True means that the click was queued, not that it was handled. The control is checked as it
// stands now, before any input already queued has taken effect; the other actions below work the
// same way.
bool Desktop::click(std::uint64_t dialog, int controlId) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    if (d == nullptr) return false;
    const ControlView* c = d->control(controlId);
    if (!Actionable(c) || !IsButton(c->kind)) return false;
    state_->postLocked(*d, {QueuedInput::Kind::Click, controlId, 0});
    return true;
}

bool Desktop::selectRow(std::uint64_t dialog, int controlId, int row) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    if (d == nullptr) return false;
    const ControlView* c = d->control(controlId);
    // Rows count from 0, so a list of three takes 0 to 2. The list need not be dropped down.
    if (!Actionable(c) || c->kind != ui::ControlKind::DropDownList || row < 0 ||
        row >= static_cast<int>(c->rows.size()))
        return false;
    state_->postLocked(*d, {QueuedInput::Kind::Select, controlId, row});
    return true;
}

bool Desktop::openDropDown(std::uint64_t dialog, int controlId) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    if (d == nullptr) return false;
    const ControlView* c = d->control(controlId);
    if (!Actionable(c) || c->kind != ui::ControlKind::DropDownList || c->droppedDown) return false;
    state_->postLocked(*d, {QueuedInput::Kind::OpenDropDown, controlId, 0});
    return true;
}

bool Desktop::closeDropDown(std::uint64_t dialog, int controlId) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    if (d == nullptr) return false;
    const ControlView* c = d->control(controlId);
    // Unlike opening, closing does not ask whether the control is enabled or visible, so a list
    // that was disabled while open can still be closed.
    if (c == nullptr || c->kind != ui::ControlKind::DropDownList || !c->droppedDown) return false;
    state_->postLocked(*d, {QueuedInput::Kind::CloseDropDown, controlId, 0});
    return true;
}

bool Desktop::moveTrackbar(std::uint64_t dialog, int controlId, int position) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    if (d == nullptr) return false;
    const ControlView* c = d->control(controlId);
    if (!Actionable(c) || c->kind != ui::ControlKind::Trackbar) return false;
    state_->postLocked(*d, {QueuedInput::Kind::Trackbar, controlId, position});
    return true;
}

bool Desktop::pressEscape(std::uint64_t dialog) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    if (d == nullptr) return false;
    // The focus is read now, so the key is queued for the control that has it at this moment, even
    // if input ahead of it in the queue moves the focus.
    state_->postLocked(*d, {QueuedInput::Kind::Key, d->view.focus, static_cast<int>(ui::kKeyEscape)});
    return true;
}

bool Desktop::pressEnter(std::uint64_t dialog) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    if (d == nullptr) return false;
    state_->postLocked(*d, {QueuedInput::Kind::Key, d->view.focus, static_cast<int>(ui::kKeyEnter)});
    return true;
}

bool Desktop::pressCloseBox(std::uint64_t dialog) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    // Without the system menu style the dialog counts as having no close box, and nothing is
    // queued.
    if (d == nullptr || (d->view.style & ui::kStyleSystemMenu) == 0) return false;
    state_->postLocked(*d, {QueuedInput::Kind::Close, -1, 0});
    return true;
}

bool Desktop::mouseWheel(std::uint64_t dialog, int controlId, int delta) {
    std::lock_guard<std::mutex> hold(state_->lock);
    DialogState* d = Accepting(*state_, dialog);
    if (d == nullptr || delta == 0) return false;
    // The kind of control does not matter here; it only has to exist, be enabled and be visible.
    if (!Actionable(d->control(controlId))) return false;
    state_->postLocked(*d, {QueuedInput::Kind::Wheel, controlId, delta});
    return true;
}

// The first fitting answer wins: a second one, an unknown box or an answer that the box has no
// button for returns false and changes nothing. A box with only Ok takes Ok; the others take Yes
// or No.
bool Desktop::answer(std::uint64_t messageBox, ui::MessageAnswer answer) {
    std::lock_guard<std::mutex> hold(state_->lock);
    for (auto& box : state_->boxes) {
        if (box->view.id != messageBox) continue;
        if (box->view.answer) return false;
        const bool fits = box->view.buttons == ui::MessageButtons::Ok
                              ? answer == ui::MessageAnswer::Ok
                              : answer == ui::MessageAnswer::Yes || answer == ui::MessageAnswer::No;
        if (!fits) return false;
        box->view.answer = answer;
        // Its thread runs on from here: not idle until it waits again.
        if (DialogState* owner = state_->findLocked(box->view.ownerDialog)) owner->waiting = false;
        // Two events, two audiences: answered belongs to this box alone, while the desktop's
        // change event makes the wait functions above check their conditions again.
        machine_.scheduler().setEvent(&box->answered);
        state_->notifyLocked();
        return true;
    }
    return false;
}

// An empty optional removes the default. Boxes that are already open are not answered by this
// call.
void Desktop::setDefaultAnswer(std::optional<ui::MessageAnswer> answer) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->defaultAnswer = answer;
}

// Only stores the value: no dialog is touched and no change is signalled.
void Desktop::setLanguage(ui::LanguageId language) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->language = language;
}

ui::LanguageId Desktop::language() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->language;
}

user::WindowHandle Desktop::addWindow(std::string process, std::string text) {
    std::lock_guard<std::mutex> hold(state_->lock);
    const user::WindowHandle handle = state_->nextWindow;
    // Each handle is 0x10 above the last, so a removed window's handle is not given out again by
    // this function.
    state_->nextWindow += 0x10;
    // Inserted at the front, so windows() lists the window added last before those added earlier.
    state_->windows.insert(state_->windows.begin(), WindowView{handle, std::move(process), std::move(text), true, 0});
    return handle;
}

void Desktop::removeWindow(user::WindowHandle window) {
    std::lock_guard<std::mutex> hold(state_->lock);
    // A window that belongs to a dialog is left in the list even if its handle is given.
    std::erase_if(state_->windows, [&](const WindowView& w) { return w.handle == window && w.dialog == 0; });
    if (state_->foreground == window) state_->foreground = 0;
}

std::vector<WindowView> Desktop::windows() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->windows;
}

user::WindowHandle Desktop::foregroundWindow() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->foreground;
}

std::vector<WindowRequest> Desktop::windowRequests() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->windowRequests;
}

void Desktop::addFile(std::string path) {
    std::lock_guard<std::mutex> hold(state_->lock);
    // The value tells the kind: false is a file, true a directory. Adding the same folded path
    // again replaces the kind.
    state_->paths[FoldPath(path)] = false;
}

void Desktop::addDirectory(std::string path) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->paths[FoldPath(path)] = true;
}

void Desktop::removePath(std::string_view path) {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Folded as in the add functions, so that the key matches. Only this entry goes; paths below a
    // removed directory stay.
    state_->paths.erase(FoldPath(path));
}

std::vector<ShellOpenRecord> Desktop::shellOpens() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->shellOpens;
}

void Desktop::setShellOpenResult(std::uint32_t result) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->shellOpenResult = result;
}

}  // namespace quill::sim
