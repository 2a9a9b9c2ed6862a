// Builds the in-memory extended dialog template (DLGTEMPLATEEX) that the system's dialog
// manager creates a dialog from, out of the toolkit's template data: the same template that the
// simulated desktop runs, so no second copy of a dialog exists.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ui/dialog_template.h"

namespace quill::win32 {

// The template's words; the buffer's start is suitably aligned for the dialog manager.
std::vector<std::uint16_t> BuildDialogTemplate(const ui::DialogTemplate& dialog);

}  // namespace quill::win32
