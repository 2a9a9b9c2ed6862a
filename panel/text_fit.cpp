/*
 * Measures dialog texts by arithmetic alone, without a window or a font. UTF-8 is decoded to code
 * points, each code point gets a width, and a line is as wide as their sum. To wrap, the text is
 * split into paragraphs, each paragraph into pieces that cannot break, and the pieces are packed
 * into lines from the left. FitText sets the needed size beside the size the control offers, and
 * CheckTemplateFit repeats this over a dialog template.
 */
#include "panel/text_fit.h"

#include <cstdint>

#include "panel/utf8.h"

namespace quill::panel {
namespace {

// A run of code points, both ends included, whose widths begin at `offset` in kAdvanceWidths. In a
// run that starts at U+0020 with offset 0, U+0041 is found at index 33.
struct AdvanceRange {
    char32_t first;
    char32_t last;
    int offset;
};
#include "panel/text_fit_advances.inc"

// Space inside a control that its text cannot use, in pixels: the button's edge and focus
// rectangle, the check box's square and gap, the group box's frame on both sides of its caption.
struct Insets {
    int horizontal;
    bool singleLine;
};

Insets InsetsOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
        case ControlKind::DefaultPushButton:
            return {6, true};
        case ControlKind::CheckBox:
            return {16, true};
        case ControlKind::GroupBox:
            return {12, true};
        default:
            return {0, false};
    }
}

// Decodes one code point and advances `at`; malformed input yields U+FFFD and one byte.
char32_t NextCodePoint(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    // Catches stray continuation bytes, impossible lead bytes and sequences cut off by the end of
    // the text. Moving on by one byte keeps Decode's loop advancing and lets it resume at the next
    // good lead byte.
    if (length == 0 || at + static_cast<std::size_t>(length) > text.size()) {
        ++at;
        return U'\uFFFD';
    }
    // The mask keeps the payload bits of the lead byte. For E3 81 82 the length is 3 and the mask
    // 0x0F, so the code grows from 0x3 to 0xC1 to 0x3042.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(at + static_cast<std::size_t>(i));
        if ((next & 0xC0) != 0x80) {
            ++at;
            return U'\uFFFD';
        }
        code = (code << 6) | (next & 0x3F);
    }
    at += static_cast<std::size_t>(length);
    return code;
}

std::vector<char32_t> Decode(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) out.push_back(NextCodePoint(text, at));
    return out;
}

bool IsHalfWidthKatakana(char32_t c) {
    return c >= 0xFF61 && c <= 0xFF9F;
}

// Scripts that break between any two characters.
bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool NoBreakBefore(char32_t c) {
    for (char32_t closing :
         U"、。，．：；？！）」』】〕ー・ぁぃぅぇぉっゃゅょァィゥェォッャュョ)]}.,:;!?%") {
        if (c == closing) return true;
    }
    return false;
}

bool NoBreakAfter(char32_t c) {
    for (char32_t opening : U"（「『【〔([{") {
        if (c == opening) return true;
    }
    return false;
}

int CharWidth(char32_t c) {
    if (c < 0x20) return 0;
    for (const AdvanceRange& range : kAdvanceRanges) {
        if (c >= range.first && c <= range.last) {
            const int width = kAdvanceWidths[range.offset + static_cast<int>(c - range.first)];
            // A zero in the table means that it has no width for this character, so the search
            // ends and the fallback widths below apply.
            if (width != 0) return width;
            break;
        }
    }
    if (IsHalfWidthKatakana(c)) return kEmPixels / 2;
    return kEmPixels;
}

bool BreakAllowed(char32_t before, char32_t after) {
    if (after == U' ') return false;  // spaces stay at the end of the line they follow
    if (before == U' ') return true;
    // One wide side is enough for a break: none falls inside "ab", but one may fall between "a"
    // and "あ". The last test then keeps "。" with the character before it.
    if (!IsWide(before) && !IsWide(after)) return false;
    return !NoBreakBefore(after) && !NoBreakAfter(before);
}

// A piece of a paragraph that never breaks inside, with the spaces that follow it.
struct Piece {
    std::u32string text;
    int width = 0;          // without the trailing spaces
    int trailingWidth = 0;  // the trailing spaces, dropped at the end of a line
};

std::vector<Piece> Pieces(const std::vector<char32_t>& paragraph) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < paragraph.size(); ++i) {
        const char32_t c = paragraph[i];
        // The test for an empty list comes first and guards paragraph[i - 1] at i = 0. As no break
        // comes before a space, "ab  cd" gives the pieces "ab  " and "cd".
        if (pieces.empty() || BreakAllowed(paragraph[i - 1], c)) pieces.emplace_back();
        Piece& piece = pieces.back();
        piece.text.push_back(c);
        (c == U' ' ? piece.trailingWidth : piece.width) += CharWidth(c);
    }
    return pieces;
}

std::vector<std::vector<char32_t>> Paragraphs(std::string_view utf8) {
    // Starts with one paragraph, so an empty text still counts as one line and "a\n" as two.
    std::vector<std::vector<char32_t>> paragraphs(1);
    for (char32_t c : Decode(utf8)) {
        if (c == U'\n') {
            paragraphs.emplace_back();
        } else if (c != U'\r') {
            paragraphs.back().push_back(c);
        }
    }
    return paragraphs;
}

std::string Utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) AppendUtf8(out, c);
    return out;
}

std::string WithoutTrailingSpaces(std::u32string line) {
    while (!line.empty() && line.back() == U' ') line.pop_back();
    return Utf8(line);
}

}  // namespace

int DialogUnitsToPixelsX(int units) {
    // Adding half the divisor rounds to nearest for units that are not negative: 7 units are 10.5
    // pixels and give 44 / 4 = 11.
    return (units * kBaseUnitXPixels + 2) / 4;
}
int DialogUnitsToPixelsY(int units) {
    return (units * kBaseUnitYPixels + 4) / 8;
}

int TextWidthPixels(std::string_view utf8) {
    int width = 0;
    for (char32_t c : Decode(utf8)) width += CharWidth(c);
    return width;
}

std::vector<std::string> WrapText(std::string_view utf8, int widthPixels) {
    std::vector<std::string> lines;
    for (const auto& paragraph : Paragraphs(utf8)) {
        std::u32string line;
        int lineWidth = 0;      // up to the end of the last piece's text
        int pendingSpaces = 0;  // the last piece's trailing spaces
        bool empty = true;
        for (const Piece& piece : Pieces(paragraph)) {
            // The spaces before a piece count only if it joins the line. With 12 pixels used, 3 of
            // spaces and a piece of 16, a width of 30 is exceeded by 1 and the piece starts a new
            // line. The test on `empty` stops an overlong piece from leaving a blank line before
            // it.
            if (!empty && lineWidth + pendingSpaces + piece.width > widthPixels) {
                lines.push_back(WithoutTrailingSpaces(line));
                line.clear();
                lineWidth = pendingSpaces = 0;
                empty = true;
            }
            line += piece.text;
            lineWidth += (empty ? 0 : pendingSpaces) + piece.width;
            pendingSpaces = piece.trailingWidth;
            empty = false;
        }
        lines.push_back(WithoutTrailingSpaces(line));
    }
    return lines;
}

TextFit FitText(ControlKind kind, const DialogRect& rect, std::string_view utf8) {
    const Insets insets = InsetsOf(kind);
    TextFit fit;
    fit.availableWidth = DialogUnitsToPixelsX(rect.width) - insets.horizontal;
    // The division drops a partly visible line: a height of 20 units is 33 pixels, which holds 2
    // lines of 13.
    fit.availableLines =
        insets.singleLine ? 1 : DialogUnitsToPixelsY(rect.height) / kLineHeightPixels;
    std::vector<std::string> lines;
    if (insets.singleLine) {
        // Line breaks still split the text here, so a button text with one "\n" needs 2 lines
        // against the 1 available and shows up as overflow.
        for (const auto& paragraph : Paragraphs(utf8))
            lines.push_back(Utf8({paragraph.data(), paragraph.size()}));
    } else {
        lines = WrapText(utf8, fit.availableWidth);
    }
    fit.neededLines = static_cast<int>(lines.size());
    for (const std::string& line : lines) {
        const int width = TextWidthPixels(line);
        if (width > fit.neededWidth) fit.neededWidth = width;
    }
    return fit;
}

// Kinds not listed count as showing text, so a new kind is measured unless it is added here;
// InsetsOf would treat it as wrapping text with no inset.
bool ShowsText(ControlKind kind) {
    switch (kind) {
        case ControlKind::EtchedFrame:
        case ControlKind::DropDownList:
        case ControlKind::Trackbar:
            return false;
        default:
            return true;
    }
}

std::vector<ControlFit> CheckTemplateFit(const DialogTemplate& dialog, LanguageId language) {
    std::vector<ControlFit> fits;
    for (const ControlTemplate& control : dialog.controls) {
        if (!ShowsText(control.kind)) continue;
        const char* translated =
            control.textStringId != 0 ? PanelString(language, control.textStringId) : nullptr;
        const std::string text = translated != nullptr ? translated : control.designText;
        if (text.empty()) continue;
        fits.push_back(
            {control.id, control.hidden, text, FitText(control.kind, control.rect, text)});
    }
    return fits;
}

}  // namespace quill::panel
