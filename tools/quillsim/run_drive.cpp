/*
 * Carries out an engine run from plugging to the final figures. SetUp fills report.devices and the
 * client list in port order, so a port number indexes both; Stream then alternates between
 * injecting due faults, advancing the machine and sampling. Afterwards each client is detached
 * before Gather reads its counters, the clients are destroyed, and only then does the session end.
 * Failures along the way are recorded in the report instead of stopping the run, and RunChecks
 * judges them later.
 */
#include "tools/quillsim/run_drive.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "driver/core/device_context.h"
#include "driver/engine/device_profile.h"
#include "tools/quillsim/session.h"
#include "tools/quillsim/run_timeline_recorder.h"
#include "tools/quillsim/tone_analysis.h"

namespace quill::tools {
namespace {

constexpr double kRecordSeconds = 60;  // capture kept for THD+N and --wav-out
constexpr std::uint64_t kStepMs = 10;  // faults land where they were asked for, to this step

using Clients = std::vector<std::unique_ptr<clients::DiagnosticClient>>;

// THD+N in dB: the RMS of what the fit leaves over, relative to the RMS of the tone, which is its
// amplitude divided by the square root of 2. A residual of a thousandth of the tone gives -60 dB.
// The result is 0 when the capture is too short or no tone is found, and 0 does not meet the -60
// dB limit in RunChecks.
double ThdN(const clients::DiagnosticClient& client) {
    const std::vector<float>& x = client.recordedLeft();
    const std::uint32_t rate = client.options().rate;
    const std::size_t skip = rate / 2;  // start-up and converter settling
    if (x.size() < skip + rate / 10) return 0;
    // Measures the end of the capture, at most 2 s and never reaching into the skipped part. At
    // 48000 Hz at least 28800 samples are needed; from 480000 samples the last 96000 are used.
    const std::size_t count = std::min<std::size_t>(x.size() - skip, static_cast<std::size_t>(rate) * 2);
    const std::size_t from = x.size() - count;
    const FitResult fit = FitTones(x.data() + from, count, rate, {client.options().toneHz});
    if (fit.tones.empty() || fit.tones[0].amplitude <= 0) return 0;
    return 20 * std::log10(fit.residualRms / (fit.tones[0].amplitude / std::sqrt(2.0)));
}

// Milliseconds between two times in 100 ns units: 25000 units apart is 2.5. The result is -1 when
// the second time is zero or lies before the first.
double Ms(std::uint64_t from, std::uint64_t to) {
    return to >= from && to != 0 ? static_cast<double>(to - from) / 10'000.0 : -1.0;
}

// Plugs the devices, sets the level and attaches a client to each engine.
Clients SetUp(Session& session, const RunPlan& plan, RunReport& report) {
    for (int port = 0; port < plan.devices; ++port) {
        qz7k::DeviceOptions options;
        options.clockPpm = plan.drift;
        // One entry is added for each port even if plugging fails, which keeps the index equal to
        // the port.
        RunDeviceReport& d = report.devices.emplace_back();
        d.port = port;
        d.driftPpm = plan.drift;
        d.plugged = kernel::NtSuccess(session.plug(port, options));
    }
    // Comes after the plugging and before the first attach, so no client attaches under the old
    // level. A negative level changes nothing and leaves levelSet empty, and RunChecks then has
    // nothing to test.
    if (plan.level >= 0) {
        RunOutcome& set = report.levelSet.emplace();
        set.ok = session.setLevel(static_cast<std::uint32_t>(plan.level), &set.error);
    }
    Clients clients;
    for (int port = 0; port < plan.devices; ++port) {
        clients::DiagnosticOptions o;
        o.rate = plan.rate;
        // Caps the memory for long runs: 10 s at 48000 Hz asks for 480000 frames, while an hour
        // asks for 2880000, the same as one minute.
        o.recordLimitFrames = static_cast<std::uint64_t>(std::min(plan.seconds, kRecordSeconds) * plan.rate);
        if (plan.wavIn) {
            o.wavLeft = plan.wavIn->left;
            o.wavRight = plan.wavIn->right;
        }
        clients.push_back(std::make_unique<clients::DiagnosticClient>(std::move(o)));
        driver::DeviceContext* context = session.context(port);
        // The order of the tests matters: the context may be null, and the engine is used only
        // once it is ready. The client stays in the list when this fails, so later lookups by port
        // still hold.
        report.devices[static_cast<std::size_t>(port)].attached =
            context != nullptr && context->engineReady &&
            kernel::NtSuccess(context->engine.Attach(clients.back()->attachment(), plan.rate));
    }
    return clients;
}

void Stream(Session& session, const RunPlan& plan, const Clients& clients, RunReport& report) {
    // A copy, because the loop sets the applied flag and the plan is const.
    std::vector<Fault> faults = plan.faults;
    RunTimelineRecorder timeline(report.timeline, plan.devices);
    const auto totalMs = static_cast<std::uint64_t>(plan.seconds * 1000);
    for (std::uint64_t ms = 0; ms < totalMs;) {
        // The last step is shortened to end exactly on time: 25 ms runs as 10, 10 and 5.
        const std::uint64_t step = std::min(kStepMs, totalMs - ms);
        // Due faults go in before time advances, so one asked for at 0 s precedes the first step.
        // One asked for at 0.015 s is not due at 10 ms and lands at 20 ms.
        for (Fault& f : faults)
            if (!f.applied && f.seconds * 1000 <= static_cast<double>(ms)) {
                if (auto device = session.device(0)) {
                    InjectDeviceFault(*device, f);
                    timeline.faultInjected(static_cast<double>(ms), 0, f.name);
                }
                // Set even when there was no device to hit, so the fault is not tried again on
                // later steps.
                f.applied = true;
            }
        session.machine().sleepForMs(step);
        ms += step;
        // Sampled after ms has moved on, so each sample carries the time at the end of its step.
        for (int port = 0; port < plan.devices; ++port)
            timeline.sample(static_cast<double>(ms), port, session.streaming(port),
                            *clients[static_cast<std::size_t>(port)]);
        if (plan.progress && ms % 1000 == 0)
            std::fprintf(stderr, "\r  %llu / %llu s", static_cast<unsigned long long>(ms / 1000),
                         static_cast<unsigned long long>(totalMs / 1000));
    }
    if (plan.progress) std::fprintf(stderr, "\n");
}

// The figures of a device once its client has detached.
void Gather(Session& session, const clients::DiagnosticClient& client, const qz7k::DeviceCounters& counters,
            RunDeviceReport& d) {
    // Filled in before the early return, because RunChecks names this rate in its attach check
    // even for a device without an engine.
    d.rate = client.options().rate;
    d.device = counters;
    const driver::IsoStreaming* streaming = session.streaming(d.port);
    // hasEngine stays false here, and CheckDevice then looks at nothing else for this device.
    if (streaming == nullptr) return;
    d.hasEngine = true;
    const driver::StreamCounters& c = streaming->counters();
    d.level = LevelOf(driver::CurrentDeviceProfile()->current);
    d.geometry = streaming->geometry();
    const std::uint64_t start = c.startTime.load();
    d.sync = {c.highestState.load(), Ms(start, c.confirmedTime.load()), Ms(start, c.runningTime.load()),
              c.alignmentPackets.load(), c.playbackLead.load()};
    d.frames = {c.captureFrames.load(), c.playbackFrames.load(), client.capturedFrames(), client.renderedFrames()};
    const driver::IsoTransport& transport = streaming->transport();
    d.transfers = {c.captureCompletions.load(),
                   c.playbackCompletions.load(),
                   transport.ended(driver::TransferEnd::CancelledByStop),
                   transport.ended(driver::TransferEnd::Failed),
                   transport.ended(driver::TransferEnd::Stalled),
                   transport.ended(driver::TransferEnd::DeviceGone),
                   c.breaks.load(),
                   c.substitutedPackets.load()};
    // The first start is not a restart, so 3 starts count as 2; the test keeps a stream that never
    // started from going below zero.
    d.restarts = c.starts.load() > 0 ? c.starts.load() - 1 : 0;
    // Left empty for a client that plays no markers, in which case CheckDevice skips the delay and
    // THD+N tests.
    if (client.playsMarkers()) d.loopback = RunDeviceReport::Loopback{client.delay(), ThdN(client)};
}

}  // namespace

RunReport DriveRun(const RunPlan& plan) {
    // Taken before the session is created, so wallSeconds covers setting it up and ending it as
    // well as streaming.
    const auto wallStart = std::chrono::steady_clock::now();
    RunReport report;
    report.seconds = plan.seconds;
    report.faults = plan.faults;
    report.timeline.seconds = plan.seconds;
    Session session({false, "", plan.realtime, plan.processors, plan.seed});
    Clients clients = SetUp(session, plan, report);
    Stream(session, plan, clients, report);

    for (RunDeviceReport& d : report.devices) {
        const auto device = session.device(d.port);
        // Copied before the client detaches, so the detach cannot alter these figures. A device
        // that is no longer there reports default counters.
        const qz7k::DeviceCounters counters = device ? device->counters() : qz7k::DeviceCounters{};
        clients::DiagnosticClient& client = *clients[static_cast<std::size_t>(d.port)];
        driver::DeviceContext* context = session.context(d.port);
        // A client whose attach failed must not be detached, and the context can be null, for
        // instance for a device that was never plugged.
        if (context != nullptr && client.attachment().attached) context->engine.Detach(client.attachment());
        Gather(session, client, counters, d);
    }
    if (!plan.wavOut.empty() && !clients.empty()) {
        StereoSignal out;
        out.rate = plan.rate;
        out.left = clients[0]->recordedLeft();
        out.right = clients[0]->recordedRight();
        report.wavOut = plan.wavOut;
        RunOutcome& written = report.wavOutWritten.emplace();
        written.ok = WriteWavFile(plan.wavOut, out, &written.error);
    }
    // The clients go after the detaching and after their recordings were copied out, but before
    // the session they streamed through ends.
    clients.clear();
    // Collected apart and passed on as text, since the report's own checks are made later by
    // RunChecks.
    Checks ended;
    session.end(ended);
    report.sessionFailures = ended.failed();
    report.machine = MachineFiguresOf(session.machine().scheduler());
    report.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return report;
}

}  // namespace quill::tools
