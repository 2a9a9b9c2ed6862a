/*
 * Turns the panel's dialog descriptions into what the platform's dialogs run from. The constructor
 * copies the controls and dialog fields into a platform template; ApplyControlStrings then works
 * on a window that already exists, replacing texts from the string table.
 */
#include "panel/ui_template.h"

#include <optional>
#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/strings.h"

namespace quill::panel {

namespace {

std::uint32_t ToUiStyle(const DialogTemplate& source) {
    std::uint32_t style = 0;
    if (source.modalFrame) style |= ui::kStyleModalFrame;
    if (source.captionBar) style |= ui::kStyleCaption;
    if (source.systemMenu) style |= ui::kStyleSystemMenu;
    return style;
}

}  // namespace

UiTemplate::UiTemplate(const DialogTemplate& source) : source_(source) {
    controls_.reserve(source.controls.size());
    for (const ControlTemplate& c : source.controls)
        controls_.push_back({c.id, c.kind, c.designText, c.rect, c.hidden, c.disabled});
    // controls_ is handed over here, so the loop above must have filled it first.
    template_ = ui::DialogTemplate{source.id,       source.width,    source.height, source.fontName,
                                   source.fontPointSize, source.caption, ToUiStyle(source), controls_};
}

void ApplyControlStrings(ui::DialogWindow& window, const DialogTemplate& dialog) {
    for (const ControlTemplate& c : dialog.controls) {
        // Controls with id -1 or string id 0 keep their design text.
        if (c.id == -1 || c.textStringId == 0 || !window.HasControl(c.id)) continue;
        if (const std::optional<std::string> text = ui::LoadString(c.textStringId)) window.SetText(c.id, *text);
    }
}

}  // namespace quill::panel
