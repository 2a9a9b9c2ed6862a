// The panel's string tables, one per language, generated at build time from
// panel/strings/panel_strings.tsv. The lookup has no fallback: choosing another language when a
// string is missing is the platform's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quill::panel {

// A resource language identifier: primary language in the low 10 bits, sub-language above.
using LanguageId = std::uint16_t;
using StringId = std::uint16_t;

struct PanelStringEntry {
    LanguageId language;
    StringId id;
    const char* text;  // UTF-8, never empty
};

// The languages that carry a table, in the order of the source file (English first).
std::span<const LanguageId> PanelLanguages();

// Every entry, sorted by language, then string id.
std::span<const PanelStringEntry> PanelStringTable();

// The text of string `id` in exactly `language`, or nullptr when that table lacks it.
const char* PanelString(LanguageId language, StringId id);

}  // namespace quill::panel
