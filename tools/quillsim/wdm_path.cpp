/*
 * Exercises a simulated device through its system-audio subdevices and reports the result.
 * RunWdmPath opens a render and a capture client on one adapter, advances virtual time, looks for
 * the tone in the recording and collects statistics and checks in a JSON report. AddPortsCommand
 * registers a command that plugs a device in the same way but only lists its subdevices and
 * connections. In both, the text output is printed from the same JSON values as the
 * machine-readable one, and the device is queried before the session ends.
 */
#include "tools/quillsim/wdm_path.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "driver/core/device_context.h"
#include "platform/sim/audio/audio_stack.h"
#include "platform/sim/audio/system_audio_client.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/kernel_trace.h"
#include "tools/quillsim/report.h"
#include "tools/quillsim/session.h"

namespace quill::tools {
namespace {

using nlohmann::json;
using sim::audio::ClientFormat;
using sim::audio::SystemAudioClient;

// Writes *out only on success, so a rejected text leaves the caller's format as it was. The plain
// widths keep the caller's extensible flag, while "32/24" means 24 valid bits in a 32-bit
// container and overrides it.
bool ParseFormat(const std::string& text, bool extensible, std::uint32_t rate, ClientFormat* out) {
    ClientFormat f;
    f.rate = rate;
    f.extensible = extensible;
    if (text == "16" || text == "24" || text == "32") {
        f.bits = static_cast<std::uint16_t>(std::stoi(text));
    } else if (text == "32/24") {
        f.bits = 32;
        f.validBits = 24;
        f.extensible = true;  // valid bits travel only in the extensible format
    } else {
        return false;
    }
    *out = f;
    return true;
}

json SubdevicesJson(kernel::DeviceObject* adapter) {
    json list = json::array();
    for (const auto& s : sim::audio::Subdevices(adapter)) {
        json pins = json::array();
        for (const auto& p : s.pins) {
            json ranges = json::array();
            for (const auto& r : p.ranges) {
                json range = {{"majorFormat", r.majorFormat}, {"subFormat", r.subFormat}};
                // The channel, bit and rate limits are added only when the range has a nonzero
                // maximum rate. Other ranges carry just their two format names, so a reader of the
                // JSON must not expect the limit keys everywhere.
                if (r.maximumRate != 0)
                    range.update({{"maximumChannels", r.maximumChannels}, {"bits", {r.minimumBits, r.maximumBits}},
                                  {"rate", {r.minimumRate, r.maximumRate}}});
                ranges.push_back(range);
            }
            pins.push_back({{"id", p.id}, {"dataFlow", p.dataFlow}, {"communication", p.communication},
                            {"category", p.category}, {"named", p.named}, {"maxInstances", p.maxInstances},
                            {"ranges", ranges}});
        }
        json connections = json::array();
        for (const auto& c : s.connections)
            connections.push_back({{"fromNode", static_cast<std::int64_t>(c.fromNode == 0xFFFFFFFFu ? -1 : c.fromNode)},
                                   {"fromPin", c.fromPin},
                                   {"toNode", static_cast<std::int64_t>(c.toNode == 0xFFFFFFFFu ? -1 : c.toNode)},
                                   {"toPin", c.toPin}});
        list.push_back({{"name", s.name}, {"portClass", s.portClass}, {"pins", pins}, {"nodes", s.nodes},
                        {"connections", connections}});
    }
    return list;
}

// Lists the links between subdevices, as opposed to the connections inside one, which
// SubdevicesJson reports. Both commands use it.
json PhysicalJson(kernel::DeviceObject* adapter) {
    json list = json::array();
    for (const auto& c : sim::audio::PhysicalConnections(adapter))
        list.push_back({{"from", c.from}, {"fromPin", c.fromPin}, {"to", c.to}, {"toPin", c.toPin}});
    return list;
}

// The streams open on the device attached to the physical device object of port 0, not on that
// object itself. The result is null when the port has no such object, and RunWdmPath tests for
// this before it opens a stream.
kernel::DeviceObject* AdapterOf(Session& session) {
    const auto node = session.pnp().node(0);
    return node.pdo != nullptr ? node.pdo->attachedDevice : nullptr;
}

}  // namespace

int RunWdmPath(const WdmRunOptions& options) {
    Checks checks;
    ClientFormat format;
    // The format is parsed before a session exists, so a bad option ends with status 2 without
    // plugging a device or producing a report.
    if (!ParseFormat(options.format, options.extensible, options.rate, &format)) {
        std::fprintf(stderr, "quillsim run: --format must be 16, 24, 32 or 32/24\n");
        return 2;
    }
    // The wall time runs from here until after the session has ended, so it includes setup and
    // teardown as well as the streaming. It is unrelated to the virtual seconds asked for.
    const auto wallStart = std::chrono::steady_clock::now();
    Session session({false, "", false, options.processors, options.seed});
    // A failed expectation does not stop the run here; it goes on, so that the report can still be
    // written with its checks.
    checks.expect(kernel::NtSuccess(session.plug(0, {})), "device 1 plugged");
    driver::DeviceContext* context = session.context(0);
    checks.expect(SetDeviceRate(context, options.rate), "device rate set to " + std::to_string(options.rate) + " Hz");
    kernel::DeviceObject* adapter = AdapterOf(session);

    // Silence first, then the tone: its first frame back in the recording gives the round trip.
    const std::uint64_t onset = options.rate / 5;
    SystemAudioClient::Options r;
    r.subdevice = "WaveOut1-1";
    r.pin = 1;
    r.format = format;
    const double rate = options.rate;
    // The source copies the onset and rate, so it holds no reference to locals. It ignores its
    // second argument and depends on the frame number alone.
    r.source = [onset, rate](std::uint64_t frame, std::uint32_t) {
        // At 48000 Hz the onset is frame 9600, which makes 200 ms of silence.
        if (frame < onset) return 0.0f;
        return static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(frame) / rate));
    };
    // Capture starts as a copy of the render options, so both directions use the same format. The
    // source has to be cleared again because a recording stream supplies no samples.
    SystemAudioClient::Options c = r;
    c.subdevice = "WaveIn1-1";
    c.pin = 0;
    c.capture = true;
    c.source = nullptr;
    auto render = std::make_unique<SystemAudioClient>(adapter, r);
    auto capture = std::make_unique<SystemAudioClient>(adapter, c);
    // The order matters: a null adapter keeps both opens from being tried, and a failed render
    // open leaves capture unopened.
    const bool opened = adapter != nullptr && kernel::NtSuccess(render->open()) && kernel::NtSuccess(capture->open());
    checks.expect(opened, "render and capture streams opened");
    // These fields are set whether or not the streams opened. A validBits of 0 means that the
    // container is fully used, so the container width is reported instead.
    json report = {{"path", "wdm"}, {"rate", options.rate}, {"seconds", options.seconds},
                   {"format", {{"bits", format.bits}, {"validBits", format.validBits != 0 ? format.validBits : format.bits},
                               {"extensible", format.extensible}}}};
    if (opened) {
        render->run();
        capture->run();
        const auto totalMs = static_cast<std::uint64_t>(options.seconds * 1000);
        // Virtual time moves in steps of 10 ms, rounded up to a whole step: 0.125 seconds gives
        // 125 ms and therefore 13 steps, or 130 ms.
        for (std::uint64_t ms = 0; ms < totalMs; ms += 10) session.machine().sleepForMs(10);
        const auto rs = render->stats();
        const auto cs = capture->stats();
        const std::vector<float> recorded = capture->recorded();
        std::uint64_t back = 0;
        // The threshold is a tenth of the tone's 0.5 amplitude, so faint residue in the silent
        // part is not taken for the tone. Samples are interleaved, hence the division: with two
        // channels, sample 19301 belongs to frame 9650.
        for (std::size_t i = 0; i < recorded.size(); ++i)
            if (std::fabs(recorded[i]) > 0.05f) {
                back = i / format.channels;
                break;
            }
        const std::uint64_t sent = render->timeOfFrame(onset);
        // A back of 0 means that no sample passed the threshold, and the received time then stays
        // 0 too.
        const std::uint64_t received = back != 0 ? capture->timeOfFrame(back) : 0;
        // Stream times count units of 100 ns, so a difference of 250000 is 25 ms. When a time is
        // missing or the order is impossible the result is -1, which fails the round-trip check
        // below.
        const double roundTripMs = received > sent && sent != 0 ? static_cast<double>(received - sent) / 10'000.0 : -1.0;
        const auto counters = session.device(0)->counters();
        // One helper builds both sides, so render and capture have the same keys. The text output
        // loops over the two and relies on that.
        auto streamJson = [](const sim::audio::ClientStats& s, const SystemAudioClient& client) {
            return json{{"glitches", s.glitches}, {"stalls", s.stalls}, {"jumps", s.jumps},
                        {"underruns", s.underruns}, {"frames", s.framesMoved}, {"periods", s.periods},
                        {"notifications", s.notifications}, {"bufferBytes", client.bufferBytes()},
                        {"notificationMs", client.notificationMs()}};
        };
        report["render"] = streamJson(rs, *render);
        report["capture"] = streamJson(cs, *capture);
        report["device"] = {{"playbackGaps", counters.playbackGaps}, {"captureOverruns", counters.captureOverruns}};
        report["roundTripMs"] = roundTripMs;
        report["connections"] = PhysicalJson(adapter);
        // Stalls, jumps, underruns and capture overruns are reported for diagnosis but have no
        // check of their own here; the glitch counts, the playback gaps and the round trip do.
        checks.expect(rs.glitches == 0, "render stream without glitches");
        checks.expect(cs.glitches == 0, "capture stream without glitches");
        checks.expect(counters.playbackGaps == 0, "no device playback gaps");
        checks.expect(roundTripMs > 0, "the tone came back through the loopback");
        render->close();
        capture->close();
    }
    // Both clients were built on this session's adapter, so they are destroyed before the session
    // ends, including when they never opened.
    render.reset();
    capture.reset();
    // The session receives the checks as well, so they are turned into JSON only after this call.
    session.end(checks);
    report["machine"] = SchedulerReport(session.machine().scheduler());
    report["wallSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    report["checks"] = checks.toJson();
    // The trace goes into the report before either kind of output, since PrintKernelTrace reads it
    // from there.
    AttachKernelTrace(report);
    if (options.json) {
        std::cout << report.dump(2) << "\n";
    } else {
        std::printf("quillsim run --path wdm: %u Hz, %s%s, %.1f virtual seconds\n", options.rate, options.format.c_str(),
                    format.extensible ? " extensible" : " PCM", options.seconds);
        // The stream, device and round-trip entries exist only if both streams opened, and this
        // one key stands for all of them. Reading them without the test would fail on a missing
        // entry.
        if (report.contains("render")) {
            for (const char* side : {"render", "capture"}) {
                const json& s = report[side];
                std::printf("  %s: %llu frames, %llu glitches (%llu stalls, %llu jumps, %llu underruns), buffer %u bytes, "
                            "notification %u ms\n",
                            side, s["frames"].get<unsigned long long>(), s["glitches"].get<unsigned long long>(),
                            s["stalls"].get<unsigned long long>(), s["jumps"].get<unsigned long long>(),
                            s["underruns"].get<unsigned long long>(), s["bufferBytes"].get<unsigned>(),
                            s["notificationMs"].get<unsigned>());
            }
            std::printf("  device: %llu playback gaps, %llu capture overruns\n",
                        report["device"]["playbackGaps"].get<unsigned long long>(),
                        report["device"]["captureOverruns"].get<unsigned long long>());
            for (const json& cn : report["connections"])
                std::printf("  connected: %s pin %u -> %s pin %u\n", cn["from"].get<std::string>().c_str(),
                            cn["fromPin"].get<unsigned>(), cn["to"].get<std::string>().c_str(), cn["toPin"].get<unsigned>());
            std::printf("  round trip render to capture: %.1f ms\n", report["roundTripMs"].get<double>());
        }
        std::printf("Processors %s\n", ProcessorsText(report["machine"]).c_str());
        std::printf("Checks: %s\n", report["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
        PrintKernelTrace(report);
    }
    return FinishRun(checks);
}

// The option values live in shared pointers because parsing and the callback happen after this
// function has returned. The callback's copies keep them alive until then.
void AddPortsCommand(CLI::App& app, CommandTable& commands) {
    auto rate = std::make_shared<std::uint32_t>(48000);
    auto asJson = std::make_shared<bool>(false);
    CLI::App* ports = app.add_subcommand("ports", "List the subdevices a QZ-7K registers: pins, ranges, nodes, connections");
    // A rate outside this range is refused while the command line is parsed, so the callback does
    // not see it.
    ports->add_option("--rate", *rate, "Device rate in Hz")->check(CLI::Range(32000u, 384000u));
    ports->add_flag("--json", *asJson, "Machine-readable report");
    commands.add(ports, [rate, asJson] {
        Checks checks;
        Session session({false, "", false});
        checks.expect(kernel::NtSuccess(session.plug(0, {})), "device 1 plugged");
        checks.expect(SetDeviceRate(session.context(0), *rate), "device rate set to " + std::to_string(*rate) + " Hz");
        kernel::DeviceObject* adapter = AdapterOf(session);
        // The lists are taken from the live device and must be complete before the session ends.
        // Everything printed later comes from this copy.
        const json report = {{"rate", *rate},
                             {"subdevices", SubdevicesJson(adapter)},
                             {"physicalConnections", PhysicalJson(adapter)}};
        session.end(checks);
        if (*asJson) {
            // The checks are final only after the session has ended, so they are added to a copy
            // of the constant report.
            json out = report;
            out["checks"] = checks.toJson();
            std::cout << out.dump(2) << "\n";
        } else {
            std::printf("Subdevices at %u Hz\n", *rate);
            for (const json& s : report["subdevices"]) {
                std::printf("  %s (%s): %zu pins, %zu nodes, %zu connections\n", s["name"].get<std::string>().c_str(),
                            s["portClass"].get<std::string>().c_str(), s["pins"].size(), s["nodes"].size(),
                            s["connections"].size());
                for (const json& p : s["pins"])
                    std::printf("    pin %u: %s, %s, %s, %zu range(s)\n", p["id"].get<unsigned>(),
                                p["dataFlow"].get<std::string>().c_str(), p["communication"].get<std::string>().c_str(),
                                p["category"].get<std::string>().c_str(), p["ranges"].size());
            }
            for (const json& c : report["physicalConnections"])
                std::printf("  %s pin %u -> %s pin %u\n", c["from"].get<std::string>().c_str(), c["fromPin"].get<unsigned>(),
                            c["to"].get<std::string>().c_str(), c["toPin"].get<unsigned>());
            std::printf("Checks: %s\n", checks.toJson()["passed"].get<bool>() ? "passed" : "FAILED");
        }
        return FinishRun(checks);
    });
}

}  // namespace quill::tools
