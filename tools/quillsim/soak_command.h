// `quillsim soak`: everything at once on several devices for a long virtual time, with faults.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

void AddSoakCommand(CLI::App& app);

}  // namespace quill::tools
