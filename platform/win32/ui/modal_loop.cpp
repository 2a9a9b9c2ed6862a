// Modal dialogs on the system's dialog manager: RunModal builds the template in memory and runs
// it with DialogBoxIndirectParamW on the calling thread. The dialog manager's own loop delivers
// commands, scroll and timer messages to the dialog procedure below; mouse-wheel and key
// messages reach the program's PreTranslateMessage first through a message filter hook, which
// the dialog manager consults before it handles a message itself.
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/dialog_access.h"
#include "platform/win32/ui/dialog_template_builder.h"
#include "platform/win32/ui/dialog_window.h"
#include "platform/win32/ui/this_module.h"

namespace quill::win32 {

namespace {

using ui::DialogAccess;

// One running dialog: the program's object and its window.
struct RunningDialog {
    ui::Dialog& dialog;
    Win32DialogWindow window;
    RunningDialog* outer = nullptr;  // the dialog that was running on this thread before
};

thread_local RunningDialog* tlsInnermost = nullptr;

void InitCommonControlsOnce() {
    // The trackbar is a common control; the classes are registered once per process.
    static const bool registered = [] {
        INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
        return InitCommonControlsEx(&classes) != FALSE;
    }();
    (void)registered;
}

void Clicked(ui::Dialog& dialog, int id) {
    if (id == ui::IDOK)
        DialogAccess::Ok(dialog);
    else if (id == ui::IDCANCEL)
        DialogAccess::Cancel(dialog);
    else
        DialogAccess::Command(dialog, id, ui::Notification::Clicked);
}

void OnCommandMessage(RunningDialog& running, WPARAM wParam) {
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // Escape, Enter without another button and the close box arrive as IDCANCEL and IDOK
    // commands from the dialog manager itself.
    if (id == ui::IDOK || id == ui::IDCANCEL) {
        if (code == BN_CLICKED) Clicked(running.dialog, id);
        return;
    }
    if (!running.window.HasControl(id)) return;
    if (running.window.IsKind(id, ui::ControlKind::DropDownList)) {
        switch (code) {
            case CBN_SELCHANGE: DialogAccess::Command(running.dialog, id, ui::Notification::SelectionChanged); return;
            case CBN_DROPDOWN: DialogAccess::Command(running.dialog, id, ui::Notification::DropDownOpened); return;
            case CBN_CLOSEUP: DialogAccess::Command(running.dialog, id, ui::Notification::DropDownClosed); return;
            default: return;
        }
    }
    if (code == BN_CLICKED) Clicked(running.dialog, id);
}

INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* running = reinterpret_cast<RunningDialog*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        running->window.Attach(window);
        tlsInnermost = running;
        DialogAccess::Attach(running->dialog, &running->window);
        DialogAccess::Init(running->dialog);
        return TRUE;  // the dialog manager gives the focus to the first control that takes it
    }
    auto* running = reinterpret_cast<RunningDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (running == nullptr) return FALSE;
    switch (message) {
        case WM_COMMAND:
            if (!running->window.Ended()) OnCommandMessage(*running, wParam);
            return TRUE;
        case WM_HSCROLL: {
            const int id = running->window.ControlIdOf(reinterpret_cast<HWND>(lParam));
            if (!running->window.Ended() && running->window.IsKind(id, ui::ControlKind::Trackbar))
                DialogAccess::HScroll(running->dialog, id);
            return TRUE;
        }
        case WM_TIMER: {
            const auto timerId = static_cast<std::uint32_t>(wParam);
            if (running->window.TimerRunning(timerId)) DialogAccess::Timer(running->dialog, timerId);
            return TRUE;
        }
        case WM_NCDESTROY:
            running->window.Detach();
            SetWindowLongPtrW(window, DWLP_USER, 0);
            return FALSE;
        default: return FALSE;
    }
}

// The dialog manager asks this hook before it handles a message for any dialog of the thread.
LRESULT CALLBACK MessageFilter(int code, WPARAM wParam, LPARAM lParam) {
    RunningDialog* running = tlsInnermost;
    const auto* msg = reinterpret_cast<const MSG*>(lParam);
    if (code == MSGF_DIALOGBOX && running != nullptr && msg != nullptr && !running->window.Ended()) {
        HWND dialog = running->window.Handle();
        const bool ours = msg->hwnd == dialog || IsChild(dialog, msg->hwnd);
        const bool key = msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE);
        if (ours && (key || msg->message == WM_MOUSEWHEEL)) {
            ui::Message message;
            message.controlId = running->window.ControlIdOf(msg->hwnd);
            if (key) {
                message.kind = ui::Message::Kind::KeyDown;
                message.key = static_cast<std::uint32_t>(msg->wParam);
            } else {
                message.kind = ui::Message::Kind::MouseWheel;
                message.wheelDelta = GET_WHEEL_DELTA_WPARAM(msg->wParam);
            }
            if (DialogAccess::PreTranslate(running->dialog, message)) return TRUE;
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

HWND ThreadDialogWindow() {
    for (RunningDialog* running = tlsInnermost; running != nullptr; running = running->outer)
        if (running->window.Handle() != nullptr) return running->window.Handle();
    return nullptr;
}

}  // namespace quill::win32

namespace quill::ui {

std::intptr_t Dialog::RunModal(const DialogTemplate& dialogTemplate) {
    if (window_ != nullptr) return kDialogFailed;
    win32::InitCommonControlsOnce();
    const std::vector<std::uint16_t> words = win32::BuildDialogTemplate(dialogTemplate);
    win32::RunningDialog running{*this, win32::Win32DialogWindow(dialogTemplate), win32::tlsInnermost};
    HWND owner = win32::ThreadDialogWindow();
    // One hook per thread serves the innermost dialog; a nested dialog uses its outer one's.
    HHOOK filter = running.outer == nullptr
                       ? SetWindowsHookExW(WH_MSGFILTER, win32::MessageFilter, nullptr, GetCurrentThreadId())
                       : nullptr;
    const INT_PTR result = DialogBoxIndirectParamW(win32::ThisModule(), reinterpret_cast<LPCDLGTEMPLATEW>(words.data()),
                                                   owner, win32::DialogProcedure, reinterpret_cast<LPARAM>(&running));
    if (filter != nullptr) UnhookWindowsHookEx(filter);
    win32::tlsInnermost = running.outer;
    DialogAccess::Attach(*this, nullptr);
    return result == -1 ? kDialogFailed : static_cast<std::intptr_t>(result);
}

}  // namespace quill::ui
