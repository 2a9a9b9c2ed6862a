// String tables follow the system's language order: the exact language, its neutral form,
// then English (United States).
#include <gtest/gtest.h>

#include "platform/ui/strings.h"
#include "ui_fixture.h"

namespace quill {
namespace {

using testing::UiTest;
using StringsTest = UiTest;

constexpr ui::StringEntry kEnglish[] = {{1, "Driver Settings"}, {2, "Close"}};
constexpr ui::StringEntry kJapanese[] = {{1, "ドライバーの設定"}};
constexpr ui::StringEntry kGerman[] = {{1, "Treibereinstellungen"}, {2, "Schließen"}};
constexpr ui::StringEntry kSwissGerman[] = {{1, "Treibereinstellungen (Schweiz)"}};

TEST_F(StringsTest, LookupFallsBackFromTheExactLanguageToTheNeutralOneToEnglish) {
    ui::RegisterStringTable(0x409, kEnglish);
    ui::RegisterStringTable(0x411, kJapanese);
    ui::RegisterStringTable(0x07, kGerman);
    ui::RegisterStringTable(0x807, kSwissGerman);
    struct Case {
        ui::LanguageId language;
        std::uint32_t id;
        std::optional<std::string> expected;
    };
    for (const Case& c : {
             Case{0x409, 1, "Driver Settings"},
             Case{0x411, 1, "ドライバーの設定"},
             Case{0x411, 2, "Close"},                           // no Japanese entry: English
             Case{0x407, 2, "Schließen"},                       // German (Germany): the neutral table
             Case{0x807, 1, "Treibereinstellungen (Schweiz)"},  // the exact table first
             Case{0x807, 2, "Schließen"},                       // then the neutral one
             Case{0x419, 1, "Driver Settings"},                 // Russian has no table
             Case{0x809, 2, "Close"},                           // English (UK): English (US)
             Case{0x409, 99, std::nullopt},
         }) {
        desktop().setLanguage(c.language);
        EXPECT_EQ(ui::UserInterfaceLanguage(), c.language);
        EXPECT_EQ(ui::LoadString(c.id), c.expected) << std::hex << c.language << " " << std::dec << c.id;
    }
}

}  // namespace
}  // namespace quill
