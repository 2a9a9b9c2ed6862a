/*
 * Draws a snapshot of a dialog as an SVG picture: window frame, caption bar, then the visible
 * controls in their list order. DialogSvg works out the size, converts rectangles from dialog
 * units to pixels and calls a drawing function chosen by the kind of control. Those functions
 * append elements to a shared Picture, where order is paint order, so later elements cover earlier
 * ones. Because clipping hides what runs out of a control, one whose text does not fit by
 * ControlTextFit's estimate gets a red frame and a title with the excess.
 */
#include "tools/quillsim/dialog_svg.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace quill::tools {

namespace {

using panel::DialogUnitsToPixelsX;
using panel::DialogUnitsToPixelsY;

constexpr int kFrame = 4;               // window border, pixels
constexpr int kCaptionBar = 24;         // caption bar height, pixels
constexpr int kTextAscent = 10;         // baseline below a line's top at the 11-pixel em
constexpr int kClosedComboHeight = 21;  // a closed drop-down at the template font
constexpr int kComboArrowWidth = 17;
constexpr int kCheckSquare = 13;
// Measured from the control's left edge, so 3 pixels remain after the 13-pixel square.
constexpr int kCheckTextGap = 16;
constexpr int kGroupCaptionIndent = 9;
constexpr int kTrackbarThumbMargin = 5;  // dialog units the thumb keeps from each end

// Arial and Liberation Sans share the advances the fit estimate uses, so where the template
// font is missing the picture shows what the estimate measured.
constexpr const char* kFontFamily =
    "Tahoma, 'MS Shell Dlg', Arial, 'Liberation Sans', 'DejaVu Sans', 'Noto Sans CJK JP', 'Droid "
    "Sans Fallback', "
    "sans-serif";
constexpr const char* kText = "#000000";
constexpr const char* kGreyText = "#a0a0a0";
constexpr const char* kFace = "#f0f0f0";

// Works byte by byte. Bytes of multi-byte UTF-8 characters are 0x80 or above and pass unchanged;
// where char is signed they would compare as negative and turn into spaces, hence the cast. Line
// breaks become spaces too.
std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                    out += ' ';
                else
                    out += c;
        }
    }
    return out;
}

// A control's rectangle in pixels of the picture.
struct Box {
    int x, y, w, h;
};

class Picture {
  public:
    // Appends the element unchanged, so text inside it must have gone through Escape() already.
    void line(const std::string& element) { body_ += "  " + element + "\n"; }

    // The half-pixel shift and the size less one put a 1-pixel stroke on whole pixels: x 10 and
    // width 20 give 10.5 and 19, which covers pixels 10 to 29. The clamp to 0 keeps an empty box
    // from getting a negative size, which SVG does not allow.
    void rect(const Box& b, const char* fill, const char* stroke, double strokeWidth = 1,
              int radius = 0) {
        char s[256];
        std::snprintf(s, sizeof s,
                      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%d\" height=\"%d\" rx=\"%d\" "
                      "fill=\"%s\" stroke=\"%s\" "
                      "stroke-width=\"%.1f\"/>",
                      b.x + 0.5, b.y + 0.5, std::max(b.w - 1, 0), std::max(b.h - 1, 0), radius,
                      fill, stroke, strokeWidth);
        line(s);
    }
    void segment(double x1, double y1, double x2, double y2, const char* stroke, double width = 1) {
        char s[200];
        std::snprintf(s, sizeof s,
                      "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                      "stroke-width=\"%.1f\"/>",
                      x1, y1, x2, y2, stroke, width);
        line(s);
    }
    // anchor: "start", "middle" or "end"; clip: the id of a clip path, or empty.
    void text(double x, double baseline, std::string_view utf8, const char* anchor,
              const char* colour, const std::string& clip = {}) {
        // The buffer holds the opening tag alone; the text can be long and is appended as a
        // string, so snprintf cannot cut it. The clip attribute is made of three pieces that are
        // empty together when there is no clip.
        char s[200];
        std::snprintf(s, sizeof s,
                      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" fill=\"%s\"%s%s%s>", x,
                      baseline, anchor, colour, clip.empty() ? "" : " clip-path=\"url(#",
                      clip.c_str(), clip.empty() ? "" : ")\"");
        line(s + Escape(utf8) + "</text>");
    }
    // A clip path for the box; returns its id.
    std::string clip(const Box& b) {
        // The counter belongs to the picture, so ids run clip1, clip2 and so on and are unique
        // within one picture.
        const std::string id = "clip" + std::to_string(++clips_);
        char s[200];
        std::snprintf(
            s, sizeof s,
            "<clipPath id=\"%s\"><rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/></clipPath>",
            id.c_str(), b.x, b.y, b.w, b.h);
        line(s);
        return id;
    }
    const std::string& body() const { return body_; }

  private:
    std::string body_;
    int clips_ = 0;
};

// Where the trackbar's thumb centre stands at a position, in dialog units, rounded as the
// dialog places it (the level labels below it are laid out from the same answer).
int TrackbarX(const sim::ControlView& c, int position) {
    // In a control narrower than twice the margin, this keeps the left end from passing the right.
    const int margin = std::min(kTrackbarThumbMargin, c.rect.width / 2);
    const int left = c.rect.x + margin;
    const int right = c.rect.x + c.rect.width - margin;
    const int span = c.maximum - c.minimum;
    if (span <= 0) return left;
    // Adding half the divisor rounds to the nearest unit. With x 10, width 100 and range 0 to 4
    // the ends are 15 and 105; position 1 gives (90 * 1 * 2 + 4) / 8 = 23, so 38, where plain
    // division would give 37. An empty range returned above, as it would divide by zero.
    return left + ((right - left) * (position - c.minimum) * 2 + span) / (2 * span);
}

void DrawStatic(Picture& p, const sim::ControlView& c, const Box& b, const char* colour) {
    const char* anchor = c.kind == ui::ControlKind::CentredLabel ? "middle"
                         : c.kind == ui::ControlKind::RightLabel ? "end"
                                                                 : "start";
    // Has to agree with the anchor: SVG places the start, middle or end of the text at x, so these
    // are the left edge, the centre and the right edge.
    const double x = c.kind == ui::ControlKind::CentredLabel ? b.x + b.w / 2.0
                     : c.kind == ui::ControlKind::RightLabel ? b.x + b.w
                                                             : b.x;
    const std::string clip = p.clip(b);
    const std::vector<std::string> lines = panel::WrapText(c.text, b.w);
    for (std::size_t i = 0; i < lines.size(); ++i)
        p.text(x, b.y + kTextAscent + static_cast<double>(i) * panel::kLineHeightPixels, lines[i],
               anchor, colour, clip);
}

void DrawGroupBox(Picture& p, const sim::ControlView& c, const Box& b, const char* colour) {
    // The border starts half a line down so that the caption sits across its top edge. The height
    // shrinks by the same amount to keep the bottom in place.
    const int half = panel::kLineHeightPixels / 2;
    p.rect({b.x, b.y + half, b.w, b.h - half}, "none", "#dcdcdc");
    if (c.text.empty()) return;
    // The patch is the text width plus 2 pixels on either side, limited so that the border's right
    // corner stays visible: in a 100-pixel box it spans at most 7 to 93. It must be drawn after
    // the border it blanks and before the text.
    const int width =
        std::min(panel::TextWidthPixels(c.text) + 4, b.w - 2 * kGroupCaptionIndent + 4);
    p.rect({b.x + kGroupCaptionIndent - 2, b.y, width, panel::kLineHeightPixels}, kFace, "none", 0);
    p.text(b.x + kGroupCaptionIndent, b.y + kTextAscent, c.text, "start", colour,
           p.clip({b.x, b.y, b.w, panel::kLineHeightPixels}));
}

void DrawButton(Picture& p, const sim::ControlView& c, const Box& b, const char* colour) {
    const bool isDefault = c.kind == ui::ControlKind::DefaultPushButton;
    p.rect(b, "#e1e1e1", isDefault && c.enabled ? "#0078d7" : "#adadad", isDefault ? 2 : 1);
    // SVG puts y at the baseline, so 4 pixels below the middle makes the text look centred.
    p.text(b.x + b.w / 2.0, b.y + b.h / 2.0 + 4, c.text, "middle", colour, p.clip(b));
}

void DrawCheckBox(Picture& p, const sim::ControlView& c, const Box& b, const char* colour) {
    const int top = b.y + (b.h - kCheckSquare) / 2;
    p.rect({b.x, top, kCheckSquare, kCheckSquare}, c.enabled ? "#ffffff" : kFace,
           c.enabled ? "#333333" : kGreyText);
    // The tick takes the text colour, so it turns grey with a disabled control.
    if (c.checked) {
        char s[200];
        std::snprintf(s, sizeof s,
                      "<polyline points=\"%d,%d %d,%d %d,%d\" fill=\"none\" stroke=\"%s\" "
                      "stroke-width=\"1.6\"/>",
                      b.x + 3, top + 6, b.x + 5, top + 9, b.x + 10, top + 3, colour);
        p.line(s);
    }
    p.text(b.x + kCheckTextGap, b.y + b.h / 2.0 + 4, c.text, "start", colour, p.clip(b));
}

void DrawDropDown(Picture& p, const sim::ControlView& c, const Box& b, const char* colour) {
    // The control's rectangle can be taller than the closed field, so the height is limited to
    // what shows when the list is closed.
    const Box closed{b.x, b.y, b.w, std::min(b.h, kClosedComboHeight)};
    p.rect(closed, c.enabled ? "#ffffff" : kFace, "#7a7a7a");
    // A selection outside the rows, such as -1, shows an empty field.
    const std::string selected = c.selection >= 0 && c.selection < static_cast<int>(c.rows.size())
                                     ? c.rows[c.selection].text
                                     : std::string();
    p.text(closed.x + 4, closed.y + closed.h / 2.0 + 4, selected, "start", colour,
           p.clip({closed.x, closed.y, closed.w - kComboArrowWidth, closed.h}));
    const int ax = closed.x + closed.w - kComboArrowWidth;
    p.segment(ax + 0.5, closed.y + 1, ax + 0.5, closed.y + closed.h - 1, "#dcdcdc");
    const double cx = ax + kComboArrowWidth / 2.0, cy = closed.y + closed.h / 2.0;
    char s[200];
    std::snprintf(s, sizeof s, "<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" fill=\"%s\"/>",
                  cx - 4, cy - 2, cx + 4, cy - 2, cx, cy + 2.5, c.enabled ? "#333333" : kGreyText);
    p.line(s);
    if (!c.droppedDown) return;
    const int rowHeight = panel::kLineHeightPixels + 2;
    // Hangs directly below the closed field and may reach beyond the control's own rectangle. The
    // extra 2 pixels are the top and bottom border, which is why the rows start 1 pixel down.
    const Box list{closed.x, closed.y + closed.h, closed.w,
                   static_cast<int>(c.rows.size()) * rowHeight + 2};
    p.rect(list, "#ffffff", "#7a7a7a");
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const int top = list.y + 1 + static_cast<int>(i) * rowHeight;
        const bool isSelected = static_cast<int>(i) == c.selection;
        if (isSelected) p.rect({list.x + 1, top, list.w - 2, rowHeight}, "#0078d7", "none", 0);
        p.text(list.x + 4, top + kTextAscent + 1, c.rows[i].text, "start",
               isSelected ? "#ffffff" : kText);
    }
}

void DrawTrackbar(Picture& p, const sim::ControlView& c, const Box& b) {
    // TrackbarX answers in dialog units that already include the control's x, so b.x must not be
    // added. The half pixel keeps the tick lines sharp.
    const auto x = [&](int position) { return DialogUnitsToPixelsX(TrackbarX(c, position)) + 0.5; };
    const int channelY = b.y + 8;
    p.rect({static_cast<int>(x(c.minimum)) - 2, channelY,
            static_cast<int>(x(c.maximum) - x(c.minimum)) + 5, 4},
           "#e7eaea", "#d6d6d6");
    // Both ends get a tick even if the control lists none. A repeated tick is drawn twice in the
    // same place, and ticks outside the range are skipped.
    std::vector<int> ticks = c.ticks;
    ticks.push_back(c.minimum);
    ticks.push_back(c.maximum);
    for (int t : ticks)
        if (t >= c.minimum && t <= c.maximum)
            p.segment(x(t), b.y + b.h - 6, x(t), b.y + b.h - 2, "#6d6d6d");
    const double tx = x(std::clamp(c.position, c.minimum, c.maximum));
    const double top = b.y + 1, bottom = b.y + 19;
    char s[300];
    std::snprintf(s, sizeof s,
                  "<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f\" "
                  "fill=\"%s\" stroke=\"%s\"/>",
                  tx - 5, top, tx + 5, top, tx + 5, bottom - 5, tx, bottom, tx - 5, bottom - 5,
                  c.enabled ? "#007ad9" : "#cccccc", c.enabled ? "#005a9e" : "#a0a0a0");
    p.line(s);
}

void DrawEtchedFrame(Picture& p, const Box& b) {
    // The white frame goes first, one pixel down and right; the grey one on top leaves a light
    // edge beside it, which looks like a groove.
    p.rect({b.x + 1, b.y + 1, b.w - 1, b.h - 1}, "none", "#ffffff");
    p.rect({b.x, b.y, b.w - 1, b.h - 1}, "none", "#a0a0a0");
}

}  // namespace

// An empty result means there is no text to measure, which is not the same as a text that fits.
// The rectangle is passed on in dialog units, not pixels.
std::optional<panel::TextFit> ControlTextFit(const sim::ControlView& control) {
    if (!panel::ShowsText(control.kind) || control.text.empty()) return std::nullopt;
    return panel::FitText(control.kind, control.rect, control.text);
}

std::string DialogSvg(const sim::DialogView& dialog) {
    // The client area: the template's size, or the controls' extent for a dialog the panel
    // has no template of.
    int clientW = 0, clientH = 0;
    if (const panel::DialogTemplate* t =
            panel::FindDialogTemplate(static_cast<std::uint16_t>(dialog.templateId))) {
        clientW = t->width;
        clientH = t->height;
    } else {
        // Hidden controls count as well, so showing one does not change the picture's size. A
        // control at x 100 with width 50 makes the client at least 156 wide; without controls it
        // is 0.
        for (const sim::ControlView& c : dialog.controls) {
            clientW = std::max(clientW, c.rect.x + c.rect.width + 6);
            clientH = std::max(clientH, c.rect.y + c.rect.height + 6);
        }
    }
    const int clientPxW = DialogUnitsToPixelsX(clientW), clientPxH = DialogUnitsToPixelsY(clientH);
    const int width = clientPxW + 2 * kFrame, height = clientPxH + 2 * kFrame + kCaptionBar;

    Picture p;
    p.rect({0, 0, width, height}, "#ffffff", "#5a5a5a");
    p.rect({1, 1, width - 2, kCaptionBar + kFrame - 1}, "#2b579a", "none", 0);
    p.line("<text x=\"" + std::to_string(kFrame + 6) + "\" y=\"" + std::to_string(kFrame + 16) +
           "\" fill=\"#ffffff\" font-size=\"12\">" + Escape(dialog.caption) + "</text>");
    // Until this group is closed, coordinates are relative to the client area, whose corner is at
    // (4, 28) in the picture.
    p.line("<g transform=\"translate(" + std::to_string(kFrame) + "," +
           std::to_string(kFrame + kCaptionBar) + ")\">");
    p.rect({0, 0, clientPxW, clientPxH}, kFace, "none", 0);
    for (const sim::ControlView& c : dialog.controls) {
        if (!c.visible) continue;
        const Box b{DialogUnitsToPixelsX(c.rect.x), DialogUnitsToPixelsY(c.rect.y),
                    DialogUnitsToPixelsX(c.rect.width), DialogUnitsToPixelsY(c.rect.height)};
        const char* colour = c.enabled ? kText : kGreyText;
        p.line("<g data-id=\"" + std::to_string(c.id) + "\">");
        // There is no default branch: a kind not listed draws nothing here but still gets its
        // group.
        switch (c.kind) {
            case ui::ControlKind::Label:
            case ui::ControlKind::CentredLabel:
            case ui::ControlKind::RightLabel:
                DrawStatic(p, c, b, colour);
                break;
            case ui::ControlKind::EtchedFrame:
                DrawEtchedFrame(p, b);
                break;
            case ui::ControlKind::GroupBox:
                DrawGroupBox(p, c, b, colour);
                break;
            case ui::ControlKind::DropDownList:
                DrawDropDown(p, c, b, colour);
                break;
            case ui::ControlKind::Trackbar:
                DrawTrackbar(p, c, b);
                break;
            case ui::ControlKind::CheckBox:
                DrawCheckBox(p, c, b, colour);
                break;
            case ui::ControlKind::PushButton:
            case ui::ControlKind::DefaultPushButton:
                DrawButton(p, c, b, colour);
                break;
        }
        // `fit` is tested before use because controls without text have none. The mark comes after
        // the control and one pixel outside its box, so it is not painted over by the control
        // itself.
        if (const std::optional<panel::TextFit> fit = ControlTextFit(c); fit && !fit->Fits()) {
            p.line("<title>text overflows: " + std::to_string(fit->OverflowPixels()) + " px, " +
                   std::to_string(fit->OverflowLines()) + " lines</title>");
            p.rect({b.x - 1, b.y - 1, b.w + 2, b.h + 2}, "none", "#e00000", 1.5);
        }
        p.line("</g>");
    }
    p.line("</g>");

    char head[600];
    // The font list uses single quotes inside because the attribute is in double quotes. Text
    // elements inherit this font and size, except that the caption sets its own size.
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\" "
                  "font-family=\"%s\" font-size=\"%d\">\n",
                  width, height, width, height, kFontFamily, panel::kEmPixels);
    return head + p.body() + "</svg>\n";
}

}  // namespace quill::tools
