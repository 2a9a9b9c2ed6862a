/*
 * Lets a simulated host question the ASIO driver without streaming, and judges the answers. The
 * command line fills an AsioArgs; Run plugs the devices, installs both library builds, waits for
 * the host to finish asking, and turns its report into one JSON object while recording checks.
 * PrintAsioText works from that object alone, so the text output adds no facts that the JSON
 * lacks. The trace lines are shared state: the driver's threads add to them through a hook that
 * Run sets after installing and clears once the host is gone.
 */
#include "tools/quillsim/asio_command.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "asio/deliverables.h"
#include "platform/sim/hex_code.h"
#include "platform/sim/machine.h"
#include "sim/asio_driver_install.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/kernel_trace.h"
#include "tools/quillsim/session.h"

namespace quill::tools {
namespace {

using nlohmann::json;
using namespace asio;

// CLI11 writes into these fields while parsing, so the values here are what an option left out
// means: one device, a 64-bit host, no trace.
struct AsioArgs {
    CommonOptions common;
    int devices = 1;
    bool is32Bit = false;
    bool trace = false;
};

// The driver's trace lines, from every thread that calls it.
std::mutex gTraceLock;
// Guarded by gTraceLock. Lines stand in the order in which the calling threads got the lock.
std::vector<std::string> gTrace;
// The hook is a bare function pointer without a context argument, so the lines have to go to a
// global. The text is copied into a string of its own, so the caller's buffer need not outlive the
// call.
void KeepTraceLine(const char* line) {
    std::lock_guard<std::mutex> hold(gTraceLock);
    gTrace.emplace_back(line);
}

// The rates a DAW's settings page offers.
const std::vector<double> kCommonRates = {32000, 44100, 48000, 88200, 96000};

// Indexing a const json with an absent key is undefined, so a key read here without a contains
// test must be set on every path through Run. stoppedBecause, driver and trace may be missing; a
// new optional key needs the same test. Run does not set "checks", so that key has to be there by
// the time EmitReport calls this.
void PrintAsioText(const json& report) {
    std::printf("quillsim asio: %s host, %d device(s)\n", report["host"].get<std::string>().c_str(),
                report["devices"].get<int>());
    // nlohmann::json keeps object keys sorted, so the 32-bit line comes first although the 64-bit
    // library is registered first.
    for (const auto& [bits, result] : report["registration"].items())
        std::printf("Registration of the %s library: %s\n", bits.c_str(), result.get<std::string>().c_str());
    std::printf("Registered ASIO drivers:\n");
    for (const json& d : report["drivers"])
        std::printf("  %-12s %s  %s\n", d["name"].get<std::string>().c_str(), d["clsid"].get<std::string>().c_str(),
                    d["server"].get<std::string>().c_str());
    if (report.contains("stoppedBecause")) std::printf("Stopped: %s\n", report["stoppedBecause"].get<std::string>().c_str());
    for (const json& f : report["failedCalls"])
        std::printf("FAILED %s: %d (%s)\n", f["call"].get<std::string>().c_str(), f["result"].get<int>(),
                    f["resultName"].get<std::string>().c_str());
    if (report.contains("driver")) {
        const json& d = report["driver"];
        // The temporary string built around the error message lives until printf returns, so its
        // c_str can be passed directly. Storing that pointer for a later call would leave it
        // dangling.
        std::printf("Driver \"%s\" version %d, init %s%s\n", d["name"].get<std::string>().c_str(), d["version"].get<int>(),
                    d["init"].get<bool>() ? "ASIOTrue" : "ASIOFalse",
                    d["errorMessage"].get<std::string>().empty()
                        ? ""
                        : (" (" + d["errorMessage"].get<std::string>() + ")").c_str());
        std::printf("  channels: %d in, %d out\n", d["channels"]["inputs"].get<int>(), d["channels"]["outputs"].get<int>());
        for (const json& c : d["channels"]["list"])
            std::printf("    %-6s %2d  %-12s %s\n", c["direction"].get<std::string>().c_str(), c["channel"].get<int>(),
                        c["name"].get<std::string>().c_str(), c["typeName"].get<std::string>().c_str());
        const json& b = d["bufferSize"];
        std::printf("  buffer size: min %d, max %d, preferred %d, granularity %d frames\n", b["minimum"].get<int>(),
                    b["maximum"].get<int>(), b["preferred"].get<int>(), b["granularity"].get<int>());
        std::printf("  latencies: input %d, output %d frames\n", d["latencies"]["inputFrames"].get<int>(),
                    d["latencies"]["outputFrames"].get<int>());
        std::printf("  sample rate: %.1f Hz\n", d["sampleRate"].get<double>());
        for (const json& c : d["clockSources"])
            std::printf("  clock source %d: %s%s\n", c["index"].get<int>(), c["name"].get<std::string>().c_str(),
                        c["current"].get<bool>() ? " (current)" : "");
        std::printf("  canSampleRate:");
        for (const json& r : d["canSampleRate"])
            std::printf(" %.0f %s", r["rate"].get<double>(), r["accepted"].get<bool>() ? "yes" : "no");
        std::printf("\n");
    }
    if (report.contains("trace")) {
        std::printf("Driver trace:\n");
        // No newline is added: a trace line has to bring its own.
        for (const json& line : report["trace"]) std::printf("  %s", line.get<std::string>().c_str());
    }
    std::printf("Checks: %s\n", report["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
}

// A failed check is noted and the run goes on, so one report can show several failures. Steps that
// need an earlier result test for it themselves.
int Run(const AsioArgs& args) {
    Checks checks;
    if (args.trace) RequestKernelTrace();
    json report = {{"host", args.is32Bit ? "32-bit" : "64-bit"}, {"devices", args.devices}};
    Session session({false, "", false});
    // Ports count from 0 but the check texts from 1: with --devices 2, ports 0 and 1 are reported
    // as "device 1" and "device 2".
    for (int port = 0; port < args.devices; ++port)
        checks.expect(kernel::NtSuccess(session.plug(port)), "device " + std::to_string(port + 1) + " plugged");
    InstallAsioDrivers(session.machine(), checks, &report);
    if (args.trace) {
        // Both builds get the hook, whichever one the host will load. As this comes after
        // InstallAsioDrivers, nothing logged during registration is kept.
        asio::v64::SetTraceHook(&KeepTraceLine);
        asio::v32::SetTraceHook(&KeepTraceLine);
    }
    {
        // The block bounds the host's life: it is destroyed before the hooks are cleared, the
        // trace is copied and the session ends.
        clients::AsioHostOptions options;
        options.is32Bit = args.is32Bit;
        options.processName = "asio settings";
        options.stream = false;
        options.transportThread = false;
        options.probeRates = kCommonRates;
        clients::AsioHost host(session.machine(), options);
        host.Start();
        checks.expect(host.WaitEnded(10'000), "the host finished asking the driver");
        host.Stop();
        // A reference into the host, good only inside this block; what the report needs is copied
        // into JSON here. It is read after Stop.
        const clients::AsioHostReport& r = host.report();
        report["drivers"] = AsioDriversJson(r);
        report["failedCalls"] = AsioFailedCallsJson(r);
        if (!r.stoppedBecause.empty()) report["stoppedBecause"] = r.stoppedBecause;
        // An empty reason means the host was not stopped early. The reason doubles as the check's
        // text, so a failure says why.
        checks.expect(r.stoppedBecause.empty(), r.stoppedBecause);
        checks.expect(r.failures.empty(), "every call the host made succeeded");
        // Without an instance there is nothing to probe: the report gets no "driver" part, and the
        // checks below are skipped rather than failed one by one. With several instances, only the
        // first is shown.
        if (!r.instances.empty()) {
            const clients::AsioDriverProbe& p = r.instances.front();
            report["chosen"] = r.chosen;
            report["createResult"] = sim::HexCode(r.createResult);
            report["driver"] = AsioProbeJson(p);
            checks.expect(p.init == ASIOTrue, "init found a device");
            checks.expect(p.name == r.chosen, "getDriverName gives the registered name");
            checks.expect(p.inputs > 0 && p.outputs > 0, "the driver has inputs and outputs");
            checks.expect(p.preferredSize > 0, "the driver prefers a buffer size");
            checks.expect(!p.clocks.empty(), "the driver names a clock source");
            bool currentAccepted = false;
            // Compares doubles exactly, so the list must hold the very rate the driver reports. At
            // 48000, the pair {48000, ASE_OK} passes, while {44100, ASE_OK} does not help. A
            // reported rate of 0 is let through by the check below.
            for (const auto& [rate, result] : p.canSampleRate) currentAccepted |= rate == p.rate && result == ASE_OK;
            checks.expect(currentAccepted || p.rate == 0, "canSampleRate accepts the current rate");
        }
    }
    if (args.trace) {
        asio::v64::SetTraceHook(nullptr);
        asio::v32::SetTraceHook(nullptr);
        // The lock is still taken after clearing the hooks, in case a thread that entered
        // KeepTraceLine earlier is still adding its line.
        std::lock_guard<std::mutex> hold(gTraceLock);
        report["trace"] = gTrace;
    }
    // Takes the checks, so it has to run before EmitReport reads them for the result.
    session.end(checks);
    return EmitReport(report, checks, args.common.json, PrintAsioText);
}

}  // namespace

// Installs both builds whatever bitness the host will have. The report pointer is dereferenced
// unconditionally, so it must not be null, and an earlier "registration" entry is replaced.
void InstallAsioDrivers(sim::Machine& machine, Checks& checks, json* report) {
    json registration;
    for (const bool is32Bit : {false, true}) {
        clients::InstallAsioDriver(machine, is32Bit);
        const com::HRESULT result = clients::RegisterAsioDriver(machine, is32Bit);
        const char* bits = is32Bit ? "32-bit" : "64-bit";
        registration[bits] = sim::HexCode(result);
        checks.expect(com::Succeeded(result),
                      std::string("the ") + bits + " library registered (" + sim::HexCode(result) + ")");
    }
    (*report)["registration"] = registration;
}

// ASE_OK and ASE_SUCCESS are different values, and the JSON below counts only ASE_OK as an
// accepted rate. An unlisted code becomes "unknown"; the failed-call list keeps the number beside
// the name, but canSampleRate and setSampleRate keep the name alone.
const char* AsioErrorName(ASIOError error) {
    switch (error) {
        case ASE_OK: return "ASE_OK";
        case ASE_SUCCESS: return "ASE_SUCCESS";
        case ASE_NotPresent: return "ASE_NotPresent";
        case ASE_HWMalfunction: return "ASE_HWMalfunction";
        case ASE_InvalidParameter: return "ASE_InvalidParameter";
        case ASE_InvalidMode: return "ASE_InvalidMode";
        case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
        case ASE_NoClock: return "ASE_NoClock";
        case ASE_NoMemory: return "ASE_NoMemory";
        default: return "unknown";
    }
}

// Unlisted types become "other". A channel entry also carries the raw number under "type", so such
// a type can still be told apart there; the "buffers" part has only the name.
const char* AsioSampleTypeName(ASIOSampleType type) {
    switch (type) {
        case ASIOSTInt16LSB: return "Int16LSB";
        case ASIOSTInt24LSB: return "Int24LSB";
        case ASIOSTInt32LSB: return "Int32LSB";
        case ASIOSTFloat32LSB: return "Float32LSB";
        case ASIOSTFloat64LSB: return "Float64LSB";
        default: return "other";
    }
}

// Starting from an explicit array makes an empty driver list come out as [] instead of null. The
// other list builders here do the same.
json AsioDriversJson(const clients::AsioHostReport& host) {
    json list = json::array();
    for (const clients::RegisteredAsioDriver& d : host.drivers)
        list.push_back({{"name", d.name}, {"clsid", d.clsid}, {"description", d.description}, {"server", d.server}});
    return list;
}

// The "latencies" part holds the values read before buffers existed; those read with buffers go
// under "buffers". Keeping both lets a reader see whether creating buffers changed them.
json AsioProbeJson(const clients::AsioDriverProbe& p) {
    json channels = json::array();
    for (const clients::AsioChannelReport& c : p.channels)
        channels.push_back({{"direction", c.isInput ? "input" : "output"},
                            {"channel", c.channel},
                            {"name", c.name},
                            {"type", c.type},
                            {"typeName", AsioSampleTypeName(c.type)},
                            {"activeBeforeBuffers", c.activeBeforeBuffers},
                            {"activeWithBuffers", c.activeWithBuffers}});
    json clocks = json::array();
    for (const clients::AsioClockReport& c : p.clocks)
        clocks.push_back({{"index", c.index}, {"name", c.name}, {"current", c.current}});
    json rates = json::array();
    for (const auto& [rate, result] : p.canSampleRate)
        rates.push_back({{"rate", rate}, {"accepted", result == ASE_OK}, {"result", AsioErrorName(result)}});
    json j = {{"init", p.init == ASIOTrue},
              {"name", p.name},
              {"version", p.version},
              {"errorMessage", p.errorMessage},
              {"channels", {{"inputs", p.inputs}, {"outputs", p.outputs}, {"list", channels}}},
              {"bufferSize",
               {{"minimum", p.minSize}, {"maximum", p.maxSize}, {"preferred", p.preferredSize}, {"granularity", p.granularity}}},
              {"latencies", {{"inputFrames", p.inputLatencyBefore}, {"outputFrames", p.outputLatencyBefore}}},
              {"sampleRate", p.rate},
              {"clockSources", clocks},
              {"canSampleRate", rates}};
    // Left out when no buffers were created, so zeros are not mistaken for measured values.
    // "setSampleRate" is likewise present only if the host asked for a rate.
    if (p.buffersCreated) {
        j["buffers"] = {{"frames", p.bufferFrames},
                        {"sampleType", AsioSampleTypeName(p.sampleType)},
                        {"inputLatencyFrames", p.inputLatency},
                        {"outputLatencyFrames", p.outputLatency}};
    }
    if (p.rateAsked) j["setSampleRate"] = AsioErrorName(p.setRateResult);
    return j;
}

// Whether a failure was answered by a reset is worked out from the whole host report, not from the
// failure alone, which is why this takes the report and not just its failure list.
json AsioFailedCallsJson(const clients::AsioHostReport& host) {
    json list = json::array();
    for (const clients::AsioCallFailure& f : host.failures)
        list.push_back({{"call", f.call},
                        {"result", f.result},
                        {"resultName", AsioErrorName(f.result)},
                        {"instance", f.instance},
                        {"answeredByReset", host.startAnsweredByReset(f)}});
    return list;
}

// The options are bound to fields of *args and filled when the command line is parsed, after this
// function has returned. The shared_ptr copied into the lambda keeps them alive until then; a
// local AsioArgs would be gone.
void AddAsioCommand(CLI::App& app, CommandTable& commands) {
    auto args = std::make_shared<AsioArgs>();
    CLI::App* cmd = app.add_subcommand(
        "asio", "Install the ASIO driver, list the registered drivers and show what ours tells a DAW");
    // CLI11 rejects a count outside 1 to 4 while parsing, so Run does not check it again.
    cmd->add_option("--devices", args->devices, "Virtual QZ-7Ks to plug in (1-4); the driver opens the first ready one")
        ->check(CLI::Range(1, 4));
    cmd->add_flag("--32bit", args->is32Bit, "Ask from a 32-bit host (the 32-bit library and registry view)");
    cmd->add_flag("--trace", args->trace,
                  "Show the ASIO driver's trace lines (the delivered driver discards them) and the kernel driver's");
    cmd->add_flag("--json", args->common.json, "Machine-readable report");
    commands.add(cmd, [args] { return Run(*args); });
}

}  // namespace quill::tools
