// `quillsim run`, first step: the options as given, and the plan they make once checked
// (faults parsed, the WAV file read), which the drive step carries out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/quillsim/fault_option.h"
#include "tools/quillsim/wav_io.h"

namespace quill::tools {

struct RunOptions {
    bool json = false;
    int devices = 1;
    std::uint32_t rate = 48000;
    int level = -1;  // -1: as the registry has it
    double seconds = 10;
    bool realtime = false;
    std::uint32_t processors = 1;
    std::uint64_t seed = 0;
    double drift = 0;
    std::vector<std::string> faults;
    std::string wavIn, wavOut;
    std::string svg;  // engine path: the session's timeline drawn into this file
    std::string path = "engine";  // engine: a diagnostic client on the engine; wdm: system audio; asio: a DAW
    std::string format = "16";
    bool extensible = false;
    std::string hostBehaviour = "reset";  // asio path: what the DAW does on a reset request
    bool is32Bit = false;                 // asio path: a 32-bit DAW
};

// The engine path's run, checked.
struct RunPlan {
    int devices = 1;
    std::uint32_t rate = 48000;
    int level = -1;
    double seconds = 10;
    bool realtime = false;
    bool progress = false;  // realtime progress line on stderr
    std::uint32_t processors = 1;
    std::uint64_t seed = 0;
    double drift = 0;
    std::vector<Fault> faults;  // into device 1, in the order given
    std::optional<StereoSignal> wavIn;
    std::string wavOut;
};

// The plan, or nullopt after saying on stderr what is wrong with the options.
std::optional<RunPlan> PlanRun(const RunOptions& options);

}  // namespace quill::tools
