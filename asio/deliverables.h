// The exports of the two ASIO driver libraries, for the simulated machine that installs them
// as Quillasio64.dll and Quillasio32.dll (on Windows the loader finds them by name), and
// their trace hooks for a diagnostic run.
#pragma once

#include "platform/com/server.h"

namespace quill::asio {
// Each library's trace hook (nullptr: lines are discarded, as the delivered driver does).
namespace v64 {
const com::ServerExports& Exports();
void SetTraceHook(void (*hook)(const char* line));
}  // namespace v64
namespace v32 {
const com::ServerExports& Exports();
void SetTraceHook(void (*hook)(const char* line));
}  // namespace v32
}  // namespace quill::asio
