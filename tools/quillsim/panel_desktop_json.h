// What the desktop showed of the panel, as `quillsim panel` reports it: the dialog's visible
// controls, the message boxes with the user's answers and the files the panel opened.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/sim/ui/desktop.h"

namespace quill::tools {

nlohmann::json DialogJson(const sim::DialogView& dialog);
nlohmann::json MessageBoxesJson(const std::vector<sim::MessageBoxView>& boxes);
nlohmann::json ShellOpensJson(const std::vector<sim::ShellOpenRecord>& opens);

}  // namespace quill::tools
