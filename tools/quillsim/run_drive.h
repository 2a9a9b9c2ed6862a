// `quillsim run`, second step: the session the plan asks for. Plugs the devices, attaches a
// diagnostic client to each engine, advances virtual time in 10 ms steps, injects the faults
// when they are due, samples the streams for the timeline and gathers the figures.
#pragma once

#include "tools/quillsim/run_plan.h"
#include "tools/quillsim/run_report.h"

namespace quill::tools {

RunReport DriveRun(const RunPlan& plan);

}  // namespace quill::tools
