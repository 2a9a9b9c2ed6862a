/*
 * Streams for a stretch of virtual time from a simulated client that sends ASIO requests to the
 * driver's control devices, then judges how the period clock behaved. Run plugs the devices,
 * collects their control device numbers, and starts and stops the client; Report turns the
 * client's counters into JSON and checks in one pass, calling DeviceReport for each device. Run
 * then adds the facts about the run itself, and PrintAsioKernelText formats the finished object.
 * Report replaces the whole object, so anything Run adds has to come after it.
 */
#include "tools/quillsim/asio_kernel_command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/device_context.h"
#include "shared/control_codes.h"
#include "sim/clients/asio_kernel_client.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/session.h"

namespace quill::tools {
namespace {

using nlohmann::json;

// The defaults stand for options left out. processors and seed go to the Session, the rest to the
// devices, the level or the client.
struct AsioKernelArgs {
    CommonOptions common;
    int devices = 1;
    std::uint32_t rate = 48000;
    int level = -1;  // -1: as the registry has it
    // Virtual time, fractions allowed; Run converts it to whole milliseconds.
    double seconds = 10;
    bool is32Bit = false;
    std::uint32_t processors = 1;
    std::uint64_t seed = 0;
};


// An unlisted code becomes plain "error"; both callers put the number beside the name, so nothing
// is lost.
const char* ErrorName(std::uint32_t error) {
    switch (error) {
        case user::ERROR_INVALID_FUNCTION: return "ERROR_INVALID_FUNCTION";
        case user::ERROR_FILE_NOT_FOUND: return "ERROR_FILE_NOT_FOUND";
        case user::ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
        case user::ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
        case user::ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
        case user::ERROR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
        case user::ERROR_NOT_SUPPORTED: return "ERROR_NOT_SUPPORTED";
        case user::ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
        case user::ERROR_INSUFFICIENT_BUFFER: return "ERROR_INSUFFICIENT_BUFFER";
        case user::ERROR_BUSY: return "ERROR_BUSY";
        case user::ERROR_DEVICE_NOT_CONNECTED: return "ERROR_DEVICE_NOT_CONNECTED";
        default: return "error";
    }
}

// 480 frames at 48000 Hz give 480 * 1000.0 / 48000 = 10 ms. The factor is a double, so a large
// frame count cannot overflow 32 bits. A rate of 0 gives 0.0 instead of a division by zero.
double FramesToMs(std::uint32_t frames, std::uint32_t rate) { return rate != 0 ? frames * 1000.0 / rate : 0.0; }

// Builds one device's JSON and records its checks on the way. When the client was not running,
// only the removal check is made, so one failed request does not bring a row of follow-up failures
// about missing periods.
json DeviceReport(const clients::AsioDeviceReport& d, const clients::AsioKernelReport& r, int primaryNumber,
                  Checks& checks) {
    const std::string who = "control device " + std::to_string(d.controlDevice) + ": ";
    // Covers more than underruns in the strict sense: input overwritten before it was read and
    // jumps of the period index count as well. One late output and two index jumps make a total of
    // 3, and a single event fails the check below.
    const std::uint64_t underruns = d.inputUnderruns + d.inputOverruns + d.outputUnderruns + d.indexJumps;
    // Milliseconds are worked out from r.rate, the client's rate for the whole run, and not from
    // the rate this device had at discovery, which is reported separately.
    json j = {{"controlDevice", d.controlDevice},
              {"primary", d.controlDevice == primaryNumber},
              {"opened", d.opened},
              {"started", d.started},
              {"currentRateAtDiscovery", d.currentRate},
              {"bufferFrames", r.bufferFrames},
              {"sampleBytes", d.sampleBytes},
              {"channels", {{"inputs", d.inputs}, {"outputs", d.outputs}}},
              {"latencies",
               {{"inputFrames", d.inputLatency},
                {"outputFrames", d.outputLatency},
                {"inputMs", FramesToMs(d.inputLatency, r.rate)},
                {"outputMs", FramesToMs(d.outputLatency, r.rate)}}},
              {"periods", d.periods},
              {"underruns",
               {{"total", underruns},
                {"inputNotWritten", d.inputUnderruns},
                {"inputOverwritten", d.inputOverruns},
                {"outputLate", d.outputUnderruns},
                {"periodIndexJumps", d.indexJumps}}},
              {"stoppedByKernel", d.stopStates},
              {"maxPeriodOffset", d.maxPeriodOffset},
              {"removed", d.removed}};
    // 0 is a valid period index, so the entry is left out until a first period was seen; otherwise
    // a device that never got one would look as if it had started at index 0.
    if (d.sawFirstPeriod) j["firstPeriod"] = {{"periodIndex", d.firstPeriodIndex}, {"positionFrames", d.firstPosition}};
    checks.expect(!d.removed, who + "not removed");
    if (!r.running) return j;  // the failed request says it all
    checks.expect(d.periods > 0, who + "periods counted");
    checks.expect(underruns == 0, who + "no ring underruns seen by the reader (" + std::to_string(underruns) + ")");
    // The offset is signed, so comparing with 0 catches a device that is ahead as well as one that
    // is behind.
    checks.expect(d.maxPeriodOffset == 0, who + "period index equal to the published one (offset " +
                                              std::to_string(d.maxPeriodOffset) + ")");
    return j;
}

// Records the run-wide checks first, then builds the JSON, whose device part adds the checks of
// each device. Reading the report changes nothing in it, but calling this twice with the same
// Checks would record everything twice.
json Report(const clients::AsioKernelReport& r, Checks& checks) {
    // Each failed request becomes a failed check of its own, with device and error in the text;
    // the same failures go into the JSON below as separate fields.
    for (const clients::AsioRequestFailure& f : r.failures)
        checks.expect(false, "IOCTL_QDRV_" + f.request + " on control device " + std::to_string(f.controlDevice) +
                                 " failed: error " + std::to_string(f.error) + " (" + ErrorName(f.error) + ")");
    checks.expect(r.stoppedBecause.empty(), r.stoppedBecause);
    checks.expect(r.skippedPeriods == 0, "the published index never ran more than one period ahead of the reader (" +
                                             std::to_string(r.skippedPeriods) + " skipped)");
    checks.expect(r.indexOutOfRange == 0, "published period indices within 0..63");

    json j;
    json failures = json::array();
    for (const clients::AsioRequestFailure& f : r.failures)
        failures.push_back({{"request", "IOCTL_QDRV_" + f.request},
                            {"controlDevice", f.controlDevice},
                            {"error", f.error},
                            {"errorName", ErrorName(f.error)}});
    j["failedRequests"] = failures;
    if (!r.stoppedBecause.empty()) j["stoppedBecause"] = r.stoppedBecause;
    j["rate"] = r.rate;
    j["rateChanged"] = r.rateChanged;
    j["level"] = r.level;
    j["buffer"] = {{"frames", r.bufferFrames},
                   {"minimum", r.bufferMinimum},
                   {"maximum", r.bufferMaximum},
                   {"granularity", r.bufferGranularity},
                   {"periodMs", FramesToMs(r.bufferFrames, r.rate)},
                   {"extraLatencyFrames", r.extraLatency}};
    j["hubControl"] = {{"deviceCount", r.hubDeviceCount}, {"rate", r.hubRate}, {"bufferFrames", r.hubBufferFrames}};
    // max_element on an empty range returns end, which must not be dereferenced, so a run without
    // jitter samples reports 0.0. Samples of 0.1, 0.4 and 0.2 ms give 0.4.
    const double maxJitter = r.jitterMs.empty() ? 0.0 : *std::max_element(r.jitterMs.begin(), r.jitterMs.end());
    j["published"] = {{"periods", r.periods},
                      {"wakes", r.wakes},
                      {"wakesWithoutPeriod", r.emptyWakes},
                      {"skippedPeriods", r.skippedPeriods},
                      {"indexOutOfRange", r.indexOutOfRange},
                      {"positionFailures", r.positionFailures},
                      {"jitterMedianMs", Median(r.jitterMs)},
                      {"jitterMaxMs", maxJitter}};
    // Absent when no period was published, so that 0 ms cannot be read as an immediate start.
    if (r.sawFirstPeriod) j["published"]["firstPeriodMs"] = r.firstPeriodMs;
    j["notifications"] = {{"count", r.notifications}, {"flags", r.notificationFlags}};
    j["devices"] = json::array();
    // The first device in the client's report counts as the primary. The 0 for an empty list is
    // never compared with anything, as the loop below then has no devices.
    const int primary = r.devices.empty() ? 0 : r.devices.front().controlDevice;
    for (const clients::AsioDeviceReport& d : r.devices) j["devices"].push_back(DeviceReport(d, r, primary, checks));
    // A common start needs at least two devices to compare, and a client that was running.
    if (r.devices.size() > 1 && r.running) {
        std::int32_t offset = 0;
        bool equalStart = true;
        for (const clients::AsioDeviceReport& d : r.devices) {
            // The absolute value matters: offsets of -2 and 1 give 2, where a plain maximum would
            // report 1 and hide the device that lags further.
            offset = std::max(offset, std::abs(d.maxPeriodOffset));
            // Each device must have seen a first period and share the front device's index.
            // Indices 5 and 5 pass, 5 and 6 fail, and a device without a first period fails even
            // if its unset index happens to match.
            equalStart = equalStart && d.sawFirstPeriod && d.firstPeriodIndex == r.devices.front().firstPeriodIndex;
        }
        j["commonStart"] = {{"samePeriodIndex", equalStart}, {"maxPeriodOffset", offset}};
        checks.expect(equalStart, "every device was at the same period index when the first period was published");
    }
    return j;
}

// Reads keys that Report does not set: seconds, host and machine come from Run, and "checks" has
// to be there when EmitReport calls this. Keys that may be missing are tested with contains first,
// because indexing a const json with an absent key is undefined.
void PrintAsioKernelText(const json& report) {
    // std::to_string prints six decimals, so 10 shows as 10.000000. The device count is the length
    // of the report's list, which can differ from --devices when a plug failed.
    std::printf("quillsim asio-kernel: %s virtual seconds, %d device(s), %s host\n",
                std::to_string(report["seconds"].get<double>()).c_str(),
                static_cast<int>(report["devices"].size()), report["host"].get<std::string>().c_str());
    for (const json& f : report["failedRequests"])
        std::printf("FAILED %s on control device %d: error %u (%s)\n", f["request"].get<std::string>().c_str(),
                    f["controlDevice"].get<int>(), f["error"].get<unsigned>(), f["errorName"].get<std::string>().c_str());
    if (report.contains("stoppedBecause"))
        std::printf("Stopped: %s\n", report["stoppedBecause"].get<std::string>().c_str());
    const json& b = report["buffer"];
    std::printf("ASIO rate %u Hz%s, level %u, buffer %u frames (%.3f ms; min %u, max %u, granularity %u), "
                "output %u frames into the ring\n",
                report["rate"].get<unsigned>(), report["rateChanged"].get<bool>() ? " (changed)" : "",
                report["level"].get<unsigned>(), b["frames"].get<unsigned>(), b["periodMs"].get<double>(),
                b["minimum"].get<unsigned>(), b["maximum"].get<unsigned>(), b["granularity"].get<unsigned>(),
                b["extraLatencyFrames"].get<unsigned>());
    const json& p = report["published"];
    std::printf("Published position: %llu periods over %llu wakes (%llu without a new period), %llu skipped; "
                "time-stamp jitter median %.3f ms, max %.3f ms\n",
                static_cast<unsigned long long>(p["periods"].get<std::uint64_t>()),
                static_cast<unsigned long long>(p["wakes"].get<std::uint64_t>()),
                static_cast<unsigned long long>(p["wakesWithoutPeriod"].get<std::uint64_t>()),
                static_cast<unsigned long long>(p["skippedPeriods"].get<std::uint64_t>()),
                p["jitterMedianMs"].get<double>(), p["jitterMaxMs"].get<double>());
    for (const json& d : report["devices"]) {
        std::printf("Control device %d%s\n", d["controlDevice"].get<int>(), d["primary"].get<bool>() ? " (primary)" : "");
        // A device that never started has no meaningful latencies or counters, so only how far it
        // got is printed.
        if (!d["started"].get<bool>()) {
            std::printf("  %s\n", d["opened"].get<bool>() ? "opened, not started" : "not opened");
            continue;
        }
        const json& l = d["latencies"];
        std::printf("  buffer %u frames, %u bytes per sample, %u in / %u out; latencies in %u frames (%.3f ms), "
                    "out %u frames (%.3f ms)\n",
                    d["bufferFrames"].get<unsigned>(), d["sampleBytes"].get<unsigned>(),
                    d["channels"]["inputs"].get<unsigned>(), d["channels"]["outputs"].get<unsigned>(),
                    l["inputFrames"].get<unsigned>(), l["inputMs"].get<double>(), l["outputFrames"].get<unsigned>(),
                    l["outputMs"].get<double>());
        const json& u = d["underruns"];
        std::printf("  %llu periods; underruns %llu (input not written %llu, input overwritten %llu, output late %llu, "
                    "index jumps %llu)%s\n",
                    static_cast<unsigned long long>(d["periods"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(u["total"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(u["inputNotWritten"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(u["inputOverwritten"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(u["outputLate"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(u["periodIndexJumps"].get<std::uint64_t>()),
                    d["removed"].get<bool>() ? "; REMOVED" : "");
        if (d.contains("firstPeriod"))
            std::printf("  first period: index %u, kernel position %u frames; largest period offset %d\n",
                        d["firstPeriod"]["periodIndex"].get<unsigned>(), d["firstPeriod"]["positionFrames"].get<unsigned>(),
                        d["maxPeriodOffset"].get<int>());
    }
    if (report.contains("commonStart")) {
        const json& c = report["commonStart"];
        std::printf("Common start: %s; offset between devices' periods %d\n",
                    c["samePeriodIndex"].get<bool>() ? "every device at the same period index at the first period"
                                                     : "devices at DIFFERENT period indices at the first period",
                    c["maxPeriodOffset"].get<int>());
    }
    std::printf("Processors %s\n", ProcessorsText(report["machine"]).c_str());
    std::printf("Checks: %s\n", report["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
}

// The order matters: devices are plugged first because their numbers are read from the driver, the
// level is set before the client starts, and the client is gone before the session ends.
int Run(const AsioKernelArgs& args) {
    Checks checks;
    json report;
    Session session({false, "", false, args.processors, args.seed});
    std::vector<int> numbers;
    for (int port = 0; port < args.devices; ++port) {
        const bool plugged = kernel::NtSuccess(session.plug(port));
        checks.expect(plugged, "device " + std::to_string(port + 1) + " plugged");
        driver::DeviceContext* context = session.context(port);
        // The control device number comes from the driver's own instance, not from the port:
        // instance 0 is control device 1. A port that failed to plug or has no context is left
        // out, and the client goes on with the others.
        if (plugged && context != nullptr) numbers.push_back(static_cast<int>(context->instance) + 1);
    }
    // -1 means the option was not given, so the level in the registry stays untouched.
    if (args.level >= 0) {
        std::string error;
        checks.expect(session.setLevel(static_cast<std::uint32_t>(args.level), &error), "level set: " + error);
    }
    clients::AsioKernelOptions options;
    options.controlDevices = numbers;
    options.is32Bit = args.is32Bit;
    options.rate = args.rate;
    {
        // The block destroys the client before session.end. Report gets a reference into the
        // client, so it has to be called inside.
        clients::AsioKernelClient client(session.machine(), options);
        client.Start();
        // Here the wait is the streaming time itself, so its result is not checked: running until
        // the time is up is the normal case. The cast drops fractions of a millisecond: 2.5
        // seconds become 2500, and 0.0005 become 0.
        client.WaitEnded(static_cast<std::uint64_t>(args.seconds * 1000));
        // Stopping before the report is read keeps the counters from being judged while the client
        // is still streaming.
        client.Stop();
        report = Report(client.report(), checks);
    }
    session.end(checks);
    report["seconds"] = args.seconds;
    report["host"] = args.is32Bit ? "32-bit" : "64-bit";
    report["machine"] = SchedulerReport(session.machine().scheduler());
    return EmitReport(report, checks, args.common.json, PrintAsioKernelText);
}

}  // namespace

// Parsing fills *args after this function has returned, so the struct is shared with the lambda,
// whose copy of the pointer keeps it alive for Run.
void AddAsioKernelCommand(CLI::App& app, CommandTable& commands) {
    auto args = std::make_shared<AsioKernelArgs>();
    CLI::App* cmd = app.add_subcommand(
        "asio-kernel", "Drive the kernel's ASIO requests from a simulated ASIO host and report its period clock");
    cmd->add_option("--devices", args->devices, "Virtual QZ-7Ks to plug in (1-4); the first is the primary")
        ->check(CLI::Range(1, 4));
    // The bounds are unsigned literals so that the range is checked in the option's own type,
    // std::uint32_t; --cpus does the same.
    cmd->add_option("--rate", args->rate, "ASIO sample rate in Hz")->check(CLI::Range(8000u, 384000u));
    // The range excludes -1, so that value can only mean that the option was left out.
    cmd->add_option("--level", args->level, "Buffer level 0-9 (default: as the registry has it)")->check(CLI::Range(0, 9));
    // 0 is allowed and makes Run stop the client without waiting, which may leave no period to
    // count.
    cmd->add_option("--seconds", args->seconds, "Virtual seconds to stream")->check(CLI::Range(0.0, 86400.0));
    cmd->add_flag("--32bit", args->is32Bit, "A 32-bit host: 20-byte map record, sign-extended handles");
    cmd->add_option("--cpus", args->processors, "Virtual processors; more than 1 runs events in parallel")
        ->check(CLI::Range(1u, 64u));
    cmd->add_option("--seed", args->seed, "With --cpus above 1: another order for events due together (0: oldest first)");
    cmd->add_flag("--json", args->common.json, "Machine-readable report");
    commands.add(cmd, [args] { return Run(*args); });
}

}  // namespace quill::tools
