// `quillsim campaign`: the fault campaign's table of scenarios and phases.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable;

void AddCampaignCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
