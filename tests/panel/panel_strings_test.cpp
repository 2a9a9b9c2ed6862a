/*
 * Checks the panel's string table from three sides: that it is complete, that translations fit the
 * English text, and that chosen texts are exact. The list of ids below is the reference for
 * completeness, so a string added to the table must be added there too. Format checks compare each
 * language with English through two small text scanners. Lookups return null for a missing string,
 * and tests that build a std::string from a lookup rely on the table being complete.
 */
#include "panel/panel_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace quill::panel {
namespace {

// The reference language: its conversions, tokens and line breaks are what the other languages are
// measured against.
constexpr LanguageId kEnglish = 0x0409;

// Every string the panel's dialogs and messages use.
constexpr StringId kPanelStringIds[] = {
    129,   32912, 32937, 32938, 32943, 32953, 32954, 32955, 32956, 32957, 33088,
    33089, 33090, 33091, 33093, 33094, 33095, 33100, 33101, 33102, 33103, 33108,
    33111, 33114, 33116, 33117, 33124, 33125, 33128, 33134, 33135, 33136, 57344};

// Lists the printf conversions in order with their flags and widths, so "%5d samples (%6d Hz)"
// gives "%5d" and "%6d". Comparing these lists catches a changed width as well as a missing
// number.
std::vector<std::string> Conversions(const std::string& text) {
    // Static, so the pattern is compiled once. "%%" is matched as a conversion of its own. A blank
    // is a valid flag, so a percent sign followed by a blank and a letter also counts.
    static const std::regex conversion("%[-+ #0]*[0-9]*(\\.[0-9]+)?[a-zA-Z%]");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion);
         it != std::sregex_iterator(); ++it) {
        found.push_back(it->str());
    }
    return found;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes after each match, so matches never overlap. The text looked for must not
    // be empty, or the position would never move on.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

TEST(PanelStrings, CarriesTheEightLanguagesEnglishFirst) {
    const std::vector<LanguageId> expected{0x0409, 0x0411, 0x0007, 0x000C,
                                           0x0010, 0x000A, 0x0013, 0x0016};
    const auto languages = PanelLanguages();
    // The order is compared too, not just the set, so English has to stay first. The range is
    // copied into a vector so that both sides have the same type.
    EXPECT_EQ(std::vector<LanguageId>(languages.begin(), languages.end()), expected);
}

TEST(PanelStrings, EveryTableHoldsExactlyThePanelsStringsNonEmpty) {
    for (LanguageId language : PanelLanguages()) {
        for (StringId id : kPanelStringIds) {
            const char* text = PanelString(language, id);
            // A missing string has to stop the test here: EXPECT_STRNE treats null as different
            // from "" and would let it pass.
            ASSERT_NE(text, nullptr)
                << "language 0x" << std::hex << language << std::dec << " id " << id;
            EXPECT_STRNE(text, "")
                << "language 0x" << std::hex << language << std::dec << " id " << id;
        }
    }
    // The other direction: an entry whose id is not in the list above fails, so leftover strings
    // cannot stay in the table unnoticed.
    for (const PanelStringEntry& entry : PanelStringTable()) {
        EXPECT_TRUE(std::ranges::find(kPanelStringIds, entry.id) != std::end(kPanelStringIds))
            << entry.id;
    }
    // With every pair of language and id found above, an equal count leaves no room for duplicates
    // or for entries of another language: 33 ids in 8 languages make 264 entries.
    EXPECT_EQ(PanelStringTable().size(), std::size(kPanelStringIds) * PanelLanguages().size());
}

// A miss must come back as null, not as English text, whether the language, the region or the id
// is unknown. The last check shows that an exact pair is still found.
TEST(PanelStrings, LookupHasNoFallback) {
    EXPECT_EQ(PanelString(0x0419, 129), nullptr);  // a language without a table
    EXPECT_EQ(PanelString(0x0809, 129), nullptr);  // English of another region: the platform's job
    EXPECT_EQ(PanelString(kEnglish, 130), nullptr);
    EXPECT_STREQ(PanelString(0x0411, 32937), "閉じる");
}

TEST(PanelStrings, TranslationsKeepFormatsTokensAndLineBreaks) {
    for (StringId id : kPanelStringIds) {
        // A std::string cannot be built from null, so this loop depends on each id being present
        // in every language, as the completeness test checks.
        const std::string english = PanelString(kEnglish, id);
        for (LanguageId language : PanelLanguages()) {
            const std::string text = PanelString(language, id);
            SCOPED_TRACE("language 0x" + std::to_string(language) + " id " + std::to_string(id) +
                         ": " + text);
            // Numbers are filled in by position, so the order must match as well: a translation
            // that put the rate before the sample count would show each number in the other's
            // place.
            EXPECT_EQ(Conversions(text), Conversions(english));
            EXPECT_EQ(Count(text, "__MODEL__"), Count(english, "__MODEL__"));
            EXPECT_EQ(Count(text, "__VERSION__"), Count(english, "__VERSION__"));
            EXPECT_EQ(Count(text, "\n"), Count(english, "\n"));
        }
    }
}

TEST(PanelStrings, EnglishTextsAreTheProductTexts) {
    const struct {
        StringId id;
        const char* text;
    } cases[] = {
        {129, "Default"},
        {32912, "Apply configuration changes?"},
        {32937, "Close"},
        {32938, "Revert"},
        {32943, "ASIO Buffer Size:"},
        {32953,
         "The unit's sampling frequency has been changed (%6d Hz). Please restart the program "
         "you're using."},
        {32954, "INTERNAL"},
        {32955, "EXTERNAL (%6d Hz)"},
        {32956, "EXTERNAL (Unlock)"},
        {32957, "%5d samples (%6d Hz)"},
        {33088, "__MODEL__ Driver Settings"},
        {33089, "To make settings, connect the device and then execute once again."},
        {33090,
         "Device currently used by another application.\nTo have settings take effect, quit all "
         "such "
         "applications, then restart the application."},
        {33091, "To have settings changes take effect, switch the power off, then on again."},
        {33093, "__MODEL__ Driver __VERSION__"},
        {33095, "Readme\\Readme_EN.htm"},
        {33100, "The device is not connected.\nPlease connect the device before you execute."},
        {33101, "Audio Buffer Size"},
        {33102, "Min."},
        {33103, "Max."},
        {33108, "ASIO Setting"},
        {33111, "ASIO Technology by\nSteinberg Media Technologies GmbH"},
        {33114, "OK"},
        {33116, "Apply"},
        {33117, "Show \"README\""},
        {33124, "Real Time:"},
        {33125, "Stability:"},
        {33128, "Audio Streaming Performance"},
        {33134, "Windows sound Setting"},
        {33135, "Match with the ASIO sample rate"},
        {33136, "--- samples (--- Hz)"},
    };
    for (const auto& c : cases) EXPECT_STREQ(PanelString(kEnglish, c.id), c.text) << c.id;
}

TEST(PanelStrings, ReadmeNamesAndTitlesArePerLanguage) {
    // The README path is itself a table string, so each language names its own file. The title
    // keeps its __MODEL__ token in every language, although the words around it change.
    const struct {
        LanguageId language;
        const char* readme;
        const char* title;
    } cases[] = {
        {0x0409, "Readme\\Readme_EN.htm", "__MODEL__ Driver Settings"},
        {0x0411, "Readme\\Readme_JP.htm", "__MODEL__ Driver の設定"},
        {0x0007, "Readme\\Readme_DE.htm", "__MODEL__ Treibereinstellungen"},
        {0x000C, "Readme\\Readme_FR.htm", "__MODEL__ Paramètres du pilote"},
        {0x0010, "Readme\\Readme_IT.htm", "__MODEL__ Impostazioni del driver"},
        {0x000A, "Readme\\Readme_ES.htm", "__MODEL__ Configuración del controlador"},
        {0x0013, "Readme\\Readme_NL.htm", "__MODEL__ Stuurprogramma-instellingen"},
        {0x0016, "Readme\\Readme_PT.htm", "__MODEL__ Configurações do Driver"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(PanelString(c.language, 33095), c.readme) << std::hex << c.language;
        EXPECT_STREQ(PanelString(c.language, 33088), c.title) << std::hex << c.language;
    }
}

TEST(PanelStrings, SameTextInEveryLanguage) {
    // The message-box caption is a single blank; the attribution and OK are not translated.
    for (LanguageId language : PanelLanguages()) {
        // The caption is one blank and not an empty string, which also lets it pass the check that
        // no string is empty.
        EXPECT_STREQ(PanelString(language, 57344), " ");
        EXPECT_STREQ(PanelString(language, 33111),
                     "ASIO Technology by\nSteinberg Media Technologies GmbH");
        EXPECT_STREQ(PanelString(language, 33114), "OK");
    }
}

TEST(PanelStrings, CopyrightNoticeIsOneLine) {
    for (LanguageId language : PanelLanguages()) {
        const std::string notice = PanelString(language, 33094);
        // Only the shape and the year are checked here, for every language. The English wording is
        // compared in full by the dialog's opening test.
        EXPECT_EQ(notice.find('\n'), std::string::npos);
        EXPECT_NE(notice.find("2026"), std::string::npos) << notice;
    }
}

}  // namespace
}  // namespace quill::panel
