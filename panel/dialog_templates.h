// The panel's two dialog templates as plain data: the settings dialog (187) and the dialog
// shown when no device is connected (136). Positions and sizes are in dialog units of the
// template font. Texts are the English design texts; when a dialog opens, every control with a
// text string id gets that string in the user's language instead.
#pragma once

#include <cstdint>
#include <span>

#include "platform/ui/dialog_template.h"

namespace quill::panel {

// The platform's control kinds and dialog-unit rectangles: the templates run as they are
// described here.
using ControlKind = ui::ControlKind;
using DialogRect = ui::Rect;

struct ControlTemplate {
    int id;  // -1 for controls the program never addresses
    ControlKind kind;
    const char* designText;
    DialogRect rect;
    bool hidden;
    bool disabled;
    std::uint16_t textStringId;  // the string that replaces the design text, or 0
};

struct DialogTemplate {
    std::uint16_t id;
    int width;
    int height;
    const char* fontName;
    int fontPointSize;
    const char* caption;
    bool modalFrame;
    bool captionBar;
    bool systemMenu;  // false: no close box unless the dialog adds the system menu itself
    std::span<const ControlTemplate> controls;
};

inline constexpr std::uint16_t kSettingsDialogId = 187;
inline constexpr std::uint16_t kNoDeviceDialogId = 136;

const DialogTemplate& SettingsDialogTemplate();
const DialogTemplate& NoDeviceDialogTemplate();

// nullptr when the panel has no template of that id.
const DialogTemplate* FindDialogTemplate(std::uint16_t id);

// nullptr when the template has no control of that id (-1 never matches).
const ControlTemplate* FindControl(const DialogTemplate& dialog, int id);

}  // namespace quill::panel
