// `quillsim profile`: the device profile's tables, and its figures for one ASIO rate,
// buffer level and buffer size as the driver computes them.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable;

void AddProfileCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
