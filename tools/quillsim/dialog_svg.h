// A picture of a running dialog as the user would see it, drawn from what the desktop reports:
// the window frame with its caption, every visible control by kind at its place (dialog units
// to pixels at the template font's base units of 6 x 13 pixels), texts laid out and wrapped
// as the panel's text-fit estimate does, disabled controls grey, and a red outline around any
// control whose text the estimate finds too big for it.
#pragma once

#include <optional>
#include <string>

#include "panel/text_fit.h"
#include "platform/sim/ui/desktop.h"

namespace quill::tools {

// How a text of the control fits it; empty for kinds that show no text of their own and for
// controls without text.
std::optional<panel::TextFit> ControlTextFit(const sim::ControlView& control);

// The dialog as a standalone SVG document (UTF-8).
std::string DialogSvg(const sim::DialogView& dialog);

}  // namespace quill::tools
