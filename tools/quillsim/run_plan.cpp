/*
 * Checks the engine path's options and copies them into a plan, stopping with a message at the
 * first problem, so that no session is started for a request that cannot work.
 */
#include "tools/quillsim/run_plan.h"

#include <cstdio>

namespace quill::tools {

std::optional<RunPlan> PlanRun(const RunOptions& options) {
    RunPlan plan;
    if (!ParseFaults("run", options.faults, false, &plan.faults)) return std::nullopt;
    // Repeated here because RunOptions can also be filled in code, without the command line's
    // range check.
    if (options.devices < 1 || options.devices > 4) {
        std::fprintf(stderr, "quillsim run: --devices must be 1 to 4\n");
        return std::nullopt;
    }
    if (!options.wavIn.empty()) {
        StereoSignal wav;
        std::string error;
        // A readable file without frames leaves the error text empty, hence the fallback message.
        if (!ReadWavFile(options.wavIn, &wav, &error) || wav.frames() == 0) {
            std::fprintf(stderr, "quillsim run: %s: %s\n", options.wavIn.c_str(),
                         error.empty() ? "no frames" : error.c_str());
            return std::nullopt;
        }
        plan.wavIn = std::move(wav);
    }
    plan.devices = options.devices;
    plan.rate = options.rate;
    plan.level = options.level;
    plan.seconds = options.seconds;
    plan.realtime = options.realtime;
    // Off with --json, whose run then shows no progress line.
    plan.progress = options.realtime && !options.json;
    plan.processors = options.processors;
    plan.seed = options.seed;
    plan.drift = options.drift;
    plan.wavOut = options.wavOut;
    return plan;
}

}  // namespace quill::tools
