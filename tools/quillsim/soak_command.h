// `quillsim soak`: everything at once on several devices for a long virtual time, with faults.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable;

void AddSoakCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
