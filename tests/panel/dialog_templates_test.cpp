/*
 * Checks the settings and no-device dialog templates against fixed expected values: size, font,
 * frame flags, and the kind, text, rectangle, flags and string id of the listed controls. Each
 * table row goes through ExpectControls, which finds its control with Locate and compares the two
 * field by field. The walk runs from table to template, so a control without a row goes unnoticed
 * there; further tests look up such controls by id, and the no-device dialog is also held to a
 * control count.
 */
#include "panel/dialog_templates.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>

namespace quill::panel {
namespace {

using enum ControlKind;

// One row of expected values. Id -1 is shared by several frames and labels, so for those rows rect
// is the search key as well as an expected value.
struct ExpectedControl {
    int id;
    ControlKind kind;
    const char* text;
    DialogRect rect;
    bool hidden;
    bool disabled;
    std::uint16_t stringId;
};

bool SameRect(const DialogRect& a, const DialogRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The control with that id, or for id -1 the one at that rectangle.
const ControlTemplate* Locate(const DialogTemplate& dialog, const ExpectedControl& expected) {
    // With an ordinary id the rectangle plays no part, so a moved control is still found and
    // reported as misplaced. With -1 the rectangle decides: the row at {24, 26, 48, 8} passes over
    // the frame at {6, 11, 216, 35}, which has the same id.
    for (const ControlTemplate& control : dialog.controls) {
        if (control.id == expected.id &&
            (expected.id != -1 || SameRect(control.rect, expected.rect)))
            return &control;
    }
    // For a -1 row this also means "moved": a shift of one unit makes the control count as
    // missing.
    return nullptr;
}

void ExpectControls(const DialogTemplate& dialog, std::span<const ExpectedControl> table) {
    for (const ExpectedControl& e : table) {
        SCOPED_TRACE("control " + std::to_string(e.id) + " " + e.text);
        const ControlTemplate* control = Locate(dialog, e);
        // A fatal failure returns from this helper only. The remaining rows are skipped, but the
        // calling test carries on with its next statement.
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->kind, e.kind);
        EXPECT_STREQ(control->designText, e.text);
        // Can fail only for rows with a real id, since Locate has already matched the rectangle of
        // a -1 row.
        EXPECT_TRUE(SameRect(control->rect, e.rect));
        EXPECT_EQ(control->hidden, e.hidden);
        EXPECT_EQ(control->disabled, e.disabled);
        EXPECT_EQ(control->textStringId, e.stringId);
    }
}

// The controls as the product layout gives them.
const ExpectedControl kSettingsControls[] = {
    {-1, EtchedFrame, "", {6, 11, 216, 35}, false, false, 0},
    {1136, DropDownList, "", {18, 5, 102, 30}, false, false, 0},
    {-1, Label, "SAMPLE RATE:", {24, 26, 48, 8}, false, false, 0},
    {1130, DropDownList, "", {78, 23, 60, 30}, false, false, 0},
    {-1, Label, "CLOCK:", {126, 7, 28, 8}, true, true, 0},
    {1129, Label, "EXTERNAL (Unlocked)", {151, 7, 71, 8}, true, true, 0},
    {-1, EtchedFrame, "", {6, 53, 216, 207}, false, false, 0},
    {1038, GroupBox, "Audio Buffer Size", {12, 57, 204, 80}, false, false, 33101},
    {1044, RightLabel, "Min.", {17, 72, 30, 8}, false, false, 33102},
    {1012, Trackbar, "Slider1", {49, 65, 130, 18}, false, false, 0},
    {1042, Label, "Max.", {185, 72, 30, 8}, false, false, 33103},
    {1061, CentredLabel, "^", {105, 90, 8, 8}, false, false, 0},
    {1105, GroupBox, "Audio Streaming Performance", {26, 98, 177, 33}, false, false, 33128},
    {1103, RightLabel, "Real Time:", {34, 109, 62, 8}, false, false, 33124},
    {1104, RightLabel, "Stability:", {34, 119, 62, 8}, false, false, 33125},
    {1101, Label, "OOOOOOOOOOO", {103, 109, 89, 8}, false, false, 0},
    {1102, Label, "O", {103, 119, 89, 8}, false, false, 0},
    {1037, GroupBox, "ASIO Setting", {12, 140, 204, 62}, false, false, 33108},
    {1045, Label, "ASIO Buffer Size:", {23, 153, 175, 8}, false, false, 32943},
    {1046, Label, "--- samples", {41, 163, 105, 12}, false, false, 0},
    {1034,
     Label,
     "ASIO Technology by\nSteinberg Media Technologies GmbH",
     {89, 180, 126, 19},
     false,
     false,
     33111},
    {1146, GroupBox, "Windows sound Setting", {12, 206, 204, 27}, false, false, 33134},
    {1147, CheckBox, "Match with the ASIO sample rate", {23, 218, 192, 10}, false, false, 33135},
    {1047, PushButton, "Default", {12, 240, 54, 14}, false, false, 129},
    {2, PushButton, "Cancel", {102, 240, 54, 14}, false, false, 32938},
    {1043, PushButton, "Apply", {162, 240, 54, 14}, false, false, 33116},
    {1033, CentredLabel, "__MODEL__ Driver Ver.x.x.x", {7, 263, 215, 8}, false, false, 0},
    {1035, PushButton, "Show \"README\"", {7, 290, 90, 14}, false, false, 33117},
    {1, DefaultPushButton, "CLOSE", {162, 290, 60, 14}, false, false, 32937},
};

const ExpectedControl kNoDeviceControls[] = {
    {1041,
     Label,
     "To make settings, connect the device and then execute once again.",
     {12, 6, 174, 24},
     false,
     false,
     33100},
    {1035, PushButton, "Show \"README\"", {18, 36, 90, 14}, false, false, 33117},
    {1, DefaultPushButton, "OK", {126, 36, 54, 14}, false, false, 33114},
};

TEST(DialogTemplates, SettingsDialogFrame) {
    const DialogTemplate& dialog = SettingsDialogTemplate();
    EXPECT_EQ(dialog.id, 187);
    EXPECT_EQ(dialog.width, 228);
    EXPECT_EQ(dialog.height, 310);
    EXPECT_STREQ(dialog.fontName, "MS Shell Dlg");
    EXPECT_EQ(dialog.fontPointSize, 8);
    EXPECT_TRUE(dialog.modalFrame);
    EXPECT_TRUE(dialog.captionBar);
    EXPECT_FALSE(dialog.systemMenu);  // no close box
}

TEST(DialogTemplates, SettingsDialogControls) {
    ExpectControls(SettingsDialogTemplate(), kSettingsControls);
    const ControlTemplate* copyright = FindControl(SettingsDialogTemplate(), 1032);
    ASSERT_NE(copyright, nullptr);
    EXPECT_TRUE(SameRect(copyright->rect, {7, 275, 215, 8}));
    EXPECT_EQ(copyright->kind, CentredLabel);
}

TEST(DialogTemplates, SettingsDialogLevelLabelsSitOnOneRow) {
    // Ids 1050 to 1060 carry the texts "1" to "11"; for i = 10 that is id 1060 with "11". The next
    // id, 1061, is the "^" label of the table.
    for (int i = 0; i < 11; ++i) {
        const ControlTemplate* label = FindControl(SettingsDialogTemplate(), 1050 + i);
        ASSERT_NE(label, nullptr) << i;
        EXPECT_EQ(label->kind, CentredLabel);
        EXPECT_EQ(std::string(label->designText), std::to_string(i + 1));
        // The trackbar spans y 65 to 65 + 18 = 83, so the row of numbers begins right at its lower
        // edge.
        EXPECT_EQ(label->rect.y, 83);
        // One-digit labels (i = 0 to 8) are 8 wide; "10" and "11" get 9.
        EXPECT_EQ(label->rect.width, i < 9 ? 8 : 9);
        EXPECT_FALSE(label->hidden);
    }
}

TEST(DialogTemplates, SettingsDialogCarriesTheHiddenExtras) {
    const struct {
        int id;
        ControlKind kind;
        const char* text;
    } extras[] = {
        {1004, CheckBox, "Use ASIO Direct Monitor"},
        {1088, CheckBox, "Use Multichannel WDM Audio Port"},
        {1005, CheckBox, "ASIO in Light"},
        {1173, CheckBox, ""},
        {1067, Label, ""},
        {1068, Label, ""},
    };
    // These controls must stay in the template although they are hidden. Their rectangles,
    // disabled flags and string ids are not compared, so those may change without failing here.
    for (const auto& extra : extras) {
        const ControlTemplate* control = FindControl(SettingsDialogTemplate(), extra.id);
        ASSERT_NE(control, nullptr) << extra.id;
        EXPECT_EQ(control->kind, extra.kind) << extra.id;
        EXPECT_STREQ(control->designText, extra.text);
        EXPECT_TRUE(control->hidden) << extra.id;
    }
}

TEST(DialogTemplates, NoDeviceDialog) {
    const DialogTemplate& dialog = NoDeviceDialogTemplate();
    EXPECT_EQ(dialog.id, 136);
    EXPECT_EQ(dialog.width, 196);
    EXPECT_EQ(dialog.height, 57);
    EXPECT_STREQ(dialog.fontName, "MS Shell Dlg");
    EXPECT_EQ(dialog.fontPointSize, 8);
    // The template keeps __MODEL__ as it is; the running panel's titles have the model name in
    // that place.
    EXPECT_STREQ(dialog.caption, "__MODEL__ Driver Settings");
    EXPECT_TRUE(dialog.modalFrame && dialog.captionBar);
    EXPECT_FALSE(dialog.systemMenu);  // the dialog adds it when it opens
    // Together with the three table rows, whose ids differ, this count rules out an extra control.
    EXPECT_EQ(dialog.controls.size(), 3u);
    ExpectControls(dialog, kNoDeviceControls);
}

TEST(DialogTemplates, ControlIdsAreUnique) {
    for (const DialogTemplate* dialog : {&SettingsDialogTemplate(), &NoDeviceDialogTemplate()}) {
        // A new set for each dialog, since ids such as 1 and 1035 occur in both.
        std::set<int> ids;
        for (const ControlTemplate& control : dialog->controls) {
            if (control.id != -1) {
                // The second member is false when the id was already in the set. Locate returns
                // the first match, so a duplicate would hide the later control.
                EXPECT_TRUE(ids.insert(control.id).second) << control.id;
            }
        }
    }
}

TEST(DialogTemplates, LookupByTemplateAndControlId) {
    // Compares addresses: the lookup has to return the very object the accessor returns, not an
    // equal copy.
    EXPECT_EQ(FindDialogTemplate(187), &SettingsDialogTemplate());
    EXPECT_EQ(FindDialogTemplate(136), &NoDeviceDialogTemplate());
    EXPECT_EQ(FindDialogTemplate(188), nullptr);
    EXPECT_EQ(FindControl(NoDeviceDialogTemplate(), -1), nullptr);
    // 1043 exists in the settings dialog only, so the search must stay within the dialog it is
    // given.
    EXPECT_EQ(FindControl(NoDeviceDialogTemplate(), 1043), nullptr);
    ASSERT_NE(FindControl(SettingsDialogTemplate(), 1043), nullptr);
    EXPECT_STREQ(FindControl(SettingsDialogTemplate(), 1043)->designText, "Apply");
}

}  // namespace
}  // namespace quill::panel
