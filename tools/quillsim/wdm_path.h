// The system-audio path of `quillsim run --path wdm`: a tone through a system-audio render
// stream on WaveOut1-1, recorded back through WaveIn1-1 over the virtual QZ-7K's loopback;
// and `quillsim ports`, the subdevices a device registers.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace quill::tools {

struct WdmRunOptions {
    std::uint32_t rate = 48000;
    double seconds = 10;
    std::string format = "16";  // 16, 24, 32 or 32/24
    bool extensible = false;
    bool json = false;
    std::uint32_t processors = 1;
    std::uint64_t seed = 0;
};

// Exit status 0 when the run met its checks (no glitches, no device gaps, the tone came back).
int RunWdmPath(const WdmRunOptions& options);

class CommandTable;

void AddPortsCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
