// `quillsim run --json`: the run's report as scripts read it.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/quillsim/run_report.h"

namespace quill::tools {

nlohmann::json RunReportJson(const RunReport& report, const Checks& checks);

}  // namespace quill::tools
