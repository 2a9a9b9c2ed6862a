/*
 * Runs a grid of fault scenarios and stream phases, several seeds per cell, and reports the
 * outcomes as JSON or a table. AddCampaignCommand binds the options and registers Run, which turns
 * names into scenarios and phases and executes the runs one after another. Before each run it arms
 * a Watchdog, whose thread shares the label and start time under a lock. The results gather in one
 * JSON report, where PrintTable merges the seeds of each cell. The exit status is 0 when all runs
 * passed, 1 when one failed, 2 for an unknown name and 3 for a hang.
 */
#include "tools/quillsim/campaign_command.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/sim/machine.h"
#include "tools/quillsim/campaign_run.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/report.h"

namespace quill::tools {
namespace {

using nlohmann::json;

struct CampaignArgs {
    std::vector<std::string> scenarios;  // empty: all
    std::vector<std::string> phases;     // empty: all
    int seeds = 2;
    std::uint64_t firstSeed = 1;
    int devices = 0;  // 0: 1 to 4 in turn
    std::uint32_t processors = 2;
    double wallLimitSeconds = 600;
    bool list = false;
    bool json = false;
};

// A run that does not end is a hang (a deadlock the machine could not see, a thread that
// never returns): name it and stop the campaign rather than wait forever.
class Watchdog {
public:
    explicit Watchdog(double limitSeconds) : limit_(limitSeconds), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            // The flag is set under the lock so that the watcher cannot test it, miss the change
            // and then sleep through the notification.
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        // The join is required: destroying a std::thread that is still joinable terminates the
        // program.
        thread_.join();
    }
    // Starts the clock for a new run without waking the watcher. The watcher sleeps on to the old
    // deadline, sees the new generation and works out a new one. With a limit of 600 s and runs
    // armed at 0 and 50 s, it wakes at 600 and then waits until 650. No deadline is missed,
    // because the limit is fixed and later runs only have later deadlines.
    void arm(std::string what) {
        std::lock_guard<std::mutex> guard(lock_);
        what_ = std::move(what);
        since_ = std::chrono::steady_clock::now();
        ++generation_;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(lock_);
        while (!done_) {
            const std::uint64_t generation = generation_;
            const auto deadline = since_ + std::chrono::duration<double>(limit_);
            // The wait releases the lock while it sleeps and returns the value of the condition.
            // True means the campaign is over or another run was armed; false means the deadline
            // passed with the same run still going.
            if (wake_.wait_until(lock, deadline, [&] { return done_ || generation_ != generation; })) continue;
            if (generation_ == 0) continue;
            std::fprintf(stderr, "quillsim campaign: %s did not finish within %.0f s of wall time: a hang\n", what_.c_str(),
                         limit_);
            if (sim::Machine* machine = sim::Machine::TryCurrent())
                for (const std::string& line : machine->trace().lines()) std::fprintf(stderr, "  %s\n", line.c_str());
            std::fflush(stderr);
            // _Exit skips destructors and exit handlers. A normal exit could block on the very
            // thread that hangs, and the Watchdog's own destructor would have to join the thread
            // running this code.
            std::_Exit(3);
        }
    }

    double limit_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::uint64_t generation_ = 0;
    std::string what_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    // Declared last on purpose: members are initialised in this order, and the thread uses the
    // others as soon as it starts.
    std::thread thread_;
};

// Copies the wanted items to out, or all of them if no name was given. The result follows the
// order of all, not that of the options, and a name given twice selects its item once. On false,
// out may already hold items, so the caller has to drop it.
template <typename T, typename NameOf>
bool Select(const std::vector<std::string>& wanted, std::span<const T> all, NameOf name, std::vector<T>* out,
            const char* what) {
    for (const T& item : all)
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), name(item)) != wanted.end()) out->push_back(item);
    // The loop above passes over names that match nothing, so this second pass reports the first
    // of them; a misspelt name would otherwise just shrink the campaign.
    for (const std::string& w : wanted)
        if (std::none_of(all.begin(), all.end(), [&](const T& item) { return w == name(item); })) {
            std::fprintf(stderr, "quillsim campaign: unknown %s '%s' (see --list)\n", what, w.c_str());
            return false;
        }
    return true;
}

void PrintList() {
    std::printf("Scenarios:\n");
    for (const Scenario& s : CampaignScenarios()) std::printf("  %-22s %s\n", s.name, s.description);
    std::printf("Phases:\n");
    for (Phase p : kPhases) std::printf("  %s\n", PhaseName(p));
}

void PrintTable(const json& report, const std::vector<Phase>& phases) {
    std::printf("quillsim campaign: %zu runs, %d seed(s) each, %s device(s), %u processors\n", report["runs"].size(),
                report["seeds"].get<int>(), report["devices"].get<std::string>().c_str(), report["processors"].get<unsigned>());
    std::printf("Each cell: the outcome over the seeds, and the slowest recovery in virtual ms.\n\n");
    std::printf("%-22s", "scenario");
    for (Phase p : phases) std::printf(" %-17s", PhaseName(p));
    std::printf("\n");
    std::map<std::string, std::map<std::string, std::pair<std::string, double>>> cells;
    // The map sorts by name, so this list keeps the scenarios in the order in which they ran.
    std::vector<std::string> order;
    for (const json& r : report["runs"]) {
        const std::string s = r["scenario"], p = r["phase"];
        if (std::find(order.begin(), order.end(), s) == order.end()) order.push_back(s);
        // A new cell starts with no outcome and a recovery of -1, which marks that no time has
        // been recorded yet.
        auto& cell = cells[s].try_emplace(p, std::string(), -1.0).first->second;
        const std::string outcome = r["passed"].get<bool>() ? r["outcome"].get<std::string>() : "FAILED";
        // One failed seed marks the whole cell and later seeds cannot undo it. Otherwise differing
        // outcomes become "mixed": A, A gives A; A, B gives mixed; A, FAILED, B stays FAILED.
        if (cell.first.empty() || outcome == "FAILED") cell.first = outcome;
        else if (cell.first != outcome && cell.first != "FAILED") cell.first = "mixed";
        cell.second = std::max(cell.second, r["recoveryMs"].get<double>());
    }
    for (const std::string& s : order) {
        std::printf("%-22s", s.c_str());
        for (Phase p : phases) {
            const auto& cell = cells[s][PhaseName(p)];
            char text[32];
            // The recovery time is left out if the cell failed or if no seed reported one of zero
            // or more.
            if (cell.second >= 0 && cell.first != "FAILED")
                std::snprintf(text, sizeof text, "%s %.0f", cell.first.c_str(), cell.second);
            else
                std::snprintf(text, sizeof text, "%s", cell.first.c_str());
            std::printf(" %-17s", text);
        }
        std::printf("\n");
    }
    for (const json& r : report["runs"]) {
        if (r["passed"].get<bool>()) continue;
        std::printf("\nFAILED: %s at %s, seed %llu, %d device(s)%s%s\n", r["scenario"].get<std::string>().c_str(),
                    r["phase"].get<std::string>().c_str(), static_cast<unsigned long long>(r["seed"].get<std::uint64_t>()),
                    r["devices"].get<int>(), r["detail"].get<std::string>().empty() ? "" : ": ",
                    r["detail"].get<std::string>().c_str());
        for (const json& f : r["failed"]) std::printf("  %s\n", f.get<std::string>().c_str());
    }
    std::printf("\nWall time %.1f s\nChecks: %s\n", report["wallSeconds"].get<double>(),
                report["passed"].get<bool>() ? "passed" : "FAILED");
}

int Run(const CampaignArgs& args) {
    if (args.list) {
        PrintList();
        return 0;
    }
    std::vector<Scenario> scenarios;
    std::vector<Phase> phases;
    if (!Select<Scenario>(args.scenarios, CampaignScenarios(), [](const Scenario& s) { return std::string(s.name); },
                          &scenarios, "scenario") ||
        !Select<Phase>(args.phases, std::span<const Phase>(kPhases), [](Phase p) { return std::string(PhaseName(p)); },
                       &phases, "phase"))
        return 2;
    const auto wallStart = std::chrono::steady_clock::now();
    json report = {{"seeds", args.seeds},
                   {"devices", args.devices == 0 ? std::string("1-4") : std::to_string(args.devices)},
                   {"processors", args.processors},
                   {"runs", json::array()}};
    Watchdog watchdog(args.wallLimitSeconds);
    // The progress line rewrites itself with carriage returns, so it is shown only on a terminal,
    // and not with JSON output.
    const bool progress = !args.json && isatty(fileno(stderr)) != 0;
    bool passed = true;
    int index = 0;
    for (const Scenario& scenario : scenarios)
        for (Phase phase : phases)
            for (int k = 0; k < args.seeds; ++k, ++index) {
                CampaignRunOptions o;
                // Each cell uses the same seeds, for example 1 and 2 by default, so cells can be
                // compared and a failed run can be repeated with --first-seed.
                o.seed = args.firstSeed + static_cast<std::uint64_t>(k);
                // The index counts runs across the whole grid, not within a cell. With two seeds
                // the first cell gets 1 and 2 devices, the second 3 and 4, and the third 1 and 2
                // again. To repeat a single run, its device count must therefore be given with
                // --devices.
                o.devices = args.devices != 0 ? args.devices : 1 + index % 4;
                o.processors = args.processors;
                const std::string what = std::string(scenario.name) + " at " + PhaseName(phase) + ", seed " +
                                         std::to_string(o.seed) + ", " + std::to_string(o.devices) + " device(s)";
                watchdog.arm(what);
                if (progress) std::fprintf(stderr, "\r  %-70s", what.c_str());
                const CampaignRunResult r = RunCampaignScenario(scenario, phase, o);
                // A failed run does not end the campaign; the remaining cells still run and the
                // failure shows in the exit status.
                passed = passed && r.passed;
                report["runs"].push_back({{"scenario", scenario.name},
                                          {"phase", PhaseName(phase)},
                                          {"seed", o.seed},
                                          {"devices", o.devices},
                                          {"passed", r.passed},
                                          {"outcome", r.outcome},
                                          {"injectedAtMs", r.injectedAtMs},
                                          {"recoveryMs", r.recoveryMs},
                                          {"detail", r.detail},
                                          {"failed", r.failed},
                                          {"clients", {{"waveGlitches", r.clients.waveGlitches},
                                                       {"streamsRefused", r.clients.streamsRefused},
                                                       {"midiSent", r.clients.midiSent},
                                                       {"midiReceived", r.clients.midiReceived},
                                                       {"dawHosts", r.clients.asioHosts},
                                                       {"dawSwitches", r.atEnd.asioSwitches},
                                                       {"dawMissedPeriods", r.clients.asioMissedPeriods},
                                                       {"dawResetRequests", r.clients.asioResetRequests},
                                                       {"captureFrames", r.atEnd.captureFrames},
                                                       {"renderFrames", r.atEnd.renderFrames}}},
                                          {"wallSeconds", r.wallSeconds}});
            }
    if (progress) std::fprintf(stderr, "\r%-74s\r", "");
    report["passed"] = passed;
    report["wallSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (args.json)
        std::cout << report.dump(2) << "\n";
    else
        PrintTable(report, phases);
    return passed ? 0 : 1;
}

}  // namespace

void AddCampaignCommand(CLI::App& app, CommandTable& commands) {
    // Shared ownership is needed because the parser writes to these fields, and the handler reads
    // them, after this function has returned.
    auto args = std::make_shared<CampaignArgs>();
    CLI::App* c = app.add_subcommand(
        "campaign", "The fault campaign: every scenario injected at every phase of the streams' life, with wave, "
                    "ASIO and MIDI clients on one to four devices; a table of outcomes and recovery times");
    c->add_option("--scenario", args->scenarios, "Only these scenarios (see --list)");
    c->add_option("--phase", args->phases, "Only these phases (see --list)");
    c->add_option("--seeds", args->seeds, "Runs per cell, each with its own scheduler order, clocks and level")
        ->check(CLI::Range(1, 1000));
    c->add_option("--first-seed", args->firstSeed, "The first run's seed")->check(CLI::Range(1ull, 1ull << 40));
    c->add_option("--devices", args->devices, "Devices per run, 1-4 (default: 1 to 4 in turn)")->check(CLI::Range(1, 4));
    c->add_option("--cpus", args->processors, "Virtual processors")->check(CLI::Range(1u, 64u));
    c->add_option("--wall-limit", args->wallLimitSeconds, "Wall seconds after which a run counts as hung")
        ->check(CLI::Range(1.0, 86400.0));
    c->add_flag("--list", args->list, "List the scenarios and phases");
    c->add_flag("--json", args->json, "Machine-readable report, every run");
    // The handler holds a copy of the pointer, which keeps the arguments alive, and reads them
    // only when it is called.
    commands.add(c, [args] { return Run(*args); });
}

}  // namespace quill::tools
