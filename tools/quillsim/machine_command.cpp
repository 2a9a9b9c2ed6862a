/*
 * Boots a simulated machine, runs a periodic timer load on it for a set time and checks the
 * outcome. The command line fills one MachineOptions; Run records the fresh machine with Describe,
 * drives the Workload, then puts the measurements in a JSON report that PrintMachineText can turn
 * into text. Each timer's DPC counts a tick, signals the worker and arms the timer again until Run
 * clears the running flag. Teardown goes in a fixed order, timers, queued DPCs, worker, then the
 * machine, because the callbacks hold pointers into a Workload on Run's stack.
 */
#include "tools/quillsim/machine_command.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/report.h"

namespace quill::tools {
namespace {

using namespace kernel;

struct MachineOptions {
    CommonOptions common;
    std::uint32_t milliseconds = 500;
    std::uint32_t periodUs = 1000;
    bool realtime = false;
    std::uint32_t processors = 1;
    std::string registryFile;
};

// The workload: one-shot timers, one per processor, each re-armed from its DPC each period,
// signalling a worker thread that counts its wakes; the shape of a driver's tick and worker.
struct Workload {
    struct Tick {
        Timer timer;
        Dpc dpc;
        Workload* owner = nullptr;
    };
    std::vector<Tick> timers;
    Event tick;
    Event stop;
    std::int64_t period = 0;
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> ticks{0};
    // Only the worker writes this and Run reads it after the worker has ended, so it needs no
    // atomic.
    std::uint64_t wakes = 0;

    // The tick is counted before the event is set, so wakes cannot outnumber ticks. The timer is
    // one-shot: once running is false it is not armed again and the ticks end.
    static void OnTimer(Dpc*, void* context) {
        auto* t = static_cast<Tick*>(context);
        Workload* self = t->owner;
        ++self->ticks;
        self->tick.Set();
        if (self->running) t->timer.Set(self->period, &t->dpc);
    }

    static void Worker(void* context) {
        auto* self = static_cast<Workload*>(context);
        // The order gives the wait result its meaning: index 1 is the tick, and index 0, the stop,
        // ends the loop.
        DispatcherObject* objects[] = {&self->stop, &self->tick};
        while (WaitForAnyObject(2, objects) == STATUS_WAIT_0 + 1) ++self->wakes;
    }
};

nlohmann::json Describe(sim::Machine& machine) {
    nlohmann::json registry = nlohmann::json::array();
    // Keeps the list short by depth: a path with up to four backslashes, such as \A\B\C\D, is
    // listed, and \A\B\C\D\E is not.
    for (const auto& key : machine.registry().dump())
        if (std::count(key.path.begin(), key.path.end(), '\\') <= 4) registry.push_back(key.path);
    nlohmann::json names = nlohmann::json::array();
    for (const auto& entry : machine.names().list())
        names.push_back({{"name", entry.name}, {"kind", entry.kind}, {"target", entry.target}});
    return {
        {"clock",
         {{"mode", machine.scheduler().mode() == sim::TimeMode::Virtual ? "virtual" : "realtime"},
          {"interruptTime", machine.now()},
          {"timerResolution", machine.scheduler().timerResolution()}}},
        {"registryRoots",
         {{"machine", sim::ToUtf8(sim::Registry::kMachineRoot)},
          {"HKLM", sim::ToUtf8(sim::Registry::viewPath(sim::RegistryView::LocalMachine, u""))},
          {"HKCR", sim::ToUtf8(sim::Registry::viewPath(sim::RegistryView::ClassesRoot, u""))},
          {"keys", registry}}},
        {"objectNamespace", names},
    };
}

// Reads nothing but the report, so text and JSON output show the same numbers. Times in 100 ns
// units are divided by 10,000 for milliseconds: a timer resolution of 10,000 prints as 1.0000 ms.
void PrintMachineText(const nlohmann::json& r) {
    const auto& boot = r["boot"];
    std::printf("Simulated machine\n");
    std::printf("  clock            %s, interrupt time %llu (100 ns), timer period %.4f ms\n",
                boot["clock"]["mode"].get<std::string>().c_str(),
                static_cast<unsigned long long>(boot["clock"]["interruptTime"].get<std::uint64_t>()),
                boot["clock"]["timerResolution"].get<double>() / 10'000.0);
    std::printf("  registry roots   %s (HKLM), %s (HKCR)\n",
                boot["registryRoots"]["HKLM"].get<std::string>().c_str(),
                boot["registryRoots"]["HKCR"].get<std::string>().c_str());
    for (const auto& key : boot["registryRoots"]["keys"]) std::printf("    %s\n", key.get<std::string>().c_str());
    std::printf("  object namespace %zu entries\n", boot["objectNamespace"].size());
    for (const auto& e : boot["objectNamespace"])
        std::printf("    %s (%s)\n", e["name"].get<std::string>().c_str(), e["kind"].get<std::string>().c_str());
    const auto& run = r["run"];
    std::printf("Run\n");
    std::printf("  virtual time     %.3f ms\n", run["virtualMs"].get<double>());
    std::printf("  wall time        %.3f ms\n", run["wallMs"].get<double>());
    std::printf("  speed            %.1fx virtual against wall time\n", run["speedRatio"].get<double>());
    std::printf("  timer ticks      %llu, worker wakes %llu\n",
                static_cast<unsigned long long>(run["ticks"].get<std::uint64_t>()),
                static_cast<unsigned long long>(run["workerWakes"].get<std::uint64_t>()));
    std::printf("  scheduler        %llu events, %llu waits\n",
                static_cast<unsigned long long>(run["events"].get<std::uint64_t>()),
                static_cast<unsigned long long>(run["waits"].get<std::uint64_t>()));
    std::printf("  processors       %s\n", ProcessorsText(run).c_str());
    PrintLateness(run);
    if (r.contains("registryFile"))
        std::printf("  registry file    %s\n", r["registryFile"].get<std::string>().c_str());
    std::printf("Checks: %s\n", r["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
}

int Run(const MachineOptions& options) {
    Checks checks;
    nlohmann::json report;
    {
        sim::MachineOptions machineOptions{options.realtime ? sim::TimeMode::Realtime : sim::TimeMode::Virtual,
                                           "quillsim"};
        machineOptions.processors = options.processors;
        sim::Machine machine(machineOptions);
        std::string error;
        // A file that does not exist yet is no error: the run goes on with the registry as booted
        // and saves it there at the end. A file that fails to load ends the run with status 2
        // before any workload.
        if (!options.registryFile.empty() && std::filesystem::exists(options.registryFile) &&
            !machine.registry().load(options.registryFile, &error)) {
            std::fprintf(stderr, "quillsim: %s\n", error.c_str());
            return 2;
        }
        // Taken before the workload starts, so the boot section shows the machine before its timer
        // resolution is changed.
        report["boot"] = Describe(machine);

        Workload work;
        // In units of 100 ns: the default 1000 us becomes 10,000.
        work.period = static_cast<std::int64_t>(options.periodUs) * kUnitsPerMicrosecond;
        // Sized once, before any address is taken: each DPC gets a pointer to its Tick, and
        // growing the vector later would leave those pointers dangling.
        work.timers = std::vector<Workload::Tick>(options.processors);
        for (auto& t : work.timers) {
            t.owner = &work;
            t.timer.Initialize();
            t.dpc.Initialize(&Workload::OnTimer, &t);
        }
        // A synchronization event lets one wait through and resets itself, so ticks that come
        // while it is still set merge into one wake.
        work.tick.Initialize(Event::Type::Synchronization, false);
        work.stop.Initialize(Event::Type::Synchronization, false);
        SetTimerResolution(static_cast<std::uint32_t>(work.period), true);
        ThreadObject* worker = nullptr;
        (void)CreateSystemThread(&Workload::Worker, &work, "worker", &worker);  // valid arguments: cannot fail

        const auto wallStart = std::chrono::steady_clock::now();
        const std::uint64_t virtualStart = machine.now();
        for (auto& t : work.timers) t.timer.Set(work.period, &t.dpc);
        machine.sleepForMs(options.milliseconds);
        // Cleared before the timers are cancelled, otherwise the DPCs would go on arming them
        // after the cancel.
        work.running = false;
        for (auto& t : work.timers) t.timer.Cancel();
        kernel::FlushQueuedDpcs();  // a tick that already fired must not outlive the workload
        // A DPC running on another processor may have re-armed its timer after the cancel.
        for (auto& t : work.timers) t.timer.Cancel();
        // Set once the timers are stopped; waiting for the worker then makes its wake count final
        // and lets the Workload go out of scope.
        work.stop.Set();
        WaitForSingleObject(worker);
        ReleaseThread(worker);
        SetTimerResolution(static_cast<std::uint32_t>(work.period), false);
        const double wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
        const double virtualMs = static_cast<double>(machine.now() - virtualStart) / 10'000.0;

        const auto stats = machine.scheduler().stats();
        // Ticks due strictly before the end: one due at the very end runs after the run stops,
        // or, with several processors, may run while it stops.
        const std::uint64_t perTimer =
            (static_cast<std::uint64_t>(options.milliseconds) * 1000 + options.periodUs - 1) / options.periodUs - 1;
        // With 500 ms and 1000 us, perTimer is (500,000 + 999) / 1000 - 1 = 499, the tick at 500
        // ms being left out. With 2 ms and 700 us it is 2, for the ticks at 700 and 1400 us.
        const std::uint64_t expectedTicks = perTimer * options.processors;
        const std::uint64_t ticks = work.ticks;
        // One processor must hit the count exactly. With several, each timer may have fired once
        // more at the end, so four processors that expect 1996 may reach 2000.
        const bool ticksRight = options.processors == 1
                                    ? ticks == expectedTicks
                                    : ticks >= expectedTicks && ticks <= expectedTicks + options.processors;
        report["run"] = {{"virtualMs", virtualMs},
                         {"wallMs", wallMs},
                         {"speedRatio", wallMs > 0 ? virtualMs / wallMs : 0.0},
                         {"ticks", ticks},
                         {"workerWakes", work.wakes},
                         {"events", stats.eventsRun},
                         {"waits", stats.waits}};
        report["run"].update(SchedulerReport(machine.scheduler()));
        // Only virtual time makes the count exact; in realtime mode the host's own scheduling can
        // delay ticks.
        if (!options.realtime) checks.expect(ticksRight, "timer ticks equal run time / period");
        checks.expect(work.wakes > 0 && work.wakes <= ticks, "worker woke for the ticks");
        checks.expect(stats.deadlocks == 0, "no deadlock");
        if (!options.registryFile.empty()) {
            checks.expect(machine.registry().save(options.registryFile, &error), "registry saved: " + error);
            report["registryFile"] = options.registryFile;
        }
        // Shut down before the verifier's findings are read, so that they can include what the
        // shutdown itself turns up.
        machine.shutdown();
        ExpectCleanMachine(machine.verifier().findings(), checks);
    }
    return EmitReport(std::move(report), checks, options.common.json, &PrintMachineText);
}

}  // namespace

void AddMachineCommand(CLI::App& app, CommandTable& commands) {
    // The parser writes into this object after this function has returned, so the lambdas share
    // its ownership.
    auto options = std::make_shared<MachineOptions>();
    CLI::App* cmd = app.add_subcommand("machine", "Boot a simulated machine, show it and measure its speed");
    CLI::Option* ms =
        cmd->add_option("--ms", options->milliseconds, "Virtual milliseconds to run")->check(CLI::Range(1u, 3'600'000u));
    // Writes the same field as --ms, which is why the two exclude each other; 0.5 becomes 500, and
    // the lower limit of 0.001 becomes 1, the lowest --ms.
    cmd->add_option_function<double>(
           "--seconds",
           [options](double seconds) { options->milliseconds = static_cast<std::uint32_t>(std::lround(seconds * 1000)); },
           "Virtual seconds to run (instead of --ms)")
        ->check(CLI::Range(0.001, 3600.0))
        ->excludes(ms);
    cmd->add_option("--period-us", options->periodUs, "Timer period in microseconds")
        ->check(CLI::Range(500u, 1'000'000u));
    cmd->add_flag("--realtime", options->realtime, "Follow the wall clock instead of virtual time");
    cmd->add_option("--cpus", options->processors,
                    "Virtual processors; 1 runs one event at a time, repeatably, more run them in parallel")
        ->check(CLI::Range(1u, 64u));
    cmd->add_option("--registry", options->registryFile,
                    "Load the registry from this file if it exists, and save it there at the end");
    cmd->add_flag("--json", options->common.json, "Print the report as JSON");
    commands.add(cmd, [options] { return Run(*options); });
}

int RunMachineDefault() { return Run(MachineOptions{}); }

}  // namespace quill::tools
