#include "tools/quillsim/run_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/device_context.h"
#include "driver/engine/iso_streaming.h"
#include "shared/control_codes.h"
#include "sim/clients/diagnostic_client.h"
#include "tools/quillsim/asio_path.h"
#include "tools/quillsim/fault_option.h"
#include "tools/quillsim/kernel_trace.h"
#include "tools/quillsim/session.h"
#include "tools/quillsim/tone_analysis.h"
#include "tools/quillsim/wav_io.h"
#include "tools/quillsim/wdm_path.h"

namespace quill::tools {
namespace {

using nlohmann::json;

struct RunArgs {
    CommonOptions common;
    int devices = 1;
    std::uint32_t rate = 48000;
    int level = -1;  // -1: as the registry has it
    double seconds = 10;
    bool realtime = false;
    std::uint32_t processors = 1;
    std::uint64_t seed = 0;
    double drift = 0;
    std::vector<std::string> faults;
    std::string wavIn, wavOut;
    std::string path = "engine";  // engine: a diagnostic client on the engine; wdm: system audio; asio: a DAW
    std::string format = "16";
    bool extensible = false;
    std::string hostBehaviour = "reset";  // asio path: what the DAW does on a reset request
    bool is32Bit = false;                 // asio path: a 32-bit DAW
};

constexpr double kRecordSeconds = 60;  // capture kept for THD+N and --wav-out

double ThdN(const clients::DiagnosticClient& client) {
    const std::vector<float>& x = client.recordedLeft();
    const std::uint32_t rate = client.options().rate;
    const std::size_t skip = rate / 2;  // start-up and converter settling
    if (x.size() < skip + rate / 10) return 0;
    const std::size_t count = std::min<std::size_t>(x.size() - skip, static_cast<std::size_t>(rate) * 2);
    const std::size_t from = x.size() - count;
    const FitResult fit = FitTones(x.data() + from, count, rate, {client.options().toneHz});
    if (fit.tones.empty() || fit.tones[0].amplitude <= 0) return 0;
    return 20 * std::log10(fit.residualRms / (fit.tones[0].amplitude / std::sqrt(2.0)));
}

double Ms(std::uint64_t from, std::uint64_t to) {
    return to >= from && to != 0 ? static_cast<double>(to - from) / 10'000.0 : -1.0;
}

json DeviceReport(Session& session, int port, const clients::DiagnosticClient& client, const RunArgs& args,
                  const qz7k::DeviceCounters& counters, Checks& checks, bool faulted) {
    json r;
    const std::string who = "device " + std::to_string(port + 1) + ": ";
    driver::DeviceContext* context = session.context(port);
    r["port"] = port;
    r["rate"] = client.options().rate;
    r["driftPpm"] = args.drift;
    if (context == nullptr || context->engine.machinery == nullptr) {
        r["error"] = "no streaming engine";
        checks.expect(faulted, who + "has a streaming engine");
        return r;
    }
    // Bring-up installs the isochronous machinery as the engine's streaming seam.
    const auto& streaming = *static_cast<const driver::IsoStreaming*>(context->engine.machinery);
    const driver::StreamCounters& c = streaming.counters();
    const driver::StreamGeometry g = streaming.geometry();
    r["level"] = LevelOf(driver::CurrentDeviceProfile()->current);
    r["geometry"] = {{"transferMs", g.transferMs},
                     {"transfersQueued", g.transfersQueued},
                     {"packetsPerTransfer", g.packets},
                     {"capturePacketBytes", g.captureStride}};
    const std::uint64_t start = c.startTime.load();
    r["syncState"] = {{"reached", c.highestState.load()},
                      {"confirmedAfterMs", Ms(start, c.confirmedTime.load())},
                      {"runningAfterMs", Ms(start, c.runningTime.load())},
                      {"alignmentPackets", c.alignmentPackets.load()},
                      {"playbackLeadMs", c.playbackLead.load()}};
    r["frames"] = {{"deviceCaptured", counters.captureFrames},
                   {"devicePlayed", counters.playbackFrames},
                   {"driverCaptured", c.captureFrames.load()},
                   {"driverQueuedForPlayback", c.playbackFrames.load()},
                   {"clientCaptured", client.capturedFrames()},
                   {"clientRendered", client.renderedFrames()}};
    r["device"] = {{"playbackGaps", counters.playbackGaps},
                   {"captureOverruns", counters.captureOverruns},
                   {"underrunFrames", counters.underrunFrames},
                   {"malformedPackets", counters.malformedPackets},
                   {"hostLatePlaybackGaps", counters.hostLatePlaybackGaps},
                   {"hostLateCaptureOverruns", counters.hostLateCaptureOverruns}};
    // Realtime mode: when the simulated machine itself fell behind the wall clock, the sound
    // it broke says nothing about the driver; only gaps while the host kept up count.
    const bool hostLate = counters.hostLatePlaybackGaps + counters.hostLateCaptureOverruns > 0;
    r["transfers"] = {{"capture", c.captureCompletions.load()},
                      {"playback", c.playbackCompletions.load()},
                      {"cancelledByStop", streaming.transport().ended(driver::TransferEnd::CancelledByStop)},
                      {"failed", streaming.transport().ended(driver::TransferEnd::Failed)},
                      {"stalled", streaming.transport().ended(driver::TransferEnd::Stalled)},
                      {"deviceGone", streaming.transport().ended(driver::TransferEnd::DeviceGone)},
                      {"breaks", c.breaks.load()},
                      {"substitutedPackets", c.substitutedPackets.load()}};
    const std::uint64_t restarts = c.starts.load() > 0 ? c.starts.load() - 1 : 0;
    r["restarts"] = restarts;
    const double rate = client.options().rate;
    if (client.playsMarkers()) {
        const clients::DelayStats d = client.delay();
        r["loopbackDelay"] = {{"markers", d.markers},
                              {"missed", d.missed},
                              {"minFrames", d.minimum},
                              {"maxFrames", d.maximum},
                              {"minMs", d.minimum * 1000 / rate},
                              {"maxMs", d.maximum * 1000 / rate}};
        r["thdNDb"] = ThdN(client);
        if (!faulted && !hostLate) {
            checks.expect(d.markers > 0 || args.seconds < 1, who + "loopback markers found");
            checks.expect(d.maximum - d.minimum < 0.5, who + "loopback delay constant (min " +
                                                            std::to_string(d.minimum) + ", max " +
                                                            std::to_string(d.maximum) + " frames)");
            checks.expect(r["thdNDb"].get<double>() < -60, who + "THD+N of the loopback tone below -60 dB");
        }
    }
    if (!faulted) {
        checks.expect(c.highestState.load() == driver::kSyncRunning, who + "reached SyncState 6");
        checks.expect(counters.playbackGaps == 0, who + "no playback gaps");
        checks.expect(counters.captureOverruns == 0, who + "no capture overruns");
        checks.expect(restarts == 0 || hostLate, who + "no watchdog restart");
    }
    return r;
}

void PrintText(const json& report) {
    std::printf("quillsim run: %s virtual seconds, %d device(s)\n",
                std::to_string(report["seconds"].get<double>()).c_str(),
                static_cast<int>(report["devices"].size()));
    for (const json& d : report["devices"]) {
        std::printf("Device %d\n", d["port"].get<int>() + 1);
        if (d.contains("error")) {
            std::printf("  %s\n", d["error"].get<std::string>().c_str());
            continue;
        }
        const json& g = d["geometry"];
        std::printf("  rate %u Hz (device 44100 Hz, drift %+.1f ppm), level %u\n", d["rate"].get<unsigned>(),
                    d["driftPpm"].get<double>(), d["level"].get<unsigned>());
        std::printf("  transfers %u ms x %u queued, %u packets, capture packets %u bytes apart\n",
                    g["transferMs"].get<unsigned>(), g["transfersQueued"].get<unsigned>(),
                    g["packetsPerTransfer"].get<unsigned>(), g["capturePacketBytes"].get<unsigned>());
        const json& s = d["syncState"];
        std::printf("  SyncState %d: confirmed after %.3f ms, running after %.3f ms (alignment %u packets, "
                    "playback lead %u ms)\n",
                    s["reached"].get<int>(), s["confirmedAfterMs"].get<double>(), s["runningAfterMs"].get<double>(),
                    s["alignmentPackets"].get<unsigned>(), s["playbackLeadMs"].get<unsigned>());
        const json& f = d["frames"];
        std::printf("  frames: device captured %llu, played %llu; client captured %llu, rendered %llu\n",
                    static_cast<unsigned long long>(f["deviceCaptured"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(f["devicePlayed"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(f["clientCaptured"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(f["clientRendered"].get<std::uint64_t>()));
        const json& v = d["device"];
        std::printf("  device: %llu playback gaps, %llu capture overruns, %llu underrun frames\n",
                    static_cast<unsigned long long>(v["playbackGaps"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(v["captureOverruns"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(v["underrunFrames"].get<std::uint64_t>()));
        if (v["hostLatePlaybackGaps"].get<std::uint64_t>() + v["hostLateCaptureOverruns"].get<std::uint64_t>() > 0)
            std::printf("  host late: %llu playback gaps, %llu capture overruns while the host was behind the wall clock\n",
                        static_cast<unsigned long long>(v["hostLatePlaybackGaps"].get<std::uint64_t>()),
                        static_cast<unsigned long long>(v["hostLateCaptureOverruns"].get<std::uint64_t>()));
        const json& t = d["transfers"];
        const auto count = [&](const char* key) { return static_cast<unsigned long long>(t[key].get<std::uint64_t>()); };
        std::printf("  transfers: %llu capture, %llu playback; failed: %llu (and %llu stalled, %llu device gone); "
                    "%llu cancelled by our stop; %llu breaks, %llu substituted packets; %llu watchdog restarts\n",
                    count("capture"), count("playback"), count("failed"), count("stalled"), count("deviceGone"),
                    count("cancelledByStop"), count("breaks"), count("substitutedPackets"),
                    static_cast<unsigned long long>(d["restarts"].get<std::uint64_t>()));
        if (d.contains("loopbackDelay")) {
            const json& l = d["loopbackDelay"];
            std::printf("  loopback delay %.2f .. %.2f frames (%.3f .. %.3f ms) over %llu markers; THD+N %.1f dB\n",
                        l["minFrames"].get<double>(), l["maxFrames"].get<double>(), l["minMs"].get<double>(),
                        l["maxMs"].get<double>(), static_cast<unsigned long long>(l["markers"].get<std::uint64_t>()),
                        d["thdNDb"].get<double>());
        }
    }
    for (const json& f : report["faults"])
        std::printf("Fault %s at %.3f s\n", f["kind"].get<std::string>().c_str(), f["seconds"].get<double>());
    std::printf("Processors %s\n", ProcessorsText(report["machine"]).c_str());
    PrintLateness(report["machine"]);
    std::printf("Wall time %.3f s\n", report["wallSeconds"].get<double>());
    std::printf("Checks: %s\n", report["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
}

int Run(const RunArgs& args) {
    if (args.path == "wdm")
        return RunWdmPath({args.rate, args.seconds, args.format, args.extensible, args.common.json, args.processors, args.seed});
    if (args.path == "asio")
        return RunAsioPath({args.devices, args.rate, args.level, args.seconds, args.drift, args.faults, args.hostBehaviour,
                            args.is32Bit, args.common.json, args.processors, args.seed, args.wavIn});
    Checks checks;
    std::vector<Fault> faults;
    if (!ParseFaults(args.faults, false, &faults)) return 2;
    if (args.devices < 1 || args.devices > 4) {
        std::fprintf(stderr, "quillsim run: --devices must be 1 to 4\n");
        return 2;
    }
    StereoSignal wav;
    if (!args.wavIn.empty()) {
        std::string error;
        if (!ReadWavFile(args.wavIn, &wav, &error) || wav.frames() == 0) {
            std::fprintf(stderr, "quillsim run: %s: %s\n", args.wavIn.c_str(), error.empty() ? "no frames" : error.c_str());
            return 2;
        }
    }

    const auto wallStart = std::chrono::steady_clock::now();
    json report;
    Session session({false, "", args.realtime, args.processors, args.seed});
    for (int port = 0; port < args.devices; ++port) {
        qz7k::DeviceOptions options;
        options.clockPpm = args.drift;
        checks.expect(kernel::NtSuccess(session.plug(port, options)), "device " + std::to_string(port + 1) + " plugged");
    }
    if (args.level >= 0) {
        std::string error;
        checks.expect(session.setLevel(static_cast<std::uint32_t>(args.level), &error), "level set: " + error);
    }
    std::vector<std::unique_ptr<clients::DiagnosticClient>> clients;
    for (int port = 0; port < args.devices; ++port) {
        clients::DiagnosticOptions o;
        o.rate = args.rate;
        o.recordLimitFrames = static_cast<std::uint64_t>(std::min(args.seconds, kRecordSeconds) * args.rate);
        if (!args.wavIn.empty()) {
            o.wavLeft = wav.left;
            o.wavRight = wav.right;
        }
        clients.push_back(std::make_unique<clients::DiagnosticClient>(std::move(o)));
        driver::DeviceContext* context = session.context(port);
        const bool attached = context != nullptr && context->engineReady &&
                              kernel::NtSuccess(context->engine.Attach(clients.back()->attachment(), args.rate));
        checks.expect(attached, "client attached to device " + std::to_string(port + 1) + " at " +
                                    std::to_string(args.rate) + " Hz");
    }

    // Virtual time advances in 10 ms steps so that faults land where they were asked for.
    const auto totalMs = static_cast<std::uint64_t>(args.seconds * 1000);
    for (std::uint64_t ms = 0; ms < totalMs;) {
        const std::uint64_t step = std::min<std::uint64_t>(10, totalMs - ms);
        for (Fault& f : faults)
            if (!f.applied && f.seconds * 1000 <= static_cast<double>(ms)) {
                if (auto device = session.device(0)) InjectDeviceFault(*device, f);
                f.applied = true;
            }
        session.machine().sleepForMs(step);
        ms += step;
        if (args.realtime && ms % 1000 == 0 && !args.common.json)
            std::fprintf(stderr, "\r  %llu / %llu s", static_cast<unsigned long long>(ms / 1000),
                         static_cast<unsigned long long>(totalMs / 1000));
    }
    if (args.realtime && !args.common.json) std::fprintf(stderr, "\n");

    report["seconds"] = args.seconds;
    report["devices"] = json::array();
    const bool faulted = !faults.empty();
    for (int port = 0; port < args.devices; ++port) {
        const auto device = session.device(port);
        const qz7k::DeviceCounters counters = device ? device->counters() : qz7k::DeviceCounters{};
        driver::DeviceContext* context = session.context(port);
        if (context != nullptr && clients[port]->attachment().attached) context->engine.Detach(clients[port]->attachment());
        report["devices"].push_back(DeviceReport(session, port, *clients[port], args, counters, checks, faulted));
        if (faulted && port == 0) {
            json& d = report["devices"].back();
            const bool gone = std::any_of(faults.begin(), faults.end(),
                                          [](const Fault& f) { return f.kind == FaultKind::Disconnect; });
            if (!gone && d.contains("restarts")) {
                checks.expect(d["restarts"].get<std::uint64_t>() >= 1, "device 1: the watchdog restarted the stream");
                checks.expect(d["syncState"]["reached"].get<int>() == driver::kSyncRunning,
                              "device 1: streaming again after the fault");
            }
        }
    }
    report["faults"] = json::array();
    for (const Fault& f : faults) report["faults"].push_back({{"kind", f.name}, {"seconds", f.seconds}});
    if (!args.wavOut.empty() && !clients.empty()) {
        StereoSignal out;
        out.rate = args.rate;
        out.left = clients[0]->recordedLeft();
        out.right = clients[0]->recordedRight();
        std::string error;
        checks.expect(WriteWavFile(args.wavOut, out, &error), "recording written to " + args.wavOut + ": " + error);
        report["wavOut"] = args.wavOut;
    }
    clients.clear();
    session.end(checks);
    report["machine"] = SchedulerReport(session.machine().scheduler());
    report["wallSeconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    report["checks"] = checks.toJson();
    AttachKernelTrace(report);
    if (args.common.json) {
        std::cout << report.dump(2) << "\n";
    } else {
        PrintText(report);
        PrintKernelTrace(report);
    }
    return FinishRun(checks);
}

}  // namespace

void AddRunCommand(CLI::App& app) {
    auto args = std::make_shared<RunArgs>();
    CLI::App* run = app.add_subcommand("run", "Stream a tone through virtual QZ-7Ks in loopback and report (the main job)");
    run->add_option("--devices", args->devices, "Virtual QZ-7Ks to plug in (1-4)")->check(CLI::Range(1, 4));
    run->add_option("--rate", args->rate, "Client-side sample rate in Hz")->check(CLI::Range(8000u, 384000u));
    run->add_option("--level", args->level, "Buffer level 0-9 (default: as the registry has it)")->check(CLI::Range(0, 9));
    run->add_option("--seconds", args->seconds, "Virtual seconds to stream")->check(CLI::Range(0.0, 86400.0));
    run->add_flag("--realtime", args->realtime, "Follow the wall clock, with a progress line");
    run->add_option("--cpus", args->processors, "Virtual processors; more than 1 runs events in parallel")
        ->check(CLI::Range(1u, 64u));
    run->add_option("--seed", args->seed, "With --cpus above 1: another order for events due together (0: oldest first)");
    run->add_option("--drift", args->drift, "Device clock offset in ppm")->check(CLI::Range(-2000.0, 2000.0));
    run->add_option("--fault", args->faults, "Inject KIND@SECONDS on device 1: error, stall, short, refuse, disconnect; asio path also settings "
                    "(the panel writes the settings again)");
    run->add_option("--wav-in", args->wavIn, "Play this WAV file instead of the tone");
    run->add_option("--wav-out", args->wavOut, "Write what device 1's client recorded");
    run->add_flag("--json", args->common.json, "Machine-readable report");
    run->add_option("--path", args->path, "engine (diagnostic client), wdm (system-audio streams) or asio (a DAW)")
        ->check(CLI::IsMember({"engine", "wdm", "asio"}));
    run->add_option("--format", args->format, "wdm path: 16, 24, 32 or 32/24 bits");
    run->add_flag("--extensible", args->extensible, "wdm path: extensible wave format instead of PCM");
    run->add_option("--host-behaviour", args->hostBehaviour,
                    "asio path: the DAW on a reset request: reset (recreate the driver), ignore-reset, or die "
                    "(killed mid-stream, then started again)")
        ->check(CLI::IsMember({"reset", "ignore-reset", "die"}));
    run->add_flag("--32bit", args->is32Bit, "asio path: a 32-bit DAW with the 32-bit driver");
    run->callback([args] { throw CLI::RuntimeError(Run(*args)); });
}

// The main job: the tone through the engine, then through the system's own wave ports, then
// a DAW through the ASIO driver.
int RunDefaultSession() {
    const int engine = Run(RunArgs{});
    RunArgs system;
    system.path = "wdm";
    const int wdm = Run(system);
    RunArgs daw;
    daw.path = "asio";
    daw.seconds = 2;
    const int asio = Run(daw);
    return engine != 0 ? engine : wdm != 0 ? wdm : asio;
}

}  // namespace quill::tools
