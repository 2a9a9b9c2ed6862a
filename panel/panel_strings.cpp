/*
 * Wraps the generated string arrays and their separately defined lengths in spans, and looks up
 * one text by language and id.
 */
#include "panel/panel_strings.h"

#include <algorithm>

namespace quill::panel {

// Defined in the generated table source.
extern const PanelStringEntry kPanelStringEntries[];
extern const std::size_t kPanelStringEntryCount;
extern const LanguageId kPanelLanguageIds[];
extern const std::size_t kPanelLanguageCount;

std::span<const LanguageId> PanelLanguages() {
    return {kPanelLanguageIds, kPanelLanguageCount};
}

std::span<const PanelStringEntry> PanelStringTable() {
    return {kPanelStringEntries, kPanelStringEntryCount};
}

const char* PanelString(LanguageId language, StringId id) {
    const auto table = PanelStringTable();
    const auto before = [](const PanelStringEntry& entry, std::pair<LanguageId, StringId> key) {
        return std::pair{entry.language, entry.id} < key;
    };
    // The binary search relies on the table being sorted by language, then id. It yields the first
    // entry not below the key, which may be the end or a neighbouring string, so the result is
    // compared again before use.
    const auto found =
        std::lower_bound(table.begin(), table.end(), std::pair{language, id}, before);
    if (found == table.end() || found->language != language || found->id != id) return nullptr;
    return found->text;
}

}  // namespace quill::panel
