// Estimates whether the panel's texts fit their controls, at the template font (8-point
// "MS Shell Dlg" at 96 dpi: dialog base units of 6 x 13 pixels, an 11-pixel em, 13-pixel lines).
// Widths come from a built-in table of per-character advances (Liberation Sans at that em,
// whose A-Z a-z average gives the template font's 6-pixel base unit); CJK, full-width and any
// other character the table lacks count as one em, which errs on the wide side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "panel/dialog_templates.h"
#include "panel/panel_strings.h"

namespace quill::panel {

inline constexpr int kBaseUnitXPixels = 6;
inline constexpr int kBaseUnitYPixels = 13;
inline constexpr int kLineHeightPixels = 13;
inline constexpr int kEmPixels = 11;

// Dialog units to pixels, rounded to nearest as the dialog manager maps a template rectangle.
int DialogUnitsToPixelsX(int units);
int DialogUnitsToPixelsY(int units);

// Width in pixels of one line of UTF-8 text (line breaks are not interpreted here).
int TextWidthPixels(std::string_view utf8);

// The lines a multi-line static text shows in `widthPixels`: each "\n" starts a line, and a
// paragraph wraps at spaces (and between CJK characters, keeping closing punctuation with the
// character before it). A word wider than the line stays whole on its own line.
std::vector<std::string> WrapText(std::string_view utf8, int widthPixels);

struct TextFit {
    int availableWidth = 0;  // pixels for the text inside the control
    int availableLines = 0;
    int neededWidth = 0;  // widest line as shown
    int neededLines = 0;
    int OverflowPixels() const {
        return neededWidth > availableWidth ? neededWidth - availableWidth : 0;
    }
    int OverflowLines() const {
        return neededLines > availableLines ? neededLines - availableLines : 0;
    }
    bool Fits() const { return OverflowPixels() == 0 && OverflowLines() == 0; }
};

// Whether `utf8` fits a control of `kind` at `rect`. Static texts wrap; buttons, check boxes
// and group-box captions are single-line: they never wrap and have room for one line.
TextFit FitText(ControlKind kind, const DialogRect& rect, std::string_view utf8);

// Whether a control kind shows a text of its own (frames, lists and the slider do not).
bool ShowsText(ControlKind kind);

struct ControlFit {
    int controlId;
    bool hidden;
    std::string text;
    TextFit fit;
};

// The fit of every text-bearing control of `dialog` as it opens in `language`: its string when
// it has one and the table carries it, otherwise its design text. Controls with empty text are
// left out; hidden controls are included and marked.
std::vector<ControlFit> CheckTemplateFit(const DialogTemplate& dialog, LanguageId language);

}  // namespace quill::panel
