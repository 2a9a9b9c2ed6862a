#include "panel/text_fit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "panel/dialog_templates.h"
#include "panel/panel_strings.h"

namespace quill::panel {
namespace {

using Lines = std::vector<std::string>;

TEST(TextFit, AdvancesReproduceTheTemplateFontsBaseUnit) {
    // The dialog manager's average: the width of A-Z a-z over 26, rounded up by half.
    const int alphabet = TextWidthPixels("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ((alphabet / 26 + 1) / 2, kBaseUnitXPixels);
}

TEST(TextFit, DialogUnitsMapToPixels) {
    EXPECT_EQ(DialogUnitsToPixelsX(54), 81);
    EXPECT_EQ(DialogUnitsToPixelsX(4), 6);
    EXPECT_EQ(DialogUnitsToPixelsY(8), 13);
    EXPECT_EQ(DialogUnitsToPixelsY(24), 39);
}

TEST(TextFit, FullWidthAndUnknownCharactersCountAsOneEm) {
    EXPECT_EQ(TextWidthPixels("設定"), 2 * kEmPixels);
    EXPECT_EQ(TextWidthPixels("\xF0\x9F\x8E\xB5"), kEmPixels);  // outside the table
    EXPECT_EQ(TextWidthPixels("\xC3"), kEmPixels);              // truncated sequence
    EXPECT_EQ(TextWidthPixels("ab"), TextWidthPixels("a") + TextWidthPixels("b"));
}

TEST(TextFit, WrapsLikeAMultiLineStaticText) {
    const int word = TextWidthPixels("alpha");
    const int pair = TextWidthPixels("alpha beta");
    const int em = kEmPixels;
    const struct {
        const char* text;
        int width;
        Lines lines;
    } cases[] = {
        {"alpha beta", pair, {"alpha beta"}},
        {"alpha beta", pair - 1, {"alpha", "beta"}},
        {"alpha beta gamma", word, {"alpha", "beta", "gamma"}},
        {"alpha\nbeta", 1000, {"alpha", "beta"}},
        {"alpha\n\nbeta", 1000, {"alpha", "", "beta"}},
        {"Konfigurationsänderungen x",
         word,
         {"Konfigurationsänderungen", "x"}},  // a long word stays whole
        {"設定の変更を適用しますか？", 5 * em, {"設定の変更", "を適用しま", "すか？"}},
        {"変更を適用。", 5 * em, {"変更を適", "用。"}},  // the full stop never starts a line
        {"「README」を表示", 4 * em, {"「README」", "を表示"}},
    };
    for (const auto& c : cases) EXPECT_EQ(WrapText(c.text, c.width), c.lines) << c.text;
}

TEST(TextFit, StaticTextsWrapAndSingleLineControlsDoNot) {
    const DialogRect wide{0, 0, 80, 8};
    const DialogRect twoLines{0, 0, 80, 19};
    const std::string text = "Apply configuration changes?";
    const int width = TextWidthPixels(text);

    const TextFit oneLineLabel = FitText(ControlKind::Label, wide, text);
    EXPECT_EQ(oneLineLabel.availableLines, 1);
    EXPECT_EQ(oneLineLabel.neededLines, 2);
    EXPECT_EQ(oneLineLabel.OverflowLines(), 1);
    EXPECT_EQ(oneLineLabel.OverflowPixels(), 0);
    EXPECT_TRUE(FitText(ControlKind::CentredLabel, twoLines, text).Fits());

    const TextFit button = FitText(ControlKind::PushButton, twoLines, text);
    EXPECT_EQ(button.neededLines, 1);
    EXPECT_EQ(button.neededWidth, width);
    EXPECT_EQ(button.OverflowPixels(), width - button.availableWidth);
    EXPECT_GT(button.OverflowPixels(), 0);
    EXPECT_LT(FitText(ControlKind::CheckBox, wide, "x").availableWidth, DialogUnitsToPixelsX(80));
}

// Runs over every text that a template shows, in every language, including the texts the
// dialog formats at run time into controls whose design text is only a placeholder.
std::string Expand(std::string text, const std::vector<std::string>& arguments) {
    std::size_t next = 0;
    for (std::size_t at = text.find('%'); at != std::string::npos && next < arguments.size();
         at = text.find('%', at)) {
        const std::size_t end = text.find_first_of("ds", at);
        const std::string& argument = arguments[next++];
        text.replace(at, end - at + 1, argument);
        at += argument.size();
    }
    return text;
}

std::string Replace(std::string text, const std::string& token, const std::string& by) {
    for (auto at = text.find(token); at != std::string::npos;
         at = text.find(token, at + by.size())) {
        text.replace(at, token.size(), by);
    }
    return text;
}

struct RuntimeText {
    int controlId;
    StringId stringId;
    std::vector<std::string> arguments;  // the widest values the control shows
};

const RuntimeText kRuntimeTexts[] = {
    {1046, 32957, {"16384", "352800"}},  // level 9 at the highest rate the panel offers
    {1046, 33136, {}},
    {1033, 33093, {}},
    {1032, 33094, {}},
    {1101, 0, {"OOOOOOOOOO"}},  // the longest meter
};

std::string RuntimeTextIn(LanguageId language, const RuntimeText& runtime) {
    if (runtime.stringId == 0) return runtime.arguments.front();
    std::string text = Expand(PanelString(language, runtime.stringId), runtime.arguments);
    text = Replace(text, "__MODEL__", "QZ-7K");
    return Replace(text, "__VERSION__", "Ver.10.10.10");
}

std::string Describe(LanguageId language, int controlId, const std::string& text,
                     const TextFit& fit) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", language);
    return std::string("language 0x") + hex + " control " + std::to_string(controlId) + " \"" +
           text + "\": needs " + std::to_string(fit.neededWidth) + " px x " +
           std::to_string(fit.neededLines) + " lines, has " + std::to_string(fit.availableWidth) +
           " px x " + std::to_string(fit.availableLines);
}

// Texts of the product's own English layout that our estimate finds too wide. The estimate errs
// wide (the reference font's capitals are broader than the template font's), so a small excess
// is accepted rather than changing the layout; the excess stays bounded here.
const struct {
    std::uint16_t dialogId;
    const char* text;
    int toleratedPixels;
} kAcceptedEnglishExcess[] = {
    // The rate list's label, shown untranslated in every language: 78 px in a 72-pixel label.
    {kSettingsDialogId, "SAMPLE RATE:", 6},
};

bool IsAcceptedExcess(const DialogTemplate& dialog, const ControlFit& control) {
    for (const auto& accepted : kAcceptedEnglishExcess) {
        if (accepted.dialogId == dialog.id && control.text == accepted.text) {
            EXPECT_LE(TextWidthPixels(control.text),
                      control.fit.availableWidth + accepted.toleratedPixels);
            return true;
        }
    }
    return false;
}

TEST(TextFit, EveryVisibleTextFitsItsControlInEveryLanguage) {
    for (const DialogTemplate* dialog : {&SettingsDialogTemplate(), &NoDeviceDialogTemplate()}) {
        for (LanguageId language : PanelLanguages()) {
            for (const ControlFit& control : CheckTemplateFit(*dialog, language)) {
                if (control.hidden || IsAcceptedExcess(*dialog, control))
                    continue;  // hidden: never shown
                EXPECT_TRUE(control.fit.Fits())
                    << Describe(language, control.controlId, control.text, control.fit);
            }
        }
    }
    for (LanguageId language : PanelLanguages()) {
        for (const RuntimeText& runtime : kRuntimeTexts) {
            const ControlTemplate* control =
                FindControl(SettingsDialogTemplate(), runtime.controlId);
            ASSERT_NE(control, nullptr);
            const std::string text = RuntimeTextIn(language, runtime);
            const TextFit fit = FitText(control->kind, control->rect, text);
            EXPECT_TRUE(fit.Fits()) << Describe(language, runtime.controlId, text, fit);
        }
    }
}

TEST(TextFit, ReportCoversEveryTextBearingControl) {
    const auto report = CheckTemplateFit(NoDeviceDialogTemplate(), 0x0007);
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0].controlId, 1041);
    EXPECT_EQ(report[0].text, PanelString(0x0007, 33100));
    // A language without a table keeps the design texts.
    EXPECT_EQ(CheckTemplateFit(NoDeviceDialogTemplate(), 0x0419)[2].text, "OK");
}

}  // namespace
}  // namespace quill::panel
