// The panel's two dialog templates as plain data: the settings dialog (187) and the dialog
// shown when no device is connected (136). Positions and sizes are in dialog units of the
// template font. Texts are the English design texts; when a dialog opens, every control with a
// text string id gets that string in the user's language instead.
#pragma once

#include <cstdint>
#include <span>

namespace quill::panel {

enum class ControlKind : std::uint8_t {
    EtchedFrame,    // a sunken rectangle without text
    DropDownList,   // a combo box whose rows are filled at run time
    Label,          // static text, left-aligned, wraps at word boundaries
    RightLabel,     // static text, right-aligned, wraps
    CentredLabel,   // static text, centred, wraps
    GroupBox,       // a frame with a one-line caption
    Trackbar,       // the buffer-level slider; its design text is never shown
    CheckBox,       // a one-line check box
    PushButton,     // a one-line button
    DefaultButton,  // the one-line button that Enter presses
};

struct DialogRect {
    int x;
    int y;
    int width;
    int height;
};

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
