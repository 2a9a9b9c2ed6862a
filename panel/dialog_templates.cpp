/*
 * Holds the panel's two dialogs as compile-time tables and finds a template or a control in them
 * by id. Each dialog is a control array plus a DialogTemplate whose span views that array, so the
 * array has to be defined first and both live for the whole program. A static_assert checks the
 * geometry during the build. The accessors and finders hand out references and pointers into these
 * constants, so callers neither free nor change what they get.
 */
#include "panel/dialog_templates.h"

namespace quill::panel {
namespace {

// Through the enum itself: clang 14 does not accept an alias in a using-enum declaration.
using enum ui::ControlKind;

// Both templates use this face and size. The rectangles are in units of this font, so a change
// here rescales both dialogs without touching a row.
constexpr const char* kTemplateFont = "MS Shell Dlg";
constexpr int kTemplateFontPoints = 8;

// Nesting exists only in the coordinates: the performance group spans x 26 to 203 and y 98 to 131,
// inside the buffer group's 12 to 216 and 57 to 137. Moving an outer box therefore means moving
// the rows within it by hand. A row with text string 0 keeps its design text until code sets
// another, and a row with id -1 cannot be reached through FindControl.
constexpr ControlTemplate kSettingsControls[] = {
    // id, kind, design text, {x, y, width, height}, hidden, disabled, text string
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
    // The level labels are moved under the slider's ticks when the dialog opens; the design
    // x positions below only spread them evenly.
    {1050, CentredLabel, "1", {51, 83, 8, 8}, false, false, 0},
    {1051, CentredLabel, "2", {63, 83, 8, 8}, false, false, 0},
    {1052, CentredLabel, "3", {75, 83, 8, 8}, false, false, 0},
    {1053, CentredLabel, "4", {87, 83, 8, 8}, false, false, 0},
    {1054, CentredLabel, "5", {99, 83, 8, 8}, false, false, 0},
    {1055, CentredLabel, "6", {111, 83, 8, 8}, false, false, 0},
    {1056, CentredLabel, "7", {123, 83, 8, 8}, false, false, 0},
    {1057, CentredLabel, "8", {135, 83, 8, 8}, false, false, 0},
    {1058, CentredLabel, "9", {147, 83, 8, 8}, false, false, 0},
    {1059, CentredLabel, "10", {159, 83, 9, 8}, false, false, 0},
    {1060, CentredLabel, "11", {171, 83, 9, 8}, false, false, 0},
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
    {1032,
     CentredLabel,
     "Copyright (C) 2026 Quill developers. All rights reserved.",
     {7, 275, 215, 8},
     false,
     false,
     0},
    {1035, PushButton, "Show \"README\"", {7, 290, 90, 14}, false, false, 33117},
    {1, DefaultPushButton, "CLOSE", {162, 290, 60, 14}, false, false, 32937},
    // Controls the template carries but the dialog never shows. No rectangles are given for
    // them; these are our own, chosen in free space inside the dialog: two check boxes left of
    // the attribution in the ASIO group, one right of the buffer-size line, one and a label
    // right of the rate list, and a label between the README and Close buttons.
    {1004, CheckBox, "Use ASIO Direct Monitor", {23, 176, 64, 10}, true, false, 0},
    {1088, CheckBox, "Use Multichannel WDM Audio Port", {23, 188, 64, 10}, true, false, 0},
    {1005, CheckBox, "ASIO in Light", {150, 163, 62, 10}, true, false, 0},
    {1173, CheckBox, "", {146, 24, 70, 10}, true, false, 0},
    {1067, Label, "", {146, 36, 70, 8}, true, false, 0},
    {1068, Label, "", {100, 293, 58, 8}, true, false, 0},
};

// Ids are unique within one template, not across both. Id 1035 is the README button in either
// dialog, with the same string 33117, but id 1 reads "OK" from string 33114 here and "CLOSE" from
// 32937 in the settings dialog. That is why FindControl needs the dialog as well as the id.
constexpr ControlTemplate kNoDeviceControls[] = {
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

// The right-most rows end at x 222 and the bottom buttons at y 304, which leaves 6 units free on
// both sides. A taller or wider layout needs these two numbers raised too, or the build stops at
// the assert below.
constexpr DialogTemplate kSettingsDialog{kSettingsDialogId,
                                         228,
                                         310,
                                         kTemplateFont,
                                         kTemplateFontPoints,
                                         "__MODEL__ Driver Settings",
                                         /*modalFrame=*/true,
                                         /*captionBar=*/true,
                                         /*systemMenu=*/false,
                                         kSettingsControls};

// The text row reaches x 186 and the buttons reach y 50, so both fit in 196 by 57. The caption
// here stays in place when NoDeviceDialog gets an empty title.
constexpr DialogTemplate kNoDeviceDialog{kNoDeviceDialogId,
                                         196,
                                         57,
                                         kTemplateFont,
                                         kTemplateFontPoints,
                                         "__MODEL__ Driver Settings",
                                         /*modalFrame=*/true,
                                         /*captionBar=*/true,
                                         /*systemMenu=*/false,
                                         kNoDeviceControls};

// Tests the four edges of each control against the dialog's size and stops at the first one that
// sticks out. It is constexpr so that the assert below can run it during the build. A dialog
// without controls passes.
constexpr bool InsideDialog(const DialogTemplate& dialog) {
    for (const ControlTemplate& control : dialog.controls) {
        const DialogRect& r = control.rect;
        // The far edge may touch the border, hence > and not >=. For the CLOSE button, 162 + 60 =
        // 222 is within 228 and 290 + 14 = 304 is within 310.
        if (r.x < 0 || r.y < 0 || r.x + r.width > dialog.width || r.y + r.height > dialog.height) {
            return false;
        }
    }
    return true;
}
// Hidden rows are checked like visible ones, so a control the dialog never shows still needs a
// rectangle inside it.
static_assert(InsideDialog(kSettingsDialog) && InsideDialog(kNoDeviceDialog));

}  // namespace

const DialogTemplate& SettingsDialogTemplate() {
    return kSettingsDialog;
}
const DialogTemplate& NoDeviceDialogTemplate() {
    return kNoDeviceDialog;
}

// Compares the id with the two known ones. A further dialog needs its own line here, besides its
// tables and a place in the assert above.
const DialogTemplate* FindDialogTemplate(std::uint16_t id) {
    if (id == kSettingsDialogId) return &kSettingsDialog;
    if (id == kNoDeviceDialogId) return &kNoDeviceDialog;
    return nullptr;
}

// Scans the rows in table order and returns the first match, so a second row with the same id in
// one template would never be found. The pointer refers to the row in the dialog's own array and
// is valid as long as that array is.
const ControlTemplate* FindControl(const DialogTemplate& dialog, int id) {
    // Several rows share -1, so without this test the search would return whichever of them comes
    // first, here an etched frame.
    if (id == -1) return nullptr;
    for (const ControlTemplate& control : dialog.controls) {
        if (control.id == id) return &control;
    }
    return nullptr;
}

}  // namespace quill::panel
