// Message boxes are the system's. The box disables its owner, the thread's running dialog,
// while it waits: the dialog keeps its timers (the box's own loop dispatches them) but takes
// no input.
#include "platform/ui/message_box.h"

#include "platform/win32/ui/dialog_window.h"
#include "platform/win32/ui/text.h"

namespace quill::ui {

namespace {

UINT IconStyle(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::None: return 0;
        case MessageIcon::Information: return MB_ICONINFORMATION;
        case MessageIcon::Warning: return MB_ICONWARNING;
        case MessageIcon::Question: return MB_ICONQUESTION;
        case MessageIcon::Error: return MB_ICONERROR;
    }
    return 0;
}

}  // namespace

MessageAnswer ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon,
                             MessageButtons buttons) {
    const std::wstring wideText = win32::Widen(text);
    const std::wstring wideCaption = win32::Widen(caption);
    const UINT style = IconStyle(icon) | (buttons == MessageButtons::YesNo ? MB_YESNO : win32::system::MB_OK_);
    switch (MessageBoxW(win32::ThreadDialogWindow(), wideText.c_str(), wideCaption.c_str(), style)) {
        case ui::IDOK: return MessageAnswer::Ok;
        case IDYES: return MessageAnswer::Yes;
        case IDNO: return MessageAnswer::No;
        default: return MessageAnswer::Failed;
    }
}

}  // namespace quill::ui
