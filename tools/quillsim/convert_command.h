// `quillsim convert`: the driver's rate converters applied to a WAV file, or measured with
// test signals (THD+N, passband, alias/image rejection, delay) against their floors.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable;

void AddConvertCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
