// String tables by language. A program registers its tables once, before it loads strings;
// LoadString picks the table as the system does for the user's interface language: the exact
// language, then its neutral form (primary language only), then English (United States).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quill::ui {

// A language identifier: primary language in the low 10 bits, region above; a neutral
// language has region 0 (0x07 German, 0x409 English (United States)).
using LanguageId = std::uint16_t;
inline constexpr LanguageId kEnglishUnitedStates = 0x409;
constexpr LanguageId NeutralLanguage(LanguageId language) { return language & 0x3FF; }

struct StringEntry {
    std::uint32_t id = 0;
    const char* text = "";  // UTF-8
};

// Replaces the program's table for that language.
void RegisterStringTable(LanguageId language, std::span<const StringEntry> entries);
// The string in the user's interface language, or empty when no table in the lookup order
// holds it.
std::optional<std::string> LoadString(std::uint32_t id);
LanguageId UserInterfaceLanguage();

}  // namespace quill::ui
