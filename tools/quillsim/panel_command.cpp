/*
 * Runs the settings panel as a process of a simulated machine, plays the user's actions on it and
 * reports what came of them. Language and actions are checked first, so a bad argument returns 2
 * before any machine exists. After that a session plugs in the devices, a desktop is set up, the
 * panel's thread starts and PanelDriver carries out the actions one by one. The results gather in
 * one JSON report and one set of checks, which EmitReport gets at the end.
 */
#include "tools/quillsim/panel_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "panel/panel_app.h"
#include "platform/sim/ui/desktop.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/dialog_svg.h"
#include "tools/quillsim/panel_actions.h"
#include "tools/quillsim/panel_desktop_json.h"
#include "tools/quillsim/panel_driver.h"
#include "tools/quillsim/panel_requests.h"
#include "tools/quillsim/panel_text.h"
#include "tools/quillsim/session.h"

namespace quill::tools {
namespace {

using nlohmann::json;

// The option parser writes straight into these fields, so the values here are what an option left
// out means.
struct PanelArgs {
    int devices = 1;
    std::string language = "en";
    std::string actions;
    std::string svg;
    CommonOptions common;
};

struct Language {
    const char* code;
    ui::LanguageId id;
};
constexpr Language kLanguages[] = {{"en", 0x409}, {"ja", 0x411}, {"de", 0x07}, {"fr", 0x0C},
                                   {"it", 0x10},  {"es", 0x0A},  {"nl", 0x13}, {"pt", 0x16}};

int Run(const PanelArgs& args) {
    const Language* language = nullptr;
    for (const Language& l : kLanguages)
        if (args.language == l.code) language = &l;
    if (language == nullptr) {
        std::fprintf(stderr, "quillsim panel: --lang takes en, ja, de, fr, it, es, nl or pt\n");
        return 2;
    }
    std::vector<PanelAction> actions;
    std::string error;
    if (!ParsePanelActions(args.actions, &actions, &error)) {
        std::fprintf(
            stderr,
            "quillsim panel: %s (known: level=N, apply, revert, default, rate=HZ, device=SLOT, "
            "match, escape, wheel, wait=MS, close, yes, no, readme)\n",
            error.c_str());
        return 2;
    }

    Checks checks;
    json report = {{"devices", args.devices},
                   {"language", language->code},
                   {"languageId", HexText(language->id, 4)}};
    Session session(SessionOptions{});
    // Ports count from 0 but the check texts from 1: port 0 is reported as "device 1 starts".
    for (int port = 0; port < args.devices; ++port)
        checks.expect(kernel::NtSuccess(session.plug(port)),
                      "device " + std::to_string(port + 1) + " starts");
    sim::Machine& machine = session.machine();
    // Made after the devices are plugged in and before the panel's thread starts, so the starting
    // counts leave out what plugging sent and miss nothing the panel sends.
    const PanelRequestCounter requests(machine);

    // Held by pointer so that it can be destroyed ahead of the session's end. The language is set
    // before the panel's thread starts, so the panel finds it in place from its first call.
    auto desktop = std::make_unique<sim::Desktop>(machine);
    desktop->setLanguage(language->id);
    sim::Process& process = machine.createProcess("Quillpanel.exe", false);
    const kernel::Handle thread =
        process.startThread("Quillpanel main", [] { panel::PanelMain(); });

    PanelDriver driver(*desktop, machine);
    json done = json::array();
    const bool opened = driver.open();
    checks.expect(opened, "the panel shows its dialog");
    // Without a dialog there is nothing to act on: the action list stays empty and the report gets
    // no "dialog" entry, which the text printer allows for.
    if (opened) {
        for (const PanelAction& a : actions) {
            std::string why;
            // A refused action is recorded with its reason and fails a check, but the actions
            // after it are still tried.
            const bool ok = driver.perform(a, &why);
            json entry = {{"action", a.text}, {"done", ok}};
            if (!ok) entry["why"] = why;
            done.push_back(entry);
            checks.expect(ok, "action " + a.text + " was carried out");
        }
        // Taken before driver.close(), which refreshes the driver's last view while it answers
        // boxes and clicks, so the report shows the dialog as the actions left it.
        report["dialog"] = DialogJson(driver.last());
        if (!args.svg.empty()) {
            std::ofstream file(args.svg, std::ios::binary | std::ios::trunc);
            file << DialogSvg(driver.last());
            // Closing flushes the buffered text, so the stream state tested next covers a failed
            // open, a failed write and a failed flush.
            file.close();
            checks.expect(static_cast<bool>(file), "the picture was written to " + args.svg);
            report["svg"] = args.svg;
        }
        checks.expect(driver.close(), "the dialog closes");
    }
    report["actions"] = done;
    // Only one handle is waited on, so 0 is the index of the panel's thread; any other result
    // counts as not ended.
    const bool ended = process.waitAny({thread}, kWaitForPanelMs) == 0;
    checks.expect(ended, "the panel program ended");
    report["panelEnded"] = ended;

    // Read after the dialog was closed, so boxes answered and requests sent during the closing are
    // included.
    report["messageBoxes"] = MessageBoxesJson(desktop->messageBoxHistory());
    report["shellOpens"] = ShellOpensJson(desktop->shellOpens());
    report["controlRequests"] = requests.sentSince();

    // The driver still refers to this desktop, so nothing may use the driver from here on.
    if (ended) desktop.reset();  // a desktop outlives no program's thread
    session.end(checks);
    return EmitReport(report, checks, args.common.json, PrintPanelReport);
}

}  // namespace

void AddPanelCommand(CLI::App& app, CommandTable& commands) {
    // Parsing happens after this function has returned, and the options are bound to these fields
    // by reference. The command's lambda holds a share and so keeps them alive until Run reads
    // them.
    auto args = std::make_shared<PanelArgs>();
    CLI::App* cmd = app.add_subcommand("panel",
                                       "Runs the settings panel against the simulated machine, "
                                       "acts as a user and shows its dialog");
    cmd->add_option("--devices", args->devices,
                    "Interfaces to plug in (0 shows the no-device dialog)")
        ->check(CLI::Range(0, 4));
    cmd->add_option("--lang", args->language,
                    "The user's language: en, ja, de, fr, it, es, nl or pt");
    cmd->add_option("--actions", args->actions,
                    "Comma list: level=N (the slider's position, the driver's buffer level), "
                    "apply, revert, default, "
                    "rate=HZ, device=SLOT, match, escape, wheel, wait=MS, close, yes, no (answer "
                    "the open message "
                    "box), readme");
    cmd->add_option("--svg", args->svg,
                    "Draw the dialog, as it was after the actions, to this SVG file");
    cmd->add_flag("--json", args->common.json, "Print the report as JSON");
    commands.add(cmd, [args] { return Run(*args); });
}

}  // namespace quill::tools
