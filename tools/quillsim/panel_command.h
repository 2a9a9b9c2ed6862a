// `quillsim panel`: the settings panel run as its own program against the simulated machine,
// driven through the desktop as a user would (`--actions`), in any of the panel's languages;
// prints the dialog's controls, the message boxes shown and the control requests the panel
// sent, and with `--svg FILE` draws the dialog.
#pragma once

namespace CLI {
class App;
}

namespace quill::tools {

class CommandTable;

void AddPanelCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
