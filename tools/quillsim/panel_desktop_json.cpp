/*
 * Converts the desktop's views of the dialog, the message boxes and the opened files into the JSON
 * that the panel report carries. Enumerations become short words through the name functions, and
 * DialogJson builds its list from ControlJson, one object per visible control. The same JSON feeds
 * the text printer, so a renamed key or a changed value type must be changed there too.
 */
#include "tools/quillsim/panel_desktop_json.h"

#include <optional>

#include "tools/quillsim/dialog_svg.h"

namespace quill::tools {
namespace {

using nlohmann::json;

// There is no default case, so a compiler can warn when a new kind is not handled; a value outside
// the cases gives "?". The text printer pads these words to 15 columns, and the longest, "default
// button", has 14 characters.
const char* KindName(ui::ControlKind kind) {
    switch (kind) {
        case ui::ControlKind::Label:
            return "label";
        case ui::ControlKind::CentredLabel:
            return "centred label";
        case ui::ControlKind::RightLabel:
            return "right label";
        case ui::ControlKind::EtchedFrame:
            return "frame";
        case ui::ControlKind::GroupBox:
            return "group box";
        case ui::ControlKind::DropDownList:
            return "drop-down";
        case ui::ControlKind::Trackbar:
            return "trackbar";
        case ui::ControlKind::CheckBox:
            return "check box";
        case ui::ControlKind::PushButton:
            return "button";
        case ui::ControlKind::DefaultPushButton:
            return "default button";
    }
    return "?";
}

const char* IconName(ui::MessageIcon icon) {
    switch (icon) {
        case ui::MessageIcon::None:
            return "none";
        case ui::MessageIcon::Information:
            return "information";
        case ui::MessageIcon::Warning:
            return "warning";
        case ui::MessageIcon::Question:
            return "question";
        case ui::MessageIcon::Error:
            return "error";
    }
    return "?";
}

// "failed" is an answer the box did receive. A box with no answer at all does not come here:
// MessageBoxesJson writes "unanswered" for it.
const char* AnswerName(ui::MessageAnswer answer) {
    switch (answer) {
        case ui::MessageAnswer::Failed:
            return "failed";
        case ui::MessageAnswer::Ok:
            return "OK";
        case ui::MessageAnswer::Yes:
            return "Yes";
        case ui::MessageAnswer::No:
            return "No";
    }
    return "?";
}

// The first five keys are there for each control, while the others appear only where they apply.
// Readers therefore test for "checked", "rows", "trackbar" and "overflow" before using them.
json ControlJson(const sim::ControlView& c) {
    // In the JSON library a braced list made up of pairs that start with a string becomes an
    // object. The four numbers of "rect" are no such pairs and become an array in the order x, y,
    // width, height.
    json j = {{"id", c.id},
              {"kind", KindName(c.kind)},
              {"text", c.text},
              {"rect", {c.rect.x, c.rect.y, c.rect.width, c.rect.height}},
              {"enabled", c.enabled}};
    if (c.kind == ui::ControlKind::CheckBox) j["checked"] = c.checked;
    // The selection is written as the desktop gives it, so it can lie outside the rows; the text
    // printer checks the range before it indexes.
    if (c.kind == ui::ControlKind::DropDownList) {
        json rows = json::array();
        for (const sim::ListRowView& row : c.rows)
            rows.push_back({{"text", row.text}, {"data", row.data}});
        j["rows"] = rows;
        j["selection"] = c.selection;
    }
    if (c.kind == ui::ControlKind::Trackbar)
        j["trackbar"] = {{"minimum", c.minimum},
                         {"maximum", c.maximum},
                         {"position", c.position},
                         {"ticks", c.ticks}};
    // An entry appears only when a text fit could be worked out and the text does not fit. A
    // missing "overflow" thus covers both a text that fits and a control without a fit.
    if (const std::optional<panel::TextFit> fit = ControlTextFit(c); fit && !fit->Fits())
        j["overflow"] = {{"pixels", fit->OverflowPixels()}, {"lines", fit->OverflowLines()}};
    return j;
}

}  // namespace

// Hidden controls are left out and the rest keep the view's order. A control that is missing here
// may therefore still exist in the dialog.
json DialogJson(const sim::DialogView& d) {
    json controls = json::array();
    for (const sim::ControlView& c : d.controls)
        if (c.visible) controls.push_back(ControlJson(c));
    return {{"templateId", d.templateId}, {"caption", d.caption}, {"controls", controls}};
}

// The answer is optional and is looked into only when set, so a box that is still open can be
// listed as well.
json MessageBoxesJson(const std::vector<sim::MessageBoxView>& boxes) {
    json list = json::array();
    for (const sim::MessageBoxView& m : boxes)
        list.push_back({{"text", m.text},
                        {"caption", m.caption},
                        {"icon", IconName(m.icon)},
                        {"buttons", m.buttons == ui::MessageButtons::YesNo ? "Yes/No" : "OK"},
                        {"answer", m.answer ? AnswerName(*m.answer) : "unanswered"}});
    return list;
}

// With nothing opened the result is an empty array and not null, so a reader can loop over it
// without a test.
json ShellOpensJson(const std::vector<sim::ShellOpenRecord>& opens) {
    json list = json::array();
    for (const sim::ShellOpenRecord& o : opens) list.push_back({{"path", o.path}, {"result", o.result}});
    return list;
}

}  // namespace quill::tools
