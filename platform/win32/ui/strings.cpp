// String tables are the module's STRINGTABLE resources, one per language, generated from the
// same source as the tables the simulated machine registers. LoadString chooses the language
// itself (the user's interface language, its neutral form, then English (United States)) and
// looks string by string, so a table that lacks a string falls through to the next language.
#include "platform/ui/strings.h"

#include <algorithm>
#include <vector>

#include "platform/win32/ui/text.h"
#include "platform/win32/ui/this_module.h"

namespace quill::ui {

namespace {

// Strings live in blocks of 16: string id goes to block id / 16 + 1.
constexpr std::uint32_t kStringsPerBlock = 16;
// The resource type of string blocks (RT_STRING), in its wide form.
const LPCWSTR kStringBlockType = MAKEINTRESOURCEW(6);

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
    reinterpret_cast<std::vector<LanguageId>*>(found)->push_back(language);
    return TRUE;
}

// The languages that carry the block of this string.
std::vector<LanguageId> BlockLanguages(HMODULE module, std::uint32_t block) {
    std::vector<LanguageId> languages;
    EnumResourceLanguagesW(module, kStringBlockType, MAKEINTRESOURCEW(block), CollectLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
    return languages;
}

// The string in that language's block; empty when the block has no such string.
std::optional<std::string> StringInBlock(HMODULE module, std::uint32_t id, LanguageId language) {
    const std::uint32_t block = id / kStringsPerBlock + 1;
    HRSRC resource = FindResourceExW(module, kStringBlockType, MAKEINTRESOURCEW(block), language);
    if (resource == nullptr) return std::nullopt;
    HGLOBAL loaded = LoadResource(module, resource);
    const auto* words = static_cast<const WCHAR*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    if (words == nullptr) return std::nullopt;
    const DWORD size = SizeofResource(module, resource) / sizeof(WCHAR);
    // The block holds 16 counted strings; a missing one has length 0.
    DWORD at = 0;
    for (std::uint32_t index = 0; index < kStringsPerBlock && at < size; ++index) {
        const DWORD length = words[at++];
        if (length > size - at) return std::nullopt;
        if (index == id % kStringsPerBlock) {
            if (length == 0) return std::nullopt;
            return win32::Narrow(std::wstring_view(words + at, length));
        }
        at += length;
    }
    return std::nullopt;
}

}  // namespace

// The tables come with the program's resources; what a program registers is not consulted.
void RegisterStringTable(LanguageId, std::span<const StringEntry>) {}

LanguageId UserInterfaceLanguage() { return GetUserDefaultUILanguage(); }

std::optional<std::string> LoadString(std::uint32_t id) {
    if (id > 0xFFFF) return std::nullopt;
    HMODULE module = win32::ThisModule();
    const std::vector<LanguageId> present = BlockLanguages(module, id / kStringsPerBlock + 1);
    const LanguageId user = UserInterfaceLanguage();
    const LanguageId order[] = {user, NeutralLanguage(user), kEnglishUnitedStates};
    for (LanguageId language : order) {
        // Only a table of exactly this language: the system's own fallback is not wanted here.
        if (std::find(present.begin(), present.end(), language) == present.end()) continue;
        if (std::optional<std::string> text = StringInBlock(module, id, language)) return text;
    }
    return std::nullopt;
}

}  // namespace quill::ui
