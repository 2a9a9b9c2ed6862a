/*
 * Carries out a program's requests on a running dialog, addressed by control id, as Win32 calls
 * and messages to the real controls. Attach fills the id map from the template. Before it, and
 * again after Detach, find returns null, so requests report failure or an empty result. Texts,
 * check marks, rows and trackbar positions live in the controls and are read back from them; the
 * object itself keeps rectangles in dialog units, the running timers and the ended flag. EndDialog
 * stops the timers and refuses new ones, but the controls stay reachable until Detach.
 */
#include "platform/win32/ui/dialog_window.h"

#include <algorithm>
#include <string>

#include "platform/win32/ui/text.h"
#include "platform/win32/ui/this_module.h"

namespace quill::win32 {

namespace {

using Kind = ui::ControlKind;
// Named objects because find takes the wanted kind by address, with null meaning any kind.
constexpr Kind kList = Kind::DropDownList;
constexpr Kind kTrackbar = Kind::Trackbar;
constexpr Kind kCheckBox = Kind::CheckBox;

// SendMessageW returns after the window has handled the message, so lParam may point to a caller's
// local buffer or RECT.
LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendMessageW(window, message, wParam, lParam);
}

std::string WindowTextOf(HWND window) {
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) return {};
    // GetWindowTextW counts the terminator in the size it is given but not in its result: a text
    // of 5 characters needs a buffer of 6 and reports 5. The reported length may also be below the
    // one asked for beforehand, so the string is cut to what was copied.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return Narrow(text);
}

// Converts the edges, not the size, so controls that touch in dialog units also touch in pixels.
// At 6 pixels per 4 units, x 10 and width 50 give left 15 and right 90, a width of 75.
RECT ToPixels(HWND dialog, ui::Rect rect) {
    RECT pixels{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
    MapDialogRect(dialog, &pixels);
    return pixels;
}

}  // namespace

void Win32DialogWindow::Attach(HWND dialog) {
    dialog_ = dialog;
    controls_.clear();
    for (const ui::ControlTemplate& c : template_.controls) {
        // Controls with id -1 cannot be told apart by id, and -1 is also ControlIdOf's answer for
        // no control.
        if (c.id == -1) continue;
        // A control that the dialog does not hold gets no entry, so an entry's window is never
        // null.
        if (HWND window = GetDlgItem(dialog, c.id)) controls_[c.id] = Control{window, c.kind, c.rect};
    }
}

void Win32DialogWindow::Detach() {
    dialog_ = nullptr;
    // Makes Ended() true even when the window goes away without a call to EndDialog.
    ended_ = true;
    controls_.clear();
    timers_.clear();
}

// Climbs from the window to the dialog's direct child, so a part inside a control yields that
// control's id. A direct child that Attach did not record gives -1, as does running out of
// parents.
int Win32DialogWindow::ControlIdOf(HWND window) const {
    for (HWND w = window; w != nullptr && dialog_ != nullptr && w != dialog_;) {
        HWND parent = GetParent(w);
        if (parent == dialog_) {
            const int id = GetDlgCtrlID(w);
            return controls_.contains(id) ? id : -1;
        }
        w = parent;
    }
    return -1;
}

bool Win32DialogWindow::IsKind(int id, ui::ControlKind kind) const { return find(id, &kind) != nullptr; }

// A control of the wrong kind gives null just as an unknown id does. This keeps class-specific
// messages from the wrong control: the trackbar's numbers start at WM_USER and mean something else
// to other classes. The pointer stays valid until Attach or Detach clears the map.
const Win32DialogWindow::Control* Win32DialogWindow::find(int id, const ui::ControlKind* kind) const {
    if (dialog_ == nullptr) return nullptr;
    auto it = controls_.find(id);
    if (it == controls_.end() || (kind != nullptr && it->second.kind != *kind)) return nullptr;
    return &it->second;
}

Win32DialogWindow::Control* Win32DialogWindow::find(int id, const ui::ControlKind* kind) {
    // Casting const away is allowed because this overload runs on a non-const object.
    return const_cast<Control*>(static_cast<const Win32DialogWindow*>(this)->find(id, kind));
}

int Win32DialogWindow::horizontalBase() const {
    RECT units{0, 0, 4, 8};
    MapDialogRect(dialog_, &units);
    // At least 1, because TickX divides by it.
    return std::max<int>(units.right, 1);
}

void Win32DialogWindow::SetCaption(std::string_view text) {
    if (dialog_ != nullptr) SetWindowTextW(dialog_, Widen(text).c_str());
}

std::string Win32DialogWindow::Caption() const { return dialog_ != nullptr ? WindowTextOf(dialog_) : std::string(); }

void Win32DialogWindow::AddSystemMenu() {
    if (dialog_ == nullptr) return;
    // The call below replaces the entire style, so the present bits are read first and kept.
    const LONG_PTR style = GetWindowLongPtrW(dialog_, GWL_STYLE);
    SetWindowLongPtrW(dialog_, GWL_STYLE, style | WS_SYSMENU);
    // The frame is drawn anew with the close box.
    SetWindowPos(dialog_, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32DialogWindow::SetIcon(int iconResource, ui::IconSize size) {
    // MAKEINTRESOURCEW keeps the low 16 bits, so without the upper limit 0x10001 would load icon
    // 1.
    if (dialog_ == nullptr || iconResource <= 0 || iconResource > 0xFFFF) return;
    const bool large = size == ui::IconSize::Large;
    // Shared icons belong to the system's cache: nothing to destroy when the dialog ends.
    HANDLE icon = LoadImageW(ThisModule(), MAKEINTRESOURCEW(iconResource), IMAGE_ICON,
                             GetSystemMetrics(large ? SM_CXICON : SM_CXSMICON),
                             GetSystemMetrics(large ? SM_CYICON : SM_CYSMICON), LR_SHARED);
    // When loading fails, the icon already set stays.
    if (icon != nullptr) Send(dialog_, WM_SETICON, large ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

bool Win32DialogWindow::HasControl(int id) const { return find(id, nullptr) != nullptr; }

bool Win32DialogWindow::SetText(int id, std::string_view text) {
    const Control* c = find(id, nullptr);
    return c != nullptr && SetWindowTextW(c->window, Widen(text).c_str()) != FALSE;
}

std::string Win32DialogWindow::Text(int id) const {
    const Control* c = find(id, nullptr);
    // A drop-down list's window text is its selected row's.
    return c != nullptr ? WindowTextOf(c->window) : std::string();
}

bool Win32DialogWindow::Enable(int id, bool enabled) {
    const Control* c = find(id, nullptr);
    if (c == nullptr) return false;
    // EnableWindow answers with the earlier state, not with success, so true here means that the
    // control exists. ShowWindow in Show is treated the same way.
    EnableWindow(c->window, enabled ? TRUE : FALSE);
    return true;
}

bool Win32DialogWindow::IsEnabled(int id) const {
    const Control* c = find(id, nullptr);
    return c != nullptr && IsWindowEnabled(c->window) != FALSE;
}

bool Win32DialogWindow::Show(int id, bool visible) {
    const Control* c = find(id, nullptr);
    if (c == nullptr) return false;
    ShowWindow(c->window, visible ? SW_SHOWNA : SW_HIDE);
    return true;
}

bool Win32DialogWindow::IsVisible(int id) const {
    // The control's own state, also before the dialog itself is shown.
    const Control* c = find(id, nullptr);
    return c != nullptr && (GetWindowLongW(c->window, GWL_STYLE) & WS_VISIBLE) != 0;
}

bool Win32DialogWindow::SetFocus(int id) {
    const Control* c = find(id, nullptr);
    if (c == nullptr) return false;
    // The dialog manager's way, which also moves the default-button outline.
    Send(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(c->window), TRUE);
    return true;
}

std::optional<ui::Rect> Win32DialogWindow::ControlRect(int id) const {
    const Control* c = find(id, nullptr);
    if (c == nullptr) return std::nullopt;
    // The stored dialog units, not the window measured anew: converting pixels back could round to
    // another value.
    return c->rect;
}

bool Win32DialogWindow::MoveControl(int id, ui::Rect rect) {
    Control* c = find(id, nullptr);
    if (c == nullptr || rect.width < 0 || rect.height < 0) return false;
    const RECT pixels = ToPixels(dialog_, rect);
    if (!SetWindowPos(c->window, nullptr, pixels.left, pixels.top, pixels.right - pixels.left,
                      pixels.bottom - pixels.top, SWP_NOZORDER | SWP_NOACTIVATE))
        return false;
    // Stored after the move has succeeded, so ControlRect still gives the old place when it fails.
    c->rect = rect;
    return true;
}

bool Win32DialogWindow::SetCheck(int id, bool checked) {
    const Control* c = find(id, &kCheckBox);
    if (c == nullptr) return false;
    Send(c->window, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED);
    return true;
}

bool Win32DialogWindow::IsChecked(int id) const {
    const Control* c = find(id, &kCheckBox);
    return c != nullptr && Send(c->window, BM_GETCHECK) == BST_CHECKED;
}

bool Win32DialogWindow::ResetList(int id) {
    const Control* c = find(id, &kList);
    if (c == nullptr) return false;
    Send(c->window, CB_RESETCONTENT);
    return true;
}

int Win32DialogWindow::AddString(int id, std::string_view text) {
    const Control* c = find(id, &kList);
    if (c == nullptr) return -1;
    const std::wstring wide = Widen(text);
    // The list is not sorted, so the row goes to the end.
    const LRESULT index = Send(c->window, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
    // Both CB_ERR and CB_ERRSPACE are negative and become -1.
    return index >= 0 ? static_cast<int>(index) : -1;
}

int Win32DialogWindow::ItemCount(int id) const {
    const Control* c = find(id, &kList);
    if (c == nullptr) return -1;
    const LRESULT count = Send(c->window, CB_GETCOUNT);
    return count >= 0 ? static_cast<int>(count) : -1;
}

bool Win32DialogWindow::SetItemData(int id, int index, std::intptr_t data) {
    const Control* c = find(id, &kList);
    // ItemCount gives -1 on failure, which rules out every index.
    if (c == nullptr || index < 0 || index >= ItemCount(id)) return false;
    return Send(c->window, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)) != CB_ERR;
}

std::optional<std::intptr_t> Win32DialogWindow::ItemData(int id, int index) const {
    const Control* c = find(id, &kList);
    // Checked first: a row's data may itself equal CB_ERR.
    if (c == nullptr || index < 0 || index >= ItemCount(id)) return std::nullopt;
    return static_cast<std::intptr_t>(Send(c->window, CB_GETITEMDATA, static_cast<WPARAM>(index)));
}

// The first match wins: with row data 7, 9, 9, looking for 9 gives row 1. A missing list has count
// -1, so the loop does not run.
int Win32DialogWindow::FindItemData(int id, std::intptr_t data) const {
    const int count = ItemCount(id);
    for (int i = 0; i < count; ++i)
        if (ItemData(id, i) == data) return i;
    return -1;
}

bool Win32DialogWindow::SetCurrentSelection(int id, int index) {
    const Control* c = find(id, &kList);
    // With 3 rows, -1 to 2 are accepted. CB_SETCURSEL sends the dialog no CBN_SELCHANGE, so a
    // program's own selection does not come back as the user's.
    if (c == nullptr || index < -1 || index >= ItemCount(id)) return false;
    // -1 clears the selection (and answers CB_ERR, which is not a failure here).
    Send(c->window, CB_SETCURSEL, static_cast<WPARAM>(index));
    return true;
}

int Win32DialogWindow::CurrentSelection(int id) const {
    const Control* c = find(id, &kList);
    if (c == nullptr) return -1;
    const LRESULT index = Send(c->window, CB_GETCURSEL);
    // No selection and no such list both give -1.
    return index >= 0 ? static_cast<int>(index) : -1;
}

bool Win32DialogWindow::SetRange(int id, int minimum, int maximum) {
    const Control* c = find(id, &kTrackbar);
    // std::clamp below needs minimum <= maximum.
    if (c == nullptr || minimum > maximum) return false;
    // Both ends are set without a redraw; the control is repainted once the position fits too.
    // Going from 0..10 to 0..5 with the thumb at 8 leaves it at 5.
    Send(c->window, TBM_SETRANGEMIN, FALSE, minimum);
    Send(c->window, TBM_SETRANGEMAX, FALSE, maximum);
    const int position = static_cast<int>(Send(c->window, TBM_GETPOS));
    Send(c->window, TBM_SETPOS, TRUE, std::clamp(position, minimum, maximum));
    InvalidateRect(c->window, nullptr, TRUE);
    return true;
}

bool Win32DialogWindow::SetPosition(int id, int position) {
    const Control* c = find(id, &kTrackbar);
    if (c == nullptr) return false;
    const int minimum = static_cast<int>(Send(c->window, TBM_GETRANGEMIN));
    const int maximum = static_cast<int>(Send(c->window, TBM_GETRANGEMAX));
    // Out-of-range positions are moved to the nearest end, not refused: 14 in 0..10 becomes 10.
    // The inner max keeps the bounds in the order std::clamp requires.
    Send(c->window, TBM_SETPOS, TRUE, std::clamp(position, minimum, std::max(minimum, maximum)));
    return true;
}

int Win32DialogWindow::Position(int id) const {
    const Control* c = find(id, &kTrackbar);
    // 0 can also be a real position, so it does not show that the trackbar is missing.
    return c != nullptr ? static_cast<int>(Send(c->window, TBM_GETPOS)) : 0;
}

bool Win32DialogWindow::ClearTicks(int id) {
    const Control* c = find(id, &kTrackbar);
    if (c == nullptr) return false;
    Send(c->window, TBM_CLEARTICS, TRUE);
    return true;
}

bool Win32DialogWindow::SetTick(int id, int position) {
    const Control* c = find(id, &kTrackbar);
    if (c == nullptr) return false;
    const int minimum = static_cast<int>(Send(c->window, TBM_GETRANGEMIN));
    const int maximum = static_cast<int>(Send(c->window, TBM_GETRANGEMAX));
    if (position < minimum || position > maximum) return false;
    // The first and last ticks are the trackbar's own; the others are placed by the program.
    if (position == minimum || position == maximum) return true;
    return Send(c->window, TBM_SETTIC, 0, position) != FALSE;
}

std::optional<int> Win32DialogWindow::TickX(int id, int position) const {
    const Control* c = find(id, &kTrackbar);
    if (c == nullptr) return std::nullopt;
    const int minimum = static_cast<int>(Send(c->window, TBM_GETRANGEMIN));
    const int maximum = static_cast<int>(Send(c->window, TBM_GETRANGEMAX));
    if (position < minimum || position > maximum) return std::nullopt;
    // The trackbar itself says where its thumb stands: moved there and back without a
    // notification; only the repaint sees the restored position.
    const LRESULT saved = Send(c->window, TBM_GETPOS);
    // Moves the thumb to the asked position so that its rectangle can be measured; the saved
    // position goes back right after.
    Send(c->window, TBM_SETPOS, TRUE, position);
    RECT thumb{};
    Send(c->window, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    Send(c->window, TBM_SETPOS, TRUE, saved);
    POINT centre{(thumb.left + thumb.right) / 2, 0};
    // The thumb's rectangle is relative to the trackbar, while the result must be relative to the
    // dialog, as control rectangles are.
    MapWindowPoints(c->window, dialog_, &centre, 1);
    // Pixels back to dialog units, rounded to the nearest.
    const int base = horizontalBase();
    // This is x * 4 / base with half a unit added before the division. With base 6 and x 100, (800
    // + 6) / 12 gives 67, where plain division would give 66.
    const long units = (static_cast<long>(centre.x) * 8 + base) / (2L * base);
    return static_cast<int>(units);
}

bool Win32DialogWindow::SetTimer(std::uint32_t timerId, std::uint32_t periodMs) {
    if (dialog_ == nullptr || ended_) return false;
    // Setting a running timer again restarts it with the new period.
    if (::SetTimer(dialog_, timerId, std::max<UINT>(periodMs, USER_TIMER_MINIMUM), nullptr) == 0) return false;
    // Recorded once the system has accepted the timer; restarting one leaves a single entry.
    // TimerRunning reads this set.
    timers_.insert(timerId);
    return true;
}

bool Win32DialogWindow::KillTimer(std::uint32_t timerId) {
    // The erase both tests whether the timer was running and makes TimerRunning false for a
    // message already on its way.
    if (dialog_ == nullptr || timers_.erase(timerId) == 0) return false;
    ::KillTimer(dialog_, timerId);
    return true;
}

void Win32DialogWindow::EndDialog(std::intptr_t result) {
    // The first result counts; later calls are ignored.
    if (dialog_ == nullptr || ended_) return;
    ended_ = true;
    // Calls the system's KillTimer, since the member function would erase from the set being
    // walked. The timers must stop here because the system's EndDialog only marks the dialog for
    // closing, and the window lives on until its loop ends.
    for (std::uint32_t timerId : timers_) ::KillTimer(dialog_, timerId);
    timers_.clear();
    ::EndDialog(dialog_, result);
}

}  // namespace quill::win32
