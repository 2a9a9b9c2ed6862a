#include "platform/win32/ui/dialog_template_builder.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/ui/text.h"
#include "platform/win32/ui/windows_api.h"

namespace quill::win32 {

namespace {

using Kind = ui::ControlKind;

// The predefined window classes, by the ordinals the template format gives them.
constexpr std::uint16_t kButtonClass = 0x0080;
constexpr std::uint16_t kStaticClass = 0x0082;
constexpr std::uint16_t kComboBoxClass = 0x0085;

class TemplateWriter {
public:
    void Word(std::uint16_t value) { words_.push_back(value); }
    void Dword(std::uint32_t value) {
        Word(static_cast<std::uint16_t>(value & 0xFFFF));
        Word(static_cast<std::uint16_t>(value >> 16));
    }
    void Short(int value) { Word(static_cast<std::uint16_t>(static_cast<std::int16_t>(value))); }
    // A null-terminated UTF-16 text.
    void Text(std::string_view utf8) {
        for (wchar_t c : Widen(utf8)) Word(static_cast<std::uint16_t>(c));
        Word(0);
    }
    void Ordinal(std::uint16_t ordinal) {
        Word(0xFFFF);
        Word(ordinal);
    }
    // Every control's entry starts on a 32-bit boundary.
    void AlignDword() {
        if (words_.size() % 2 != 0) Word(0);
    }
    std::vector<std::uint16_t> Take() { return std::move(words_); }

private:
    std::vector<std::uint16_t> words_;
};

struct ControlClass {
    std::uint16_t ordinal = 0;      // a predefined class, or 0
    const wchar_t* name = nullptr;  // a class registered by name (common controls)
    DWORD style = 0;
};

ControlClass ClassOf(Kind kind) {
    switch (kind) {
        case Kind::Label: return {kStaticClass, nullptr, SS_LEFT | WS_GROUP};
        case Kind::CentredLabel: return {kStaticClass, nullptr, SS_CENTER | WS_GROUP};
        case Kind::RightLabel: return {kStaticClass, nullptr, SS_RIGHT | WS_GROUP};
        case Kind::EtchedFrame: return {kStaticClass, nullptr, SS_ETCHEDFRAME};
        case Kind::GroupBox: return {kButtonClass, nullptr, BS_GROUPBOX};
        // The template's height is the height with the list dropped down.
        case Kind::DropDownList: return {kComboBoxClass, nullptr, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP};
        // Tick marks below the channel; the program places them.
        case Kind::Trackbar: return {0, TRACKBAR_CLASSW, TBS_HORZ | TBS_BOTTOM | WS_TABSTOP};
        case Kind::CheckBox: return {kButtonClass, nullptr, BS_AUTOCHECKBOX | WS_TABSTOP};
        case Kind::PushButton: return {kButtonClass, nullptr, BS_PUSHBUTTON | WS_TABSTOP};
        case Kind::DefaultPushButton: return {kButtonClass, nullptr, BS_DEFPUSHBUTTON | WS_TABSTOP};
    }
    return {kStaticClass, nullptr, SS_LEFT};
}

DWORD DialogStyle(const ui::DialogTemplate& dialog) {
    // Not visible yet: the dialog manager shows it after the initialisation, unless that ended it.
    // The template gives no position, so the dialog opens centred on the screen.
    DWORD style = WS_POPUP | DS_SETFONT | DS_CENTER;
    if (dialog.fontName != nullptr && std::string_view(dialog.fontName) == "MS Shell Dlg") style |= DS_SHELLFONT;
    if ((dialog.style & ui::kStyleModalFrame) != 0) style |= DS_MODALFRAME;
    if ((dialog.style & ui::kStyleCaption) != 0) style |= WS_CAPTION;
    if ((dialog.style & ui::kStyleSystemMenu) != 0) style |= WS_SYSMENU;
    return style;
}

}  // namespace

std::vector<std::uint16_t> BuildDialogTemplate(const ui::DialogTemplate& dialog) {
    TemplateWriter out;
    out.Word(1);       // version of the extended template
    out.Word(0xFFFF);  // marks the extended template
    out.Dword(0);      // help context
    out.Dword(0);      // extended style
    out.Dword(DialogStyle(dialog));
    out.Word(static_cast<std::uint16_t>(dialog.controls.size()));
    out.Short(0);
    out.Short(0);
    out.Short(dialog.width);
    out.Short(dialog.height);
    out.Word(0);  // no menu
    out.Word(0);  // the dialog manager's own window class
    out.Text(dialog.caption != nullptr ? dialog.caption : "");
    out.Word(static_cast<std::uint16_t>(dialog.pointSize));
    out.Word(FW_NORMAL);
    out.Word(DEFAULT_CHARSET << 8);  // italic 0 (low byte), character set (high byte)
    out.Text(dialog.fontName != nullptr ? dialog.fontName : "MS Shell Dlg");

    for (const ui::ControlTemplate& control : dialog.controls) {
        const ControlClass cls = ClassOf(control.kind);
        DWORD style = WS_CHILD | cls.style;
        if (!control.hidden) style |= WS_VISIBLE;
        if (control.disabled) style |= WS_DISABLED;
        out.AlignDword();
        out.Dword(0);  // help context
        out.Dword(0);  // extended style
        out.Dword(style);
        out.Short(control.rect.x);
        out.Short(control.rect.y);
        out.Short(control.rect.width);
        out.Short(control.rect.height);
        out.Dword(static_cast<std::uint32_t>(control.id));
        if (cls.name != nullptr) {
            for (const wchar_t* c = cls.name; *c != L'\0'; ++c) out.Word(static_cast<std::uint16_t>(*c));
            out.Word(0);
        } else {
            out.Ordinal(cls.ordinal);
        }
        // A drop-down list has no text of its own: its text is the selected row's.
        out.Text(control.kind == Kind::DropDownList || control.text == nullptr ? "" : control.text);
        out.Word(0);  // no creation data
    }
    return out.Take();
}

}  // namespace quill::win32
