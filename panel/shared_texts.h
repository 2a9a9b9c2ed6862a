// The texts the panel takes from the package's shared registry key and its string tables: the
// README's path, the version and copyright lines and the panel's title. The installation
// writes the key; the panel only reads it.
#pragma once

#include <optional>
#include <string>

namespace quill::panel {

// The shared key below HKEY_CLASSES_ROOT.
inline constexpr const char* kSharedKeyPath = "CLSID\\{5D0E3B21-7C44-4f0a-9E13-2A6B8C4F7D01}\\QLID0042";
// A text value this size or larger counts as missing.
inline constexpr unsigned kSharedTextBufferBytes = 360;

// A text value of the shared key in UTF-8 (null or empty name: the default value); empty when
// the key or value is missing, not a text, or too long.
std::optional<std::string> ReadSharedKeyText(const char16_t* valueName);

// The installation folder joined with the README's relative path in the user's language, or
// empty when either is missing.
std::string ReadmePath();
bool ReadmeExists();
// Hands an existing README to the shell's "open" verb; a missing one does nothing.
void OpenReadme();

// "QZ-7K Driver <version>" in the user's language; empty without a version value.
std::string VersionLine();
// The package's copyright line, else the built-in notice; empty when neither exists.
std::optional<std::string> CopyrightLine();
// The panel's title in the user's language with the model name filled in.
std::string PanelTitle();

}  // namespace quill::panel
