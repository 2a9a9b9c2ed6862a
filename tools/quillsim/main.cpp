// quillsim: plugs virtual QZ-7K interfaces into a simulated machine and runs what a user
// would do, printing a report. Exit status 0 means the run met its own checks.
#include <CLI/CLI.hpp>
#include <optional>

#include "tools/quillsim/asio_command.h"
#include "tools/quillsim/asio_kernel_command.h"
#include "tools/quillsim/campaign_command.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/convert_command.h"
#include "tools/quillsim/device_command.h"
#include "tools/quillsim/devices_command.h"
#include "tools/quillsim/kernel_trace.h"
#include "tools/quillsim/machine_command.h"
#include "tools/quillsim/midi_command.h"
#include "tools/quillsim/panel_command.h"
#include "tools/quillsim/profile_command.h"
#include "tools/quillsim/run_command.h"
#include "tools/quillsim/soak_command.h"
#include "tools/quillsim/wdm_path.h"

#ifndef QUILL_VERSION
#define QUILL_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
    CLI::App app{"quillsim - the QZ-7K host software on a simulated machine"};
    app.set_version_flag("--version", "quillsim " QUILL_VERSION);
    app.require_subcommand(0, 1);
    quill::tools::CommandTable commands;
    quill::tools::AddKernelTraceFlag(app);  // before the commands, which inherit its fall-through
    quill::tools::AddMachineCommand(app, commands);
    quill::tools::AddDeviceCommand(app, commands);
    quill::tools::AddDevicesCommand(app, commands);
    quill::tools::AddRegistryCommand(app, commands);
    quill::tools::AddProfileCommand(app, commands);
    quill::tools::AddConvertCommand(app, commands);
    quill::tools::AddRunCommand(app, commands);
    quill::tools::AddPortsCommand(app, commands);
    quill::tools::AddAsioKernelCommand(app, commands);
    quill::tools::AddAsioCommand(app, commands);
    quill::tools::AddMidiCommand(app, commands);
    quill::tools::AddPanelCommand(app, commands);
    quill::tools::AddCampaignCommand(app, commands);
    quill::tools::AddSoakCommand(app, commands);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (const std::optional<int> status = commands.runChosen(app)) return *status;
    return quill::tools::RunDefaultSession();  // no command: the main job
}
