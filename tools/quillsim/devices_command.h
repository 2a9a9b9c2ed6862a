// `quillsim devices`: plugs virtual QZ-7Ks, asks each control device from user mode and
// lists what the driver made of each. `quillsim registry`: the registry after such a run.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable;

void AddDevicesCommand(CLI::App& app, CommandTable& commands);
void AddRegistryCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
