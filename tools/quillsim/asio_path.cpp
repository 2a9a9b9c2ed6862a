/*
 * Runs one or more simulated DAW processes against the ASIO driver over virtual devices and judges
 * what they saw. RunAsioPath checks the options, builds a Session, installs the driver, then steps
 * virtual time while it injects faults and, in die mode, replaces a dead host. After the hosts
 * stop, HostJson turns each report into JSON, and both CheckHost and PrintHost read that JSON, so
 * the checks and the text rest on the same numbers. The hosts work on the session's machine, so
 * they are stopped, reported and destroyed before the session ends.
 */
#include "tools/quillsim/asio_path.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "shared/control_codes.h"
#include "sim/clients/asio_host.h"
#include "tools/quillsim/asio_command.h"
#include "tools/quillsim/fault_option.h"
#include "tools/quillsim/session.h"
#include "tools/quillsim/wav_io.h"

namespace quill::tools {
namespace {

using nlohmann::json;

// The panel's "apply": the settings read and written back unchanged.
bool WriteSettingsAgain(Session& session) {
    // The handle is closed whether or not the requests succeed, which is why the result is kept in
    // ok instead of being returned at once.
    const user::Handle h = session.open(1);
    if (h == user::kInvalidHandle) return false;
    std::vector<std::uint8_t> record(kSettingsRecordBytes, 0);
    // The order and the && both matter: the record filled by the read is what gets written, and a
    // failed read stops the write, which could otherwise store the zeros the buffer was created
    // with.
    const bool ok = session.ask(h, IOCTL_QDRV_GET_SETTINGS, record) && session.ask(h, IOCTL_QDRV_SET_SETTINGS, record);
    session.close(h);
    return ok;
}

// Returns whether the fault was delivered. RunAsioPath stores the result in the fault's applied
// flag, so a false leaves it pending and it is tried again at the next time step. A settings fault
// goes through a device handle like any client request, while the other kinds act directly on the
// device at index 0, even when several are plugged.
bool Inject(Session& session, const Fault& f) {
    if (f.kind == FaultKind::Settings) return WriteSettingsAgain(session);
    const auto device = session.device(0);
    if (device == nullptr) return false;
    InjectDeviceFault(*device, f);
    return true;
}

// Reported against measured round trips of a list of impulses.
json RoundTripJson(const std::vector<clients::AsioImpulse>& impulses, double rate) {
    json list = json::array();
    // These zeros are placeholders. They are replaced when the first impulse is found and are left
    // out of the report when none is.
    std::int64_t found = 0, measuredMin = 0, measuredMax = 0, reportedMin = 0, reportedMax = 0, diffMin = 0, diffMax = 0;
    for (const clients::AsioImpulse& i : impulses) {
        json entry = {{"instance", i.instance},
                      {"writtenAt", i.written},
                      {"found", i.wasFound()},
                      {"peak", i.peak},
                      {"reportedFrames", i.reported()},
                      {"reportedInputFrames", i.reportedInputLatency},
                      {"reportedOutputFrames", i.reportedOutputLatency}};
        if (i.wasFound()) {
            // Positive when the real round trip is longer than the driver claims: 530 measured
            // frames against 512 reported give +18.
            const std::int64_t difference = i.measured - i.reported();
            entry["foundAt"] = i.found;
            entry["measuredFrames"] = i.measured;
            entry["differenceFrames"] = difference;
            // The first impulse found sets both ends of each range. Starting from the zeros
            // instead would pin every minimum of positive values at 0.
            if (found == 0) {
                measuredMin = measuredMax = i.measured;
                reportedMin = reportedMax = i.reported();
                diffMin = diffMax = difference;
            }
            measuredMin = std::min(measuredMin, i.measured);
            measuredMax = std::max(measuredMax, i.measured);
            reportedMin = std::min(reportedMin, i.reported());
            reportedMax = std::max(reportedMax, i.reported());
            diffMin = std::min(diffMin, difference);
            diffMax = std::max(diffMax, difference);
            ++found;
        }
        list.push_back(entry);
    }
    // 480 frames at 48000 Hz give 10 ms. HostJson passes a rate of 0 when the host never had a
    // driver instance, and the test keeps that from dividing by zero.
    const auto ms = [rate](std::int64_t frames) { return rate > 0 ? static_cast<double>(frames) * 1000.0 / rate : 0.0; };
    json j = {{"impulses", impulses.size()}, {"found", found}, {"list", list}};
    // The ranges exist only if something was measured. PrintHost looks for the measuredFrames key
    // to choose its wording, so it must stay absent when nothing came back.
    if (found > 0) {
        j["reportedFrames"] = {{"min", reportedMin}, {"max", reportedMax}};
        j["measuredFrames"] = {{"min", measuredMin}, {"max", measuredMax}};
        j["measuredMs"] = {{"min", ms(measuredMin)}, {"max", ms(measuredMax)}};
        j["differenceFrames"] = {{"min", diffMin}, {"max", diffMax}};
        // Both ends are tested because either may lie further from zero: a range of -3 to +1 has a
        // largest error of 3 and fails, although its maximum looks fine.
        j["withinTwoFrames"] = std::max(std::llabs(diffMin), std::llabs(diffMax)) <= 2;
    }
    return j;
}

// Builds the record that CheckHost and PrintHost read. Two parts are optional: stoppedBecause
// appears only when there is a reason, and the driver, buffer, rate and latency keys only when at
// least one instance exists. Readers have to test for them first.
json HostJson(const clients::AsioHost& host, const std::string& role) {
    const clients::AsioHostReport& r = host.report();
    const clients::AsioStreamStats& s = r.stream;
    json j = {{"role", role}, {"killed", r.killed}, {"streamed", r.streamed()}, {"instances", r.instances.size()}};
    if (!r.stoppedBecause.empty()) j["stoppedBecause"] = r.stoppedBecause;
    j["failedCalls"] = AsioFailedCallsJson(r);
    // Counts the failures that were followed by a reset the host answered. CheckHost compares this
    // number with the length of failedCalls, so both must come from the same report.
    j["startsRefusedForReset"] = std::count_if(r.failures.begin(), r.failures.end(), [&r](const clients::AsioCallFailure& f) {
        return r.startAnsweredByReset(f);
    });
    double rate = 0;
    if (!r.instances.empty()) {
        // A host that recreated its driver has several instances. The buffer size, rate and
        // latencies come from the last one, while the stream counters and impulses belong to the
        // host's report as a whole.
        const clients::AsioDriverProbe& last = r.instances.back();
        rate = last.rate;
        j["driver"] = AsioProbeJson(last);
        j["bufferFrames"] = last.bufferFrames;
        // For example, 512 frames at 48000 Hz are 10.667 ms.
        j["bufferMs"] = rate > 0 ? last.bufferFrames * 1000.0 / rate : 0.0;
        j["sampleType"] = AsioSampleTypeName(last.sampleType);
        j["rate"] = rate;
        j["reportedLatency"] = {{"inputFrames", last.inputLatency},
                                {"outputFrames", last.outputLatency},
                                {"roundTripFrames", last.inputLatency + last.outputLatency},
                                {"beforeBuffers",
                                 {{"inputFrames", last.inputLatencyBefore}, {"outputFrames", last.outputLatencyBefore}}}};
    }
    j["roundTrip"] = RoundTripJson(s.impulses, rate);
    // max_element returns the end iterator for an empty list, and dereferencing that is undefined,
    // so a host without jitter samples gets 0.
    const double maxJitter = s.jitterMs.empty() ? 0.0 : *std::max_element(s.jitterMs.begin(), s.jitterMs.end());
    // The position counts as monotonic only if neither the buffer switches nor the transport polls
    // recorded a step that breaks it; one error in either is enough to make it false.
    j["stream"] = {{"bufferSwitches", s.bufferSwitches},
                   {"missedPeriods", s.missedPeriods},
                   {"positionMonotonic", s.positionErrors == 0 && r.transportBackwards == 0},
                   {"positionErrors", s.positionErrors},
                   {"positionFailures", s.positionFailures},
                   {"indexRepeats", s.indexRepeats},
                   {"timeGaps", s.timeGaps},
                   {"periodsLostInGaps", s.periodsLostInGaps},
                   {"jitterMedianMs", Median(s.jitterMs)},
                   {"jitterMaxMs", maxJitter},
                   {"startupMs", s.startupMs}};
    j["transport"] = {{"polls", r.transportPolls}, {"backwards", r.transportBackwards}, {"failures", r.transportFailures}};
    j["messages"] = {{"resetRequests", r.resetRequests},
                     {"recreations", r.recreations},
                     {"selectorQueries", r.selectorQueries},
                     {"engineVersionQueries", r.engineVersionQueries},
                     {"other", r.otherMessages},
                     {"sampleRateDidChange", r.rateChangeCallbacks},
                     {"bufferSwitchTimeInfo", r.timeInfoCallbacks}};
    return j;
}

// The first two checks hold even in a run with device faults: the host must have streamed, and its
// position must be monotonic. The remaining ones demand an undisturbed stream and are skipped when
// faulted is true.
void CheckHost(const json& h, const AsioRunOptions& options, bool faulted, Checks& checks) {
    const std::string who = "host " + h["role"].get<std::string>() + ": ";
    checks.expect(h["streamed"].get<bool>(),
                  who + "streamed" + (h.contains("stoppedBecause") ? " (" + h["stoppedBecause"].get<std::string>() + ")" : ""));
    const json& s = h["stream"];
    checks.expect(s["positionMonotonic"].get<bool>(), who + "sample position monotonic (" +
                                                          std::to_string(s["positionErrors"].get<std::uint64_t>()) +
                                                          " errors)");
    if (faulted) return;
    // A start refused for a reset the host then answered is the contract at work.
    checks.expect(h["failedCalls"].size() == h["startsRefusedForReset"].get<std::size_t>(),
                  who + "every driver call succeeded");
    checks.expect(s["missedPeriods"].get<std::uint64_t>() == 0,
                  who + "no missed periods (" + std::to_string(s["missedPeriods"].get<std::uint64_t>()) + ")");
    checks.expect(s["timeGaps"].get<std::uint64_t>() == 0,
                  who + "no time passed that the position does not show (" +
                      std::to_string(s["timeGaps"].get<std::uint64_t>()) + " gaps)");
    const json& rt = h["roundTrip"];
    // Only the killed host is excused here. The one started after it has killed false and still
    // has to get its impulses back.
    if (h["killed"].get<bool>() && options.hostBehaviour == "die") return;  // it may die before its first impulse
    // This check is needed beside the next one: a host that sent no impulses would pass that one
    // with 0 equal to 0.
    checks.expect(rt["found"].get<std::int64_t>() > 0, who + "an impulse came back through the loopback");
    checks.expect(rt["found"].get<std::int64_t>() == static_cast<std::int64_t>(rt["impulses"].get<std::size_t>()),
                  who + "every impulse came back");
}

// Takes the JSON made by HostJson, not the host itself. The types named in the get calls have to
// suit the format specifiers, since printf cannot check them at run time.
void PrintHost(const json& h) {
    std::printf("Host %s%s: %zu driver instance(s)", h["role"].get<std::string>().c_str(),
                h["killed"].get<bool>() ? " (killed)" : "", h["instances"].get<std::size_t>());
    if (h.contains("stoppedBecause")) std::printf("; stopped: %s", h["stoppedBecause"].get<std::string>().c_str());
    std::printf("\n");
    for (const json& f : h["failedCalls"])
        std::printf("  %s %s: %d (%s) on instance %d\n", f["answeredByReset"].get<bool>() ? "refused, answered by a reset:" : "FAILED",
                    f["call"].get<std::string>().c_str(), f["result"].get<int>(), f["resultName"].get<std::string>().c_str(),
                    f["instance"].get<int>());
    // Without a driver instance HostJson writes no buffer, rate or latency keys, so the output
    // ends after the failed calls, which may tell why.
    if (!h.contains("bufferFrames")) return;
    std::printf("  buffer %d frames (%.3f ms), %s, %.0f Hz\n", h["bufferFrames"].get<int>(), h["bufferMs"].get<double>(),
                h["sampleType"].get<std::string>().c_str(), h["rate"].get<double>());
    const json& l = h["reportedLatency"];
    std::printf("  reported latency: input %d + output %d = %d frames (before buffers: %d + %d)\n",
                l["inputFrames"].get<int>(), l["outputFrames"].get<int>(), l["roundTripFrames"].get<int>(),
                l["beforeBuffers"]["inputFrames"].get<int>(), l["beforeBuffers"]["outputFrames"].get<int>());
    const json& rt = h["roundTrip"];
    // A missing range means that no impulse was found, so only the number sent can be printed.
    if (rt.contains("measuredFrames"))
        std::printf("  measured round trip: %lld .. %lld frames (%.3f .. %.3f ms) over %lld of %zu impulses; "
                    "measured - reported: %+lld .. %+lld frames\n",
                    static_cast<long long>(rt["measuredFrames"]["min"].get<std::int64_t>()),
                    static_cast<long long>(rt["measuredFrames"]["max"].get<std::int64_t>()),
                    rt["measuredMs"]["min"].get<double>(), rt["measuredMs"]["max"].get<double>(),
                    static_cast<long long>(rt["found"].get<std::int64_t>()), rt["impulses"].get<std::size_t>(),
                    static_cast<long long>(rt["differenceFrames"]["min"].get<std::int64_t>()),
                    static_cast<long long>(rt["differenceFrames"]["max"].get<std::int64_t>()));
    else
        std::printf("  measured round trip: no impulse came back (%zu sent)\n", rt["impulses"].get<std::size_t>());
    const json& s = h["stream"];
    std::printf("  %llu buffer switches, %llu missed periods, %llu time gaps (%llu periods); position %s (%llu errors, %llu failed reads, "
                "%llu index repeats); time-stamp jitter median %.3f ms, max %.3f ms (start-up %.3f ms)\n",
                static_cast<unsigned long long>(s["bufferSwitches"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["missedPeriods"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["timeGaps"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["periodsLostInGaps"].get<std::uint64_t>()),
                s["positionMonotonic"].get<bool>() ? "monotonic" : "NOT MONOTONIC",
                static_cast<unsigned long long>(s["positionErrors"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["positionFailures"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["indexRepeats"].get<std::uint64_t>()), s["jitterMedianMs"].get<double>(),
                s["jitterMaxMs"].get<double>(), s["startupMs"].get<double>());
    const json& m = h["messages"];
    std::printf("  reset requests %llu, recreations %llu; transport polls %llu (%llu backwards)\n",
                static_cast<unsigned long long>(m["resetRequests"].get<std::uint64_t>()),
                static_cast<unsigned long long>(m["recreations"].get<std::uint64_t>()),
                static_cast<unsigned long long>(h["transport"]["polls"].get<std::uint64_t>()),
                static_cast<unsigned long long>(h["transport"]["backwards"].get<std::uint64_t>()));
}

// Handed to EmitReport as the text form of the report. The report is const here, so operator[]
// cannot add a missing key, and reading an absent one is undefined behaviour. A key renamed in
// RunAsioPath or HostJson must be renamed here too.
void PrintAsioRunText(const json& report) {
    std::printf("quillsim run --path asio: %u Hz asked, %s host, behaviour on reset: %s, %.1f virtual seconds, %d device(s)\n",
                report["rate"].get<unsigned>(), report["host"].get<std::string>().c_str(),
                report["hostBehaviour"].get<std::string>().c_str(), report["seconds"].get<double>(),
                report["devices"].get<int>());
    for (const json& d : report["drivers"])
        std::printf("ASIO driver %s %s at %s\n", d["name"].get<std::string>().c_str(), d["clsid"].get<std::string>().c_str(),
                    d["server"].get<std::string>().c_str());
    for (const json& h : report["hosts"]) PrintHost(h);
    for (const json& f : report["faults"])
        std::printf("Fault %s at %.3f s%s\n", f["kind"].get<std::string>().c_str(), f["seconds"].get<double>(),
                    f["applied"].get<bool>() ? "" : " (not applied)");
    std::printf("Processors %s\n", ProcessorsText(report["machine"]).c_str());
    std::printf("Wall time %.3f s\n", report["wallSeconds"].get<double>());
    std::printf("Checks: %s\n", report["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
}

// The reset behaviour is a parameter of its own because it can differ from the run's option: in a
// die run, the restarted host is given Recreate. The wav list is empty when no file was asked for.
clients::AsioHostOptions HostOptions(const AsioRunOptions& options, const std::vector<float>& wav,
                                     const std::string& name, clients::AsioResetBehaviour onReset) {
    clients::AsioHostOptions o;
    o.wav = wav;
    o.is32Bit = options.is32Bit;
    o.processName = name;
    o.sampleRate = options.rate;
    o.onReset = onReset;
    return o;
}

}  // namespace

int RunAsioPath(const AsioRunOptions& options) {
    // Recreate is the default, so the name "reset" needs no assignment below and the last branch
    // only rejects unknown names. All options are checked before the session is built, so a bad
    // one returns 2 without any simulation.
    clients::AsioResetBehaviour onReset = clients::AsioResetBehaviour::Recreate;
    if (options.hostBehaviour == "ignore-reset") onReset = clients::AsioResetBehaviour::Ignore;
    else if (options.hostBehaviour == "die") onReset = clients::AsioResetBehaviour::Die;
    else if (options.hostBehaviour != "reset") {
        std::fprintf(stderr, "quillsim run: --host-behaviour must be reset, ignore-reset or die\n");
        return 2;
    }
    std::vector<Fault> faults;
    if (!ParseFaults("run", options.faults, true, &faults)) return 2;
    StereoSignal wav;
    if (!options.wavIn.empty()) {
        std::string error;
        // A file that reads well but holds no frames is refused as well; error is then empty and
        // the message says "no frames".
        if (!ReadWavFile(options.wavIn, &wav, &error) || wav.frames() == 0) {
            std::fprintf(stderr, "quillsim run: %s: %s\n", options.wavIn.c_str(), error.empty() ? "no frames" : error.c_str());
            return 2;
        }
    }
    // A reset the run asked for is part of the plan; only device faults excuse a broken stream.
    const bool faulted = std::any_of(faults.begin(), faults.end(), [](const Fault& f) { return f.kind != FaultKind::Settings; });

    const auto wallStart = std::chrono::steady_clock::now();
    Checks checks;
    json report = {{"path", "asio"},
                   {"rate", options.rate},
                   {"seconds", options.seconds},
                   {"devices", options.devices},
                   {"host", options.is32Bit ? "32-bit" : "64-bit"},
                   {"hostBehaviour", options.hostBehaviour}};
    Session session({false, "", false, options.processors, options.seed});
    // Ports count from 0 while the messages count from 1, so port 0 is reported as device 1. The
    // same clock drift applies to each device.
    for (int port = 0; port < options.devices; ++port) {
        qz7k::DeviceOptions device;
        device.clockPpm = options.drift;
        checks.expect(kernel::NtSuccess(session.plug(port, device)), "device " + std::to_string(port + 1) + " plugged");
    }
    // A negative level means the option was not given; the stored level is then left alone and the
    // report has no level key.
    if (options.level >= 0) {
        std::string error;
        checks.expect(session.setLevel(static_cast<std::uint32_t>(options.level), &error), "level set: " + error);
        report["level"] = options.level;
    }
    // Has to come before the first host starts, because a host looks for a registered driver; a
    // check after the run confirms that it found one.
    InstallAsioDrivers(session.machine(), checks, &report);

    std::vector<std::unique_ptr<clients::AsioHost>> hosts;
    // Runs parallel to hosts: roles[i] names hosts[i] in the report, so each push to one needs a
    // push to the other.
    std::vector<std::string> roles = {"daw"};
    hosts.push_back(std::make_unique<clients::AsioHost>(session.machine(), HostOptions(options, wav.left, "daw", onReset)));
    hosts.back()->Start();

    // Virtual time advances in 10 ms steps so that faults and the death land where asked.
    const auto totalMs = static_cast<std::uint64_t>(options.seconds * 1000);
    for (std::uint64_t ms = 0; ms < totalMs;) {
        // The last step is shortened so the run ends exactly on time: 25 ms are run as 10, 10 and
        // 5.
        const std::uint64_t step = std::min<std::uint64_t>(10, totalMs - ms);
        // Faults are looked at only at the start of a step, so one asked for at 0.005 s is
        // injected at 10 ms. The applied flag keeps it from being injected twice.
        for (Fault& f : faults)
            if (!f.applied && f.seconds * 1000 <= static_cast<double>(ms)) f.applied = Inject(session, f);
        // The size test limits the run to one restart. The host may already have died from a reset
        // request; if not, it is killed at half time, which is 5000 ms in a 10 s run.
        if (onReset == clients::AsioResetBehaviour::Die && hosts.size() == 1) {
            // This reference stays valid across the push_back below: the vector may move its
            // unique_ptrs, but the host they own stays where it is.
            clients::AsioHost& first = *hosts.front();
            if (!first.Dead() && ms >= totalMs / 2) first.Kill();
            if (first.Dead()) {
                // The user starts the program again.
                roles.push_back("restarted");
                hosts.push_back(std::make_unique<clients::AsioHost>(
                    session.machine(), HostOptions(options, wav.left, "daw restarted", clients::AsioResetBehaviour::Recreate)));
                hosts.back()->Start();
            }
        }
        // Virtual time moves on here, so the hosts and devices get their time to work between two
        // looks at the faults.
        session.machine().sleepForMs(step);
        ms += step;
    }
    // The hosts are stopped before their reports are read, so the figures below describe finished
    // streams.
    for (auto& host : hosts) host->Stop();

    report["hosts"] = json::array();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        json h = HostJson(*hosts[i], roles[i]);
        CheckHost(h, options, faulted, checks);
        report["hosts"].push_back(std::move(h));
    }
    // This refers into the first host, so it must not be used after hosts.clear().
    const clients::AsioHostReport& first = hosts.front()->report();
    report["drivers"] = AsioDriversJson(first);
    checks.expect(!first.drivers.empty(), "the host found a registered ASIO driver");
    if (onReset == clients::AsioResetBehaviour::Die) {
        checks.expect(first.killed, "the first host was killed mid-stream");
        checks.expect(hosts.size() == 2, "a host started after the killed one");
    }
    const bool resetAsked = std::any_of(faults.begin(), faults.end(),
                                        [](const Fault& f) { return f.kind == FaultKind::Settings && f.applied; });
    // The reset checks apply only if a settings fault was really delivered and no device fault was
    // planned, since a device fault could disturb the reset itself. All of them look at the first
    // host, the one running from the start.
    if (resetAsked && !faulted) {
        checks.expect(first.resetRequests > 0, "the driver asked the host to reset after the settings changed");
        // Counting a recreation is not enough: the newest instance must also have been started, or
        // the host would pass with a driver that never streamed again.
        if (onReset == clients::AsioResetBehaviour::Recreate)
            checks.expect(first.recreations > 0 && !first.instances.empty() && first.instances.back().started,
                          "the host recreated the driver and streamed again");
        if (onReset == clients::AsioResetBehaviour::Ignore)
            checks.expect(first.recreations == 0 && first.instances.size() == 1, "the host kept its driver instance");
    }
    report["faults"] = json::array();
    for (const Fault& f : faults)
        report["faults"].push_back({{"kind", f.name}, {"seconds", f.seconds}, {"applied", f.applied}});
    // The hosts were built on the session's machine, so they are destroyed before the session is
    // ended.
    hosts.clear();
    session.end(checks);
    report["machine"] = SchedulerReport(session.machine().scheduler());
    report["wallSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return EmitReport(report, checks, options.json, PrintAsioRunText);
}

}  // namespace quill::tools
