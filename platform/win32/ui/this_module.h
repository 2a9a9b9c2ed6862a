// The module (program or library) that this toolkit is linked into: its resources hold the
// string tables and icons, and its dialogs belong to it.
#pragma once

#include "platform/win32/ui/windows_api.h"

namespace quill::win32 {

HMODULE ThisModule();

}  // namespace quill::win32
