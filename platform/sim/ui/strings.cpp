// String tables of the simulated machine's programs. The tables belong to the program image
// (one per host program, registered once); the user's interface language is the desktop's.
#include "platform/ui/strings.h"

#include <map>
#include <mutex>

#include "platform/sim/ui/desktop.h"

namespace quill::ui {

namespace {

struct Tables {
    std::mutex lock;
    std::map<LanguageId, std::map<std::uint32_t, std::string>> byLanguage;
};

Tables& Registered() {
    static Tables tables;
    return tables;
}

}  // namespace

void RegisterStringTable(LanguageId language, std::span<const StringEntry> entries) {
    std::map<std::uint32_t, std::string> table;
    for (const StringEntry& e : entries) table[e.id] = e.text != nullptr ? e.text : "";
    Tables& tables = Registered();
    std::lock_guard<std::mutex> hold(tables.lock);
    tables.byLanguage[language] = std::move(table);
}

LanguageId UserInterfaceLanguage() {
    const sim::Desktop* desktop = sim::Desktop::TryCurrent();
    return desktop != nullptr ? desktop->language() : kEnglishUnitedStates;
}

std::optional<std::string> LoadString(std::uint32_t id) {
    const LanguageId user = UserInterfaceLanguage();
    const LanguageId order[] = {user, NeutralLanguage(user), kEnglishUnitedStates};
    Tables& tables = Registered();
    std::lock_guard<std::mutex> hold(tables.lock);
    for (LanguageId language : order) {
        auto table = tables.byLanguage.find(language);
        if (table == tables.byLanguage.end()) continue;
        auto entry = table->second.find(id);
        if (entry != table->second.end()) return entry->second;
    }
    return std::nullopt;
}

}  // namespace quill::ui
