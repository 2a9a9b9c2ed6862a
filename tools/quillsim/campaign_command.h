// `quillsim campaign`: the fault campaign's table of scenarios and phases.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

void AddCampaignCommand(CLI::App& app);

}  // namespace quill::tools
