// The exports of the two ASIO driver libraries, for the simulated machine that installs them
// as Quillasio64.dll and Quillasio32.dll (on Windows the loader finds them by name).
#pragma once

#include "platform/com/server.h"

namespace quill::asio {
namespace v64 {
const com::ServerExports& Exports();
}
namespace v32 {
const com::ServerExports& Exports();
}
}  // namespace quill::asio
