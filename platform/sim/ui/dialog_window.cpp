// The controls of a running dialog in the simulated desktop. Every call takes the desktop's
// lock, since tests read the controls from their own threads.
#include "platform/sim/ui/dialog_window.h"

#include <algorithm>

#include "platform/sim/machine.h"

namespace quill::sim {

namespace {

using Kind = ui::ControlKind;
// Carries out a dialog's calls by reading and writing the DialogState that the desktop also shows
// to tests. Each SimDialogWindow method takes the desktop's lock, looks the control up with find
// and works on its fields before the lock is released. Calls for one kind of control pass one of
// the constants below, so a wrong id and a wrong kind are refused alike. Caption changes and the
// end of the dialog also notify the desktop's waiters, while timers go through the machine's
// scheduler.
constexpr Kind kList = Kind::DropDownList;
constexpr Kind kTrackbar = Kind::Trackbar;
constexpr Kind kCheckBox = Kind::CheckBox;

// The thumb's half width: the channel ends this far inside the trackbar's rectangle.
constexpr int kThumbMargin = 5;
// The system's smallest timer period.
constexpr std::uint32_t kMinimumTimerMs = 10;

}  // namespace

// Maps a position linearly onto the channel. With x 10, width 110 and range 0 to 3, the channel
// runs from 15 to 115, and position 2 gives 15 + (100 * 2 * 2 + 3) / 6 = 15 + 67 = 82. The
// rounding expects a position not below the minimum, since integer division truncates towards
// zero.
int TrackbarX(const ControlView& trackbar, int position) {
    // Half the width caps the margin, so that in a narrow trackbar the two ends cannot cross: at
    // width 6 both lie at x + 3.
    const int left = trackbar.rect.x + std::min(kThumbMargin, trackbar.rect.width / 2);
    const int right = trackbar.rect.x + trackbar.rect.width - std::min(kThumbMargin, trackbar.rect.width / 2);
    const int span = trackbar.maximum - trackbar.minimum;
    // SetRange accepts equal limits, so an empty span is a normal case and must not reach the
    // division.
    if (span <= 0) return left;
    // Rounded to the nearest unit.
    return left + ((right - left) * (position - trackbar.minimum) * 2 + span) / (2 * span);
}

// Needs the lock held by the caller. The lock is not recursive, which is why the methods share
// this helper instead of calling one another. The pointer leads into the dialog's live state and
// must not be used after the lock is released.
ControlView* SimDialogWindow::find(int id, const ui::ControlKind* kind) const {
    ControlView* c = d_.control(id);
    if (c == nullptr || (kind != nullptr && c->kind != *kind)) return nullptr;
    return c;
}

void SimDialogWindow::SetCaption(std::string_view text) {
    std::lock_guard<std::mutex> hold(s_.lock);
    d_.view.caption = text;
    // The caption is kept twice, in the dialog's view and in the desktop's window list; both
    // change under one lock, so a test never sees them differ.
    if (WindowView* w = s_.windowLocked(d_.view.window)) w->text = text;
    s_.notifyLocked();
}

std::string SimDialogWindow::Caption() const {
    std::lock_guard<std::mutex> hold(s_.lock);
    return d_.view.caption;
}

// Sets a style bit, so repeating the call changes nothing. The desktop's close box depends on the
// system menu.
void SimDialogWindow::AddSystemMenu() {
    std::lock_guard<std::mutex> hold(s_.lock);
    d_.view.style |= ui::kStyleSystemMenu;
}

void SimDialogWindow::SetIcon(int iconResource, ui::IconSize size) {
    std::lock_guard<std::mutex> hold(s_.lock);
    (size == ui::IconSize::Large ? d_.view.largeIcon : d_.view.smallIcon) = iconResource;
}

bool SimDialogWindow::HasControl(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    return find(id, nullptr) != nullptr;
}

bool SimDialogWindow::SetText(int id, std::string_view text) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, nullptr);
    if (c == nullptr) return false;
    // For a drop-down list this stored text is not what Text returns, which comes from the
    // selected row.
    c->text = text;
    return true;
}

std::string SimDialogWindow::Text(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, nullptr);
    if (c == nullptr) return {};
    // A drop-down list's text is its selected row's.
    if (c->kind == kList) return c->selection >= 0 ? c->rows[static_cast<std::size_t>(c->selection)].text : "";
    return c->text;
}

bool SimDialogWindow::Enable(int id, bool enabled) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, nullptr);
    if (c == nullptr) return false;
    c->enabled = enabled;
    return true;
}

bool SimDialogWindow::IsEnabled(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, nullptr);
    return c != nullptr && c->enabled;
}

bool SimDialogWindow::Show(int id, bool visible) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, nullptr);
    if (c == nullptr) return false;
    c->visible = visible;
    return true;
}

bool SimDialogWindow::IsVisible(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, nullptr);
    return c != nullptr && c->visible;
}

// Only the control's existence is checked; a hidden or disabled control is accepted as well.
bool SimDialogWindow::SetFocus(int id) {
    std::lock_guard<std::mutex> hold(s_.lock);
    if (find(id, nullptr) == nullptr) return false;
    d_.view.focus = id;
    return true;
}

std::optional<ui::Rect> SimDialogWindow::ControlRect(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, nullptr);
    if (c == nullptr) return std::nullopt;
    return c->rect;
}

bool SimDialogWindow::MoveControl(int id, ui::Rect rect) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, nullptr);
    // A zero width or height is allowed. For a trackbar the new rectangle also shifts what TickX
    // returns.
    if (c == nullptr || rect.width < 0 || rect.height < 0) return false;
    c->rect = rect;
    return true;
}

bool SimDialogWindow::SetCheck(int id, bool checked) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kCheckBox);
    if (c == nullptr) return false;
    c->checked = checked;
    return true;
}

bool SimDialogWindow::IsChecked(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, &kCheckBox);
    return c != nullptr && c->checked;
}

bool SimDialogWindow::ResetList(int id) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kList);
    if (c == nullptr) return false;
    c->rows.clear();
    // The selection has to go together with the rows, because Text uses it as an index without a
    // further bounds check.
    c->selection = -1;
    return true;
}

// Appends without sorting, looking for duplicates or changing the selection. The result is the new
// row's index: the third string added after a reset gives 2.
int SimDialogWindow::AddString(int id, std::string_view text) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kList);
    if (c == nullptr) return -1;
    c->rows.push_back({std::string(text), 0});
    return static_cast<int>(c->rows.size()) - 1;
}

int SimDialogWindow::ItemCount(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, &kList);
    // An empty list gives 0, so -1 is left to mean that there is no such list.
    return c == nullptr ? -1 : static_cast<int>(c->rows.size());
}

bool SimDialogWindow::SetItemData(int id, int index, std::intptr_t data) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kList);
    if (c == nullptr || index < 0 || index >= static_cast<int>(c->rows.size())) return false;
    c->rows[static_cast<std::size_t>(index)].data = data;
    return true;
}

// The optional keeps a missing row apart from a row whose data is 0 or -1.
std::optional<std::intptr_t> SimDialogWindow::ItemData(int id, int index) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, &kList);
    if (c == nullptr || index < 0 || index >= static_cast<int>(c->rows.size())) return std::nullopt;
    return c->rows[static_cast<std::size_t>(index)].data;
}

// Searches from the top, so the first of several equal values wins. A row starts with data 0, so a
// search for 0 also finds a row whose data was never set.
int SimDialogWindow::FindItemData(int id, std::intptr_t data) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, &kList);
    if (c == nullptr) return -1;
    for (std::size_t i = 0; i < c->rows.size(); ++i)
        if (c->rows[i].data == data) return static_cast<int>(i);
    return -1;
}

bool SimDialogWindow::SetCurrentSelection(int id, int index) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kList);
    // An index of -1 is valid and clears the selection. The upper bound keeps the selection inside
    // the rows, as Text requires.
    if (c == nullptr || index < -1 || index >= static_cast<int>(c->rows.size())) return false;
    c->selection = index;
    return true;
}

int SimDialogWindow::CurrentSelection(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, &kList);
    // Here -1 stands both for a list with nothing selected and for a control that is missing or no
    // list.
    return c == nullptr ? -1 : c->selection;
}

bool SimDialogWindow::SetRange(int id, int minimum, int maximum) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kTrackbar);
    // Reversed limits are refused before anything changes; std::clamp below is undefined for them.
    if (c == nullptr || minimum > maximum) return false;
    c->minimum = minimum;
    c->maximum = maximum;
    // Position and ticks are kept inside the range at all times. Narrowing 0..100 to 0..50 moves
    // position 80 to 50 and drops a tick at 75, while one at 50 stays.
    c->position = std::clamp(c->position, minimum, maximum);
    std::erase_if(c->ticks, [&](int t) { return t < minimum || t > maximum; });
    return true;
}

bool SimDialogWindow::SetPosition(int id, int position) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kTrackbar);
    if (c == nullptr) return false;
    // An outlying position is pulled to the nearest limit, not refused: 120 in a range of 0..100
    // becomes 100 and the call still succeeds.
    c->position = std::clamp(position, c->minimum, c->maximum);
    return true;
}

int SimDialogWindow::Position(int id) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, &kTrackbar);
    // The 0 for a missing trackbar can also be a real position.
    return c == nullptr ? 0 : c->position;
}

bool SimDialogWindow::ClearTicks(int id) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kTrackbar);
    if (c == nullptr) return false;
    c->ticks.clear();
    return true;
}

bool SimDialogWindow::SetTick(int id, int position) {
    std::lock_guard<std::mutex> hold(s_.lock);
    ControlView* c = find(id, &kTrackbar);
    if (c == nullptr || position < c->minimum || position > c->maximum) return false;
    // Setting a tick twice succeeds but stores it once, and sorting keeps the list ascending
    // whatever the order of the calls.
    if (std::find(c->ticks.begin(), c->ticks.end(), position) == c->ticks.end()) {
        c->ticks.push_back(position);
        std::sort(c->ticks.begin(), c->ticks.end());
    }
    return true;
}

// Works for any position in the range, whether or not a tick has been set there.
std::optional<int> SimDialogWindow::TickX(int id, int position) const {
    std::lock_guard<std::mutex> hold(s_.lock);
    const ControlView* c = find(id, &kTrackbar);
    if (c == nullptr || position < c->minimum || position > c->maximum) return std::nullopt;
    return TrackbarX(*c, position);
}

bool SimDialogWindow::SetTimer(std::uint32_t timerId, std::uint32_t periodMs) {
    std::lock_guard<std::mutex> hold(s_.lock);
    // Once the dialog has ended no timer may start, as EndDialog has already cancelled them.
    if (d_.ended) return false;
    // Finds the running timer of this id or creates an entry whose key is 0, meaning that nothing
    // is scheduled yet.
    DialogTimer& timer = d_.timers[timerId];
    // The old expiry is cancelled before the new one is armed, so that one id does not run on two
    // schedules.
    if (timer.key != 0) s_.machine.scheduler().cancel(timer.key);
    // Shorter periods are raised to the minimum: 0 and 1 both become 10, while 25 stays 25.
    timer.periodMs = std::max(periodMs, kMinimumTimerMs);
    ++timer.generation;
    s_.armTimerLocked(d_, timerId, timer);
    return true;
}

bool SimDialogWindow::KillTimer(std::uint32_t timerId) {
    std::lock_guard<std::mutex> hold(s_.lock);
    auto it = d_.timers.find(timerId);
    if (it == d_.timers.end()) return false;
    s_.machine.scheduler().cancel(it->second.key);
    d_.timers.erase(it);
    // A message of the timer still queued is not delivered any more.
    std::erase_if(d_.queue, [&](const QueuedInput& i) {
        // Matches on kind as well as value, because the same number may be a row or a position in
        // another input. Messages of other timers stay queued.
        return i.kind == QueuedInput::Kind::Timer && i.value == static_cast<int>(timerId);
    });
    return true;
}

void SimDialogWindow::EndDialog(std::intptr_t result) {
    std::lock_guard<std::mutex> hold(s_.lock);
    // The first call decides the result; later ones change nothing.
    if (d_.ended) return;
    d_.ended = true;
    d_.result = result;
    // Only marks the end and stops the timers. The state itself is not destroyed here, so a
    // handler that called this can still return through it.
    s_.cancelTimersLocked(d_);
    s_.machine.scheduler().setEvent(&d_.input);  // a nested wait (a message box) looks again
    s_.notifyLocked();
}

}  // namespace quill::sim
