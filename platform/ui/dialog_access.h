// For the dialog toolkit's backends only: their way into a program's dialog handlers.
#pragma once

#include <cstdint>

#include "platform/ui/dialog.h"

namespace quill::ui {

struct DialogAccess {
    static void Attach(Dialog& d, DialogWindow* window) { d.window_ = window; }
    static void Init(Dialog& d) { d.OnInitDialog(); }
    static void Command(Dialog& d, int id, Notification n) { d.OnCommand(id, n); }
    static void HScroll(Dialog& d, int id) { d.OnHScroll(id); }
    static void Timer(Dialog& d, std::uint32_t id) { d.OnTimer(id); }
    static void Ok(Dialog& d) { d.OnOK(); }
    static void Cancel(Dialog& d) { d.OnCancel(); }
    static bool PreTranslate(Dialog& d, const Message& m) { return d.PreTranslateMessage(m); }
};

}  // namespace quill::ui
