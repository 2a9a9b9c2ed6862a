/*
 * Builds the panel's display texts from the values of one registry key and the patterns of the
 * string tables, and finds and opens the README the same way. The registry reads share one
 * function that opens and closes the key itself, so no handle is kept between calls. A missing
 * piece leads to a fallback or an empty result, not an error.
 */
#include "panel/shared_texts.h"

#include <array>
#include <cstdint>

#include "panel/panel_settings.h"
#include "panel/panel_string_ids.h"
#include "panel/utf8.h"
#include "platform/ui/strings.h"
#include "platform/user/registry.h"
#include "platform/user/ui_shell.h"

namespace quill::panel {

std::optional<std::string> ReadSharedKeyText(const char16_t* valueName) {
    user::RegistryKey key = 0;
    if (user::RegOpenKeyExA(user::HKEY_CLASSES_ROOT, kSharedKeyPath, user::KEY_READ, &key) != 0) return std::nullopt;
    std::optional<std::string> text;
    std::uint32_t type = 0;
    // The first query passes no buffer and gets just the type and size. A value of 358 bytes still
    // passes, and one of 360 is refused.
    std::uint32_t bytes = 0;
    // Texts are read as the registry keeps them, in UTF-16: any folder name and any sign reads
    // as written, and the size limit counts those bytes.
    if (user::RegQueryValueExW(key, valueName, &type, nullptr, &bytes) == 0 && type == user::REG_SZ &&
        bytes < kSharedTextBufferBytes) {
        std::array<char16_t, kSharedTextBufferBytes / sizeof(char16_t)> buffer{};
        // Room for all but a terminator, which stays even when the value lacks one.
        bytes = static_cast<std::uint32_t>(kSharedTextBufferBytes - sizeof(char16_t));
        // The type is checked again because the value can change between the two calls; one that
        // has outgrown the buffer makes this call fail.
        if (user::RegQueryValueExW(key, valueName, &type, buffer.data(), &bytes) == 0 && type == user::REG_SZ)
            text = Utf16ToUtf8(buffer.data());
    }
    user::RegCloseKey(key);
    return text;
}

std::string ReadmePath() {
    const std::optional<std::string> folder = ReadSharedKeyText(nullptr);
    if (!folder || folder->empty()) return {};
    const std::optional<std::string> relative = ui::LoadString(kStrReadmeName);
    if (!relative) return {};
    return *folder + "\\" + *relative;
}

bool ReadmeExists() {
    const std::string path = ReadmePath();
    return !path.empty() && user::FileExists(path);
}

void OpenReadme() {
    const std::string path = ReadmePath();
    // Checked again here, since the file may have gone after the dialog enabled its button.
    if (path.empty() || !user::FileExists(path)) return;
    user::ShellOpen(path);
}

std::string VersionLine() {
    const std::optional<std::string> version = ReadSharedKeyText(u"version");
    if (!version) return {};
    const std::optional<std::string> pattern = ui::LoadString(kStrVersionLine);
    if (!pattern) return {};
    // The version goes in last, so a model token inside the registry's text is left as it is.
    return ReplaceToken(ReplaceToken(*pattern, "__MODEL__", kModelName), "__VERSION__", *version);
}

std::optional<std::string> CopyrightLine() {
    if (std::optional<std::string> copyright = ReadSharedKeyText(u"copyright")) return copyright;
    return ui::LoadString(kStrBuiltInCopyright);
}

std::string PanelTitle() {
    const std::optional<std::string> title = ui::LoadString(kStrTitle);
    return title ? ReplaceToken(*title, "__MODEL__", kModelName) : std::string();
}

}  // namespace quill::panel
