// `quillsim run`: the run's report as a person reads it.
#pragma once

#include "tools/quillsim/run_report.h"

namespace quill::tools {

void PrintRunReport(const RunReport& report, const Checks& checks);

}  // namespace quill::tools
