// The timeline of a `quillsim run` session as an SVG plot: per device, the transfers completed
// in each sampling interval, the SyncState as a step line and the loopback delay each marker
// measured, with the run's faults and recoveries marked where they happened.
#pragma once

#include <string>

#include "tools/quillsim/run_timeline.h"

namespace quill::tools {

// False with *error when the file cannot be written.
bool WriteRunTimelineSvg(const RunTimeline& timeline, const std::string& path, std::string* error);

// The same document as text.
std::string RenderRunTimelineSvg(const RunTimeline& timeline);

}  // namespace quill::tools
