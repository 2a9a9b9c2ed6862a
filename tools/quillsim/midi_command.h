// `quillsim midi`: MIDI bytes through the driver's bulk MIDI pipes and the virtual QZ-7K's
// loopback, back to two running input streams; what each side made and received, and
// whether anything was lost or reordered.
#pragma once

namespace CLI {
class App;
}

namespace quill::tools {

class CommandTable;

void AddMidiCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
