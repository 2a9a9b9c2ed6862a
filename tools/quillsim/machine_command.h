// `quillsim machine`: boots a simulated machine, shows its clock, registry roots and object
// namespace, runs a timer-driven workload and reports how fast virtual time ran.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable;

void AddMachineCommand(CLI::App& app, CommandTable& commands);
// The default job while nothing bigger exists: the machine run with default options.
int RunMachineDefault();

}  // namespace quill::tools
