/*
 * Defines the run subcommand and sends its options down one of three paths. The wdm and asio paths
 * are handed over whole and return their own exit status. The engine path is done here in steps:
 * PlanRun checks the options, DriveRun carries out the session, RunChecks judges the figures, and
 * then the timeline, the report and the kernel trace are written. RunDefaultSession goes through
 * the same Run function with options built in code, so the command line's range checks do not
 * apply to it.
 */
#include "tools/quillsim/run_command.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "tools/quillsim/asio_path.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/kernel_trace.h"
#include "tools/quillsim/run_drive.h"
#include "tools/quillsim/run_plan.h"
#include "tools/quillsim/run_report_json.h"
#include "tools/quillsim/run_report_text.h"
#include "tools/quillsim/run_timeline_svg.h"
#include "tools/quillsim/wdm_path.h"

namespace quill::tools {
namespace {

// Returns 2 when the request cannot be run as given. Once an engine session has run, the status
// comes from FinishRun: 0 when the checks passed, 1 when one failed.
int Run(const RunOptions& options) {
    if (!options.svg.empty() && options.path != "engine") {
        std::fprintf(stderr, "quillsim run: --svg draws the engine path's session; leave out --path %s\n",
                     options.path.c_str());
        return 2;
    }
    if (options.path == "wdm")
        return RunWdmPath({options.rate, options.seconds, options.format, options.extensible, options.json,
                           options.processors, options.seed});
    if (options.path == "asio")
        return RunAsioPath({options.devices, options.rate, options.level, options.seconds, options.drift,
                            options.faults, options.hostBehaviour, options.is32Bit, options.json, options.processors,
                            options.seed, options.wavIn});
    // Whatever is neither wdm nor asio ends up here as the engine path; the IsMember check on
    // --path keeps other words from getting this far.
    const std::optional<RunPlan> plan = PlanRun(options);
    if (!plan) return 2;
    const RunReport report = DriveRun(*plan);
    Checks checks = RunChecks(report);
    // Drawn before the report is built, so that a failed write is among the checks the report
    // lists and affects the exit status.
    if (!options.svg.empty()) {
        std::string error;
        checks.expect(WriteRunTimelineSvg(report.timeline, options.svg, &error),
                      "timeline drawn into " + options.svg + ": " + error);
    }
    // In text mode this is an empty object that only carries the kernel trace from
    // AttachKernelTrace to PrintKernelTrace; the figures themselves are printed straight from the
    // report.
    nlohmann::json output = options.json ? RunReportJson(report, checks) : nlohmann::json::object();
    AttachKernelTrace(output);
    if (options.json) {
        std::printf("%s\n", output.dump(2).c_str());
    } else {
        PrintRunReport(report, checks);
        PrintKernelTrace(output);
    }
    return FinishRun(checks);
}

}  // namespace

void AddRunCommand(CLI::App& app, CommandTable& commands) {
    // The options below bind to these fields by reference and are filled in during parsing, after
    // this function has returned. The struct therefore lives on the heap, and the lambda at the
    // end shares its ownership.
    auto options = std::make_shared<RunOptions>();
    CLI::App* run = app.add_subcommand("run", "Stream a tone through virtual QZ-7Ks in loopback and report (the main job)");
    run->add_option("--devices", options->devices, "Virtual QZ-7Ks to plug in (1-4)")->check(CLI::Range(1, 4));
    run->add_option("--rate", options->rate, "Client-side sample rate in Hz")->check(CLI::Range(8000u, 384000u));
    // The range leaves out -1, so the registry's level is kept by omitting the option, not by
    // passing a value for it.
    run->add_option("--level", options->level, "Buffer level 0-9 (default: as the registry has it)")->check(CLI::Range(0, 9));
    run->add_option("--seconds", options->seconds, "Virtual seconds to stream")->check(CLI::Range(0.0, 86400.0));
    run->add_flag("--realtime", options->realtime, "Follow the wall clock, with a progress line");
    run->add_option("--cpus", options->processors, "Virtual processors; more than 1 runs events in parallel")
        ->check(CLI::Range(1u, 64u));
    run->add_option("--seed", options->seed, "With --cpus above 1: another order for events due together (0: oldest first)");
    run->add_option("--drift", options->drift, "Device clock offset in ppm")->check(CLI::Range(-2000.0, 2000.0));
    run->add_option("--fault", options->faults, "Inject KIND@SECONDS on device 1: error, stall, short, refuse, disconnect; asio path also settings "
                    "(the panel writes the settings again)");
    run->add_option("--wav-in", options->wavIn, "Play this WAV file instead of the tone");
    run->add_option("--wav-out", options->wavOut, "Write what device 1's client recorded");
    run->add_option("--svg", options->svg, "Draw the session on a time axis into this SVG file: transfers, SyncState, "
                    "faults and recoveries, loopback delay per marker");
    run->add_flag("--json", options->json, "Machine-readable report");
    run->add_option("--path", options->path, "engine (diagnostic client), wdm (system-audio streams) or asio (a DAW)")
        ->check(CLI::IsMember({"engine", "wdm", "asio"}));
    run->add_option("--format", options->format, "wdm path: 16, 24, 32 or 32/24 bits");
    run->add_flag("--extensible", options->extensible, "wdm path: extensible wave format instead of PCM");
    run->add_option("--host-behaviour", options->hostBehaviour,
                    "asio path: the DAW on a reset request: reset (recreate the driver), ignore-reset, or die "
                    "(killed mid-stream, then started again)")
        ->check(CLI::IsMember({"reset", "ignore-reset", "die"}));
    run->add_flag("--32bit", options->is32Bit, "asio path: a 32-bit DAW with the 32-bit driver");
    // The lambda reads the fields when it is called, not now, so it sees the parsed values rather
    // than the defaults.
    commands.add(run, [options] { return Run(*options); });
}

// The main job: the tone through the engine, then through the system's own wave ports, then
// a DAW through the ASIO driver.
int RunDefaultSession() {
    // The three runs follow one another whatever the earlier ones returned, so one failing path
    // does not hide the results of the next.
    const int engine = Run(RunOptions{});
    RunOptions system;
    system.path = "wdm";
    const int wdm = Run(system);
    RunOptions daw;
    daw.path = "asio";
    daw.seconds = 2;
    const int asio = Run(daw);
    // The first non-zero status in running order wins: 0, 1 and 2 give 1.
    return engine != 0 ? engine : wdm != 0 ? wdm : asio;
}

}  // namespace quill::tools
