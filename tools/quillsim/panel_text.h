// `quillsim panel`: its report as a person reads it.
#pragma once

#include <nlohmann/json.hpp>

namespace quill::tools {

void PrintPanelReport(const nlohmann::json& report);

}  // namespace quill::tools
