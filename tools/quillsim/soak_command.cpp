/*
 * Runs system audio, MIDI and a DAW together on up to four simulated devices for a long virtual
 * time, injects faults at intervals, and checks that gaps, loopback delay, MIDI loss and pool use
 * stay within limits. Option parsing fills a SoakArgs, which the registered handler passes to Run.
 * Run steps virtual time in short windows, charges new gaps to a recent fault or to none, samples
 * the pool once a minute, and evaluates the rest after the workload has stopped. The results go
 * into one JSON report, which PrintSoakText can turn into text.
 */
#include "tools/quillsim/soak_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "tools/quillsim/asio_command.h"
#include "tools/quillsim/campaign_scenarios.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/report.h"

namespace quill::tools {
namespace {

using nlohmann::json;

// The initial values are the command's defaults: option parsing writes straight into these fields,
// and a field whose option is absent keeps what is set here.
struct SoakArgs {
    double minutes = 60;
    int devices = 4;
    double drift = 500;          // the devices' clocks: +drift, -drift, +drift/2, -drift/2
    double faultEvery = 180;     // virtual seconds between faults; 0: none
    std::uint32_t processors = 2;
    std::uint64_t seed = 1;
    bool json = false;
};

// The faults a soak injects into device 1 in turn: those the streams come back from by themselves.
constexpr const char* kSoakFaults[] = {"transfer-error", "stall", "short-packets", "stream-break", "bulk-stall", "device-d3"};
// Gaps are counted and faults placed in steps of this length. It has to stay a multiple of the 10
// ms workload tick and a divisor of a minute, or the pool sample, which waits for an exact
// multiple of 60,000 ms, would come less often.
constexpr std::uint64_t kSoakWindowMs = 100;
constexpr double kFaultSettleMs = 5000;  // gaps this long after a fault belong to it
// An impulse's round trip is found to the frame; the converters' phase moves it by a frame or
// two from one impulse to the next. A larger step is a new alignment of the stream.
constexpr std::int64_t kWobbleFrames = 2;

// The comparison is exact, and a name without a match yields the first scenario, so the names in
// kSoakFaults must agree with the campaign's table.
const Scenario& ScenarioNamed(const char* name) {
    for (const Scenario& s : CampaignScenarios())
        if (std::string(s.name) == name) return s;
    return CampaignScenarios().front();
}

// The result is a running total: Run subtracts the previous reading to get the gaps of one window.
// A port that gives no device adds nothing.
std::uint64_t DeviceGaps(Session& session, int devices) {
    std::uint64_t gaps = 0;
    for (int port = 0; port < devices; ++port)
        if (auto device = session.device(port)) {
            const qz7k::DeviceCounters c = device->counters();
            gaps += c.playbackGaps + c.captureOverruns;
        }
    return gaps;
}

std::uint64_t PoolBytes(sim::Machine& machine) {
    std::uint64_t bytes = 0;
    for (const sim::PoolTagUsage& u : machine.pool().usage()) bytes += u.bytes;
    return bytes;
}

// On a const json, operator[] does not create a missing key, so each key read here must already be
// in the report. Run sets all but "checks", which has to be there by the time this is called.
void PrintSoakText(const json& r) {
    std::printf("quillsim soak: %.0f virtual minutes, %d devices (clocks %s ppm), system audio + MIDI on each, a DAW on device 1\n",
                r["minutes"].get<double>(), r["devices"].get<int>(), r["clocksPpm"].dump().c_str());
    std::printf("  faults: %zu (every %.0f s, into device 1)\n", r["faults"].size(), r["faultEverySeconds"].get<double>());
    const json& g = r["gaps"];
    std::printf("  device gaps (microframes without a transfer): %llu within %.0f s of a fault, %llu outside\n",
                g["withinFaults"].get<unsigned long long>(), kFaultSettleMs / 1000, g["outside"].get<unsigned long long>());
    const json& d = r["daw"];
    std::printf("  DAW: %llu buffer switches, %llu missed periods; loopback round trip %lld .. %lld frames over %llu impulses, "
                "%llu changes, %llu of more than 2 frames (at most one a fault)\n",
                d["bufferSwitches"].get<unsigned long long>(), d["missedPeriods"].get<unsigned long long>(),
                d["roundTripMin"].get<long long>(), d["roundTripMax"].get<long long>(), d["impulses"].get<unsigned long long>(),
                d["roundTripChanges"].get<unsigned long long>(), d["roundTripJumps"].get<unsigned long long>());
    const json& m = r["midi"];
    std::printf("  MIDI: %llu bytes sent, %llu came back\n", m["sent"].get<unsigned long long>(),
                m["received"].get<unsigned long long>());
    const json& p = r["pool"];
    std::printf("  pool in use: %llu bytes after the first minute, %llu .. %llu after it, %llu at the end\n",
                p["afterFirstMinute"].get<unsigned long long>(), p["min"].get<unsigned long long>(),
                p["max"].get<unsigned long long>(), p["end"].get<unsigned long long>());
    std::printf("Wall time %.1f s (%.1f virtual seconds per wall second)\nChecks: %s\n", r["wallSeconds"].get<double>(),
                r["minutes"].get<double>() * 60 / r["wallSeconds"].get<double>(),
                r["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
}

int Run(const SoakArgs& args) {
    const auto wallStart = std::chrono::steady_clock::now();
    Checks checks;
    Session session({false, "", false, args.processors, args.seed});
    json clocks = json::array();
    for (int port = 0; port < args.devices; ++port) {
        qz7k::DeviceOptions device;
        // The sign alternates by port and the second pair is halved: 500 ppm on four devices gives
        // +500, -500, +250 and -250, so no two clocks agree unless the drift is 0.
        device.clockPpm = (port % 2 == 0 ? 1.0 : -1.0) * args.drift / (port < 2 ? 1.0 : 2.0);
        clocks.push_back(device.clockPpm);
        checks.expect(kernel::NtSuccess(session.plug(port, device)), "device " + std::to_string(port + 1) + " plugged");
    }
    json drivers;
    InstallAsioDrivers(session.machine(), checks, &drivers);
    sim::Machine& machine = session.machine();
    WorkloadOptions options;
    options.devices = args.devices;
    json faults = json::array();
    std::uint64_t gapsWithin = 0, gapsOutside = 0, poolFirst = 0, poolMin = 0, poolMax = 0;
    WorkloadSummary clients;
    // The variable above shares its name with the clients namespace. A name before :: is looked up
    // only among namespaces and types, so this still compiles.
    std::vector<clients::AsioImpulse> impulses;
    std::uint64_t switches = 0;
    {
        Workload workload(session, options);
        workload.start();
        const auto totalMs = static_cast<std::uint64_t>(args.minutes * 60'000);
        const auto faultEveryMs = static_cast<std::uint64_t>(args.faultEvery * 1000);
        // Far enough in the past that no window counts as close to a fault before the first one is
        // injected.
        double lastFaultMs = -1e12;
        std::uint64_t gaps = DeviceGaps(session, args.devices);
        for (std::uint64_t ms = 0; ms < totalMs; ms += kSoakWindowMs) {
            // Time zero is left out, so the first fault comes one full interval in. The defaults
            // give faults at 180 s, 360 s and so on up to 3,420 s, 19 in all.
            if (faultEveryMs != 0 && ms > 0 && ms % faultEveryMs == 0) {
                // The number of faults so far picks the next kind: with six entries, the seventh
                // fault is a transfer-error again.
                const Scenario& s = ScenarioNamed(kSoakFaults[faults.size() % std::size(kSoakFaults)]);
                FaultTarget target{session, workload, 0, false, {}};
                InjectFault(s, target);
                lastFaultMs = static_cast<double>(ms);
                faults.push_back({{"scenario", s.name}, {"atSeconds", static_cast<double>(ms) / 1000}});
            }
            for (std::uint64_t t = 0; t < kSoakWindowMs; t += 10) {
                machine.sleepFor(10 * kUnitsPerMs);
                workload.tick();
            }
            // A fault at 180,000 ms claims the windows starting at 180,000 to 184,900 ms; the one
            // starting at 185,000 ms counts as outside.
            const std::uint64_t now = DeviceGaps(session, args.devices);
            // The first second is the streams' start-up.
            if (ms >= 1000) (static_cast<double>(ms) - lastFaultMs < kFaultSettleMs ? gapsWithin : gapsOutside) += now - gaps;
            // Updated during the first second too, otherwise the start-up gaps skipped above would
            // be charged to the window at 1,000 ms.
            gaps = now;
            // ms is the window's start, so its end is tested: the first sample follows the window
            // at 59,900 ms. A run shorter than a minute takes no sample and leaves the three
            // figures at 0.
            if ((ms + kSoakWindowMs) % 60'000 == 0) {
                const std::uint64_t bytes = PoolBytes(machine);
                if (poolFirst == 0) poolFirst = poolMin = poolMax = bytes;
                poolMin = std::min(poolMin, bytes);
                poolMax = std::max(poolMax, bytes);
                if (!args.json) std::fprintf(stderr, "\r  %llu / %.0f virtual minutes", static_cast<unsigned long long>((ms + kSoakWindowMs) / 60'000), args.minutes);
            }
        }
        if (!args.json) std::fprintf(stderr, "\n");
        switches = workload.progress().asioSwitches;
        // Without a DAW the impulse list stays empty, and the check that impulses came back fails.
        if (clients::AsioHost* daw = workload.daw()) {
            daw->Stop();
            impulses = daw->report().stream.impulses;
        }
        workload.stop();
        clients = workload.summary();
    }
    // The workload was destroyed at the brace above, while the session is still up. This figure is
    // only reported; the flatness check uses the minute samples.
    const std::uint64_t poolEnd = PoolBytes(machine);
    session.end(checks);

    std::int64_t minTrip = 0, maxTrip = 0;
    std::uint64_t found = 0, changes = 0, jumps = 0;
    // -1 means no impulse has been found yet. Trips of 480, 481, 480 and 512 frames give three
    // changes and one jump, the step of 32. Impulses that were not found are passed over, so the
    // comparison reaches across them.
    std::int64_t previous = -1;
    for (const clients::AsioImpulse& i : impulses) {
        if (!i.wasFound()) continue;
        minTrip = found == 0 ? i.measured : std::min(minTrip, i.measured);
        maxTrip = found == 0 ? i.measured : std::max(maxTrip, i.measured);
        if (previous >= 0 && i.measured != previous) {
            ++changes;
            if (std::llabs(i.measured - previous) > kWobbleFrames) ++jumps;
        }
        previous = i.measured;
        ++found;
    }
    json report = {{"minutes", args.minutes},
                   {"devices", args.devices},
                   {"clocksPpm", clocks},
                   {"faultEverySeconds", args.faultEvery},
                   {"faults", faults},
                   {"gaps", {{"withinFaults", gapsWithin}, {"outside", gapsOutside}}},
                   {"daw", {{"bufferSwitches", switches},
                            {"missedPeriods", clients.asioMissedPeriods},
                            {"impulses", found},
                            {"roundTripMin", minTrip},
                            {"roundTripMax", maxTrip},
                            {"roundTripChanges", changes},
                            {"roundTripJumps", jumps}}},
                   {"midi", {{"sent", clients.midiSent}, {"received", clients.midiReceived}}},
                   {"waveGlitches", clients.waveGlitches},
                   {"pool", {{"afterFirstMinute", poolFirst}, {"min", poolMin}, {"max", poolMax}, {"end", poolEnd}}}};
    checks.expect(gapsOutside == 0, "no device gaps outside the faults (" + std::to_string(gapsOutside) + ")");
    checks.expect(found > 0, "impulses came back through the loopback");
    checks.expect(jumps <= faults.size(), "the loopback delay moved by more than " + std::to_string(kWobbleFrames) +
                                              " frames only at faults (" + std::to_string(jumps) + " times, " +
                                              std::to_string(faults.size()) + " faults)");
    // A note may be on its way at the end on each device, and one is lost at each D3: powering
    // down cancels the MIDI transfers in flight with what they carry.
    std::uint64_t powerDowns = 0;
    for (const json& f : faults) powerDowns += f["scenario"] == "device-d3" ? 1 : 0;
    // A default run has four devices and three D3 faults, so 3 * (4 + 3) = 21 bytes may be
    // missing.
    const std::uint64_t midiMayLack = 3 * (static_cast<std::uint64_t>(args.devices) + powerDowns);
    // The allowance is added to the received side because subtracting it from an unsigned count
    // smaller than itself would wrap.
    checks.expect(clients.midiReceived + midiMayLack >= clients.midiSent,
                  "MIDI came back (" + std::to_string(clients.midiReceived) + " of " + std::to_string(clients.midiSent) + " bytes)");
    // poolMax starts out equal to poolFirst, so this holds exactly when no later sample was
    // higher; dips do not matter.
    checks.expect(poolMax <= poolFirst, "pool use flat: never above the first minute's (" + std::to_string(poolMax) + " > " +
                                            std::to_string(poolFirst) + ")");
    // Has to be set before EmitReport, since the text form divides by it.
    report["wallSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return EmitReport(report, checks, args.json, PrintSoakText);
}

}  // namespace

void AddSoakCommand(CLI::App& app, CommandTable& commands) {
    // Parsing happens after this function has returned. The lambdas share ownership of the
    // arguments, which keeps the fields the options write to alive.
    auto args = std::make_shared<SoakArgs>();
    CLI::App* c = app.add_subcommand("soak", "A long run of everything at once (system audio, MIDI, a DAW) on several devices "
                                             "with a fault every few minutes: gaps, loopback delay, MIDI and pool use");
    CLI::Option* minutes = c->add_option("--minutes", args->minutes, "Virtual minutes")->check(CLI::Range(0.1, 1440.0));
    // 90 seconds are stored as 1.5 minutes. The limits equal those of --minutes, and the two
    // options exclude each other because they write the same field.
    c->add_option_function<double>(
         "--seconds", [args](double seconds) { args->minutes = seconds / 60; }, "Virtual seconds (instead of --minutes)")
        ->check(CLI::Range(6.0, 86400.0))
        ->excludes(minutes);
    c->add_option("--devices", args->devices, "Devices, 1-4")->check(CLI::Range(1, 4));
    c->add_option("--drift", args->drift, "Clock offset of devices 1 and 2 in ppm (+, -); devices 3 and 4 get half")
        ->check(CLI::Range(0.0, 2000.0));
    c->add_option("--fault-every", args->faultEvery, "Virtual seconds between faults into device 1 (0: none)")
        ->check(CLI::Range(0.0, 86400.0));
    c->add_option("--cpus", args->processors, "Virtual processors")->check(CLI::Range(1u, 64u));
    c->add_option("--seed", args->seed, "Order of events due together");
    c->add_flag("--json", args->json, "Machine-readable report");
    commands.add(c, [args] { return Run(*args); });
}

}  // namespace quill::tools
