/*
 * Turns the comma list of user actions into PanelAction records, kept in the order given. The text
 * is cut at commas, and each piece is looked up in one table that also says whether the piece must
 * carry a value. The first bad piece ends the parse with *error set. Actions read before it stay
 * in *actions, so a caller must look at the result before using the list.
 */
#include "tools/quillsim/panel_actions.h"

#include <algorithm>
#include <charconv>

namespace quill::tools {

bool ParsePanelActions(const std::string& list, std::vector<PanelAction>* actions, std::string* error) {
    struct Name {
        const char* name;
        PanelActionKind kind;
        bool takesValue;
    };
    static constexpr Name kNames[] = {
        {"level", PanelActionKind::Level, true},    {"apply", PanelActionKind::Apply, false},
        {"revert", PanelActionKind::Revert, false}, {"default", PanelActionKind::Default, false},
        {"rate", PanelActionKind::Rate, true},      {"device", PanelActionKind::Device, true},
        {"match", PanelActionKind::Match, false},   {"escape", PanelActionKind::Escape, false},
        {"wheel", PanelActionKind::Wheel, false},   {"wait", PanelActionKind::Wait, true},
        {"close", PanelActionKind::Close, false},   {"yes", PanelActionKind::Yes, false},
        {"no", PanelActionKind::No, false},         {"readme", PanelActionKind::Readme, false},
    };
    std::size_t at = 0;
    // An empty list succeeds with no actions. For "apply,", size 6, the first pass leaves at at 6;
    // find then gives npos, min makes that 6, the empty item is skipped and at becomes 7, which
    // ends the loop.
    while (at <= list.size() && !list.empty()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        at = comma + 1;
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const Name* found = nullptr;
        for (const Name& n : kNames)
            if (name == n.name) found = &n;
        if (found == nullptr) {
            *error = "unknown action \"" + item + "\"";
            return false;
        }
        // The whole item is kept as text, so a report can show "level=3" and not just the name.
        PanelAction action{item, found->kind, 0};
        // A mismatch either way is refused: "rate" without a value and "apply=1" with one.
        if (found->takesValue != (equals != std::string::npos)) {
            *error = found->takesValue ? "action \"" + name + "\" needs a value (" + name + "=N)"
                                       : "action \"" + name + "\" takes no value";
            return false;
        }
        if (found->takesValue) {
            const std::string digits = item.substr(equals + 1);
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), action.value);
            // from_chars stops at the first character that is no digit, so "3x" parses as 3 and
            // only the end test refuses it. The upper bound lets the driver narrow the value to
            // int without loss.
            if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
                action.value < 0 || action.value > 10'000'000) {
                *error = "action \"" + item + "\" needs a whole number from 0";
                return false;
            }
        }
        actions->push_back(action);
    }
    return true;
}

}  // namespace quill::tools
