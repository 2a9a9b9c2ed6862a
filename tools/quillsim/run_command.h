// `quillsim run`, the main job: boots the machine, plugs virtual QZ-7Ks in loopback, loads
// Quilldrv, streams a tone (or a WAV file) through each device's engine for a while and
// reports rates, transfer geometry, start-up alignment, frames, gaps, loopback delay, THD+N
// and watchdog restarts, with faults injected on request. `quillsim` alone runs it.
#pragma once

#include <CLI/CLI.hpp>

namespace quill::tools {

class CommandTable;

void AddRunCommand(CLI::App& app, CommandTable& commands);
// The default session, as `quillsim` without a subcommand runs it.
int RunDefaultSession();

}  // namespace quill::tools
