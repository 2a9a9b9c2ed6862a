// `quillsim device`: the virtual QZ-7K's descriptors as the simulated bus answers them.
#pragma once

namespace CLI {
class App;
}

namespace quill::tools {

class CommandTable;

void AddDeviceCommand(CLI::App& app, CommandTable& commands);

}  // namespace quill::tools
