// `quillsim panel --actions`: what the user does to the settings dialog, in order.
#pragma once

#include <string>
#include <vector>

namespace quill::tools {

enum class PanelActionKind { Level, Apply, Revert, Default, Rate, Device, Match, Escape, Wheel, Wait, Close, Yes, No, Readme };

struct PanelAction {
    std::string text;  // as given
    PanelActionKind kind;
    long value = 0;  // level=N, rate=HZ, device=SLOT, wait=MS
};

// "level=3,apply,close" to actions; false with *error naming the first it does not know.
bool ParsePanelActions(const std::string& list, std::vector<PanelAction>* actions, std::string* error);

}  // namespace quill::tools
