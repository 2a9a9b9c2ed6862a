// Dialog templates as data: the dialog's size, font, caption and style, and its controls with
// their design texts and places. Sizes and places are in dialog units. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <span>

namespace quill::ui {

// A rectangle in dialog units, relative to the dialog's client area.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

enum class ControlKind : std::uint8_t {
    Label,              // static text, left-aligned
    CentredLabel,
    RightLabel,
    EtchedFrame,
    GroupBox,
    DropDownList,       // a combo box whose rows the user picks from a list
    Trackbar,           // horizontal, with tick marks
    CheckBox,           // checks and clears itself when clicked
    PushButton,
    DefaultPushButton,  // the button that Enter presses
};

struct ControlTemplate {
    int id = -1;  // -1: a control the program never addresses
    ControlKind kind = ControlKind::Label;
    const char* text = "";
    Rect rect;
    bool hidden = false;
    bool disabled = false;
};

// Window style of a dialog.
inline constexpr std::uint32_t kStyleModalFrame = 0x1;
inline constexpr std::uint32_t kStyleCaption = 0x2;
inline constexpr std::uint32_t kStyleSystemMenu = 0x4;  // a close box in the caption

struct DialogTemplate {
    int id = 0;
    int width = 0;
    int height = 0;
    const char* fontName = "MS Shell Dlg";
    int pointSize = 8;
    const char* caption = "";
    std::uint32_t style = kStyleModalFrame | kStyleCaption;
    std::span<const ControlTemplate> controls;
};

}  // namespace quill::ui
