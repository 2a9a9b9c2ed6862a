#include "tools/quillsim/campaign_run.h"

#include <chrono>
#include <functional>

#include "platform/sim/machine.h"
#include "tools/quillsim/asio_command.h"
#include "tools/quillsim/report.h"

namespace quill::tools {
namespace {

constexpr char16_t kCommonKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Quilldrv\\Parameters\\Common";
constexpr std::uint64_t kPhaseWithinMs = 3000;    // a healthy start reaches every phase well within this
constexpr std::uint64_t kRunningBeforeFaultMs = 300;
constexpr std::uint64_t kRecoveryWithinMs = 5000;
constexpr std::uint64_t kRecoveryWindowMs = 50;    // progress is judged per window
constexpr int kHealthyWindows = 4;                 // in a row: recovered

// Drives virtual time for the run: the workload's MIDI notes every 10 ms, in steps as fine as
// a phase needs.
class Clock {
public:
    Clock(sim::Machine& machine, Workload& workload) : machine_(machine), workload_(workload), start_(machine.now()) {}
    void advanceUnits(std::uint64_t units) {
        machine_.sleepFor(units);
        if ((machine_.now() - lastTick_) >= 10 * kUnitsPerMs) {
            lastTick_ = machine_.now();
            workload_.tick();
        }
    }
    void advanceMs(std::uint64_t ms) {
        for (std::uint64_t i = 0; i < ms; ++i) advanceUnits(kUnitsPerMs);
    }
    double elapsedMs() const { return static_cast<double>(machine_.now() - start_) / kUnitsPerMs; }

private:
    sim::Machine& machine_;
    Workload& workload_;
    std::uint64_t start_;
    std::uint64_t lastTick_ = 0;
};

bool InPhase(Phase phase, int state) {
    switch (phase) {
        case Phase::PreRoll: return state == 0;
        case Phase::Alignment: return state >= 1 && state <= 5;
        default: return state == 6;
    }
}

// Waits, advancing virtual time 0.1 ms at a time, until device 1's stream is in the phase;
// false if it never gets there.
bool ReachPhase(Phase phase, Session& session, const std::function<void(std::uint64_t units)>& advance) {
    const std::uint64_t deadline = session.machine().now() + kPhaseWithinMs * kUnitsPerMs;
    while (session.machine().now() < deadline) {
        if (InPhase(phase, Workload::StreamState(session, 0))) return true;
        advance(kUnitsPerMs / 10);
    }
    return false;
}

// Every stream of every device still expected to stream moved in the window.
bool Healthy(const WorkloadProgress& before, const WorkloadProgress& after, bool deviceOneGone, bool dawExpected) {
    for (std::size_t port = deviceOneGone ? 1 : 0; port < after.syncState.size(); ++port) {
        if (after.syncState[port] != 6) return false;
        if (after.captureFrames[port] == before.captureFrames[port]) return false;
        if (after.renderFrames[port] == before.renderFrames[port]) return false;
        if (after.midiBytes[port] == before.midiBytes[port]) return false;
    }
    return !dawExpected || after.asioSwitches != before.asioSwitches;
}

// Milliseconds from now until the streams are healthy for kHealthyWindows windows in a row; -1
// when they are not within kRecoveryWithinMs.
double WatchRecovery(Clock& clock, Workload& workload, bool deviceOneGone, bool dawExpected) {
    int healthy = 0;
    WorkloadProgress before = workload.progress();
    // Counted in whole windows, so that a recovery within the first is 0, not a rounding below.
    for (std::uint64_t window = 0; window * kRecoveryWindowMs < kRecoveryWithinMs; ++window) {
        clock.advanceMs(kRecoveryWindowMs);
        const WorkloadProgress after = workload.progress();
        healthy = Healthy(before, after, deviceOneGone, dawExpected) ? healthy + 1 : 0;
        if (healthy == kHealthyWindows) return static_cast<double>((window + 1 - kHealthyWindows) * kRecoveryWindowMs);
        before = after;
    }
    return -1;
}

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::BeforeStart: return "before-start";
        case Phase::PreRoll: return "pre-roll";
        case Phase::Alignment: return "alignment";
        case Phase::Running: return "running";
        case Phase::Stop: return "stop";
        case Phase::Teardown: return "teardown";
    }
    return "?";
}

CampaignRunResult RunCampaignScenario(const Scenario& scenario, Phase phase, const CampaignRunOptions& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    CampaignRunResult result;
    Checks checks;
    Session session({false, "", false, options.processors, options.seed});
    for (int port = 0; port < options.devices; ++port) {
        qz7k::DeviceOptions device;
        // The devices' clocks differ, as real ones do: up to +-500 ppm, alternating in sign.
        device.clockPpm = (port % 2 == 0 ? 1.0 : -1.0) * static_cast<double>((options.seed * 97 + port * 131) % 501);
        checks.expect(kernel::NtSuccess(session.plug(port, device)), "device " + std::to_string(port + 1) + " plugged");
    }
    const auto level = static_cast<std::uint32_t>(options.seed % 10);
    std::string error;
    checks.expect(session.setLevel(level, &error), "level set: " + error);
    std::uint32_t finalLevel = level;  // what the settings must hold at the end
    nlohmann::json drivers;
    InstallAsioDrivers(session.machine(), checks, &drivers);

    WorkloadOptions workloadOptions;
    workloadOptions.devices = options.devices;
    workloadOptions.onReset = scenario.daw;
    {
        Workload workload(session, workloadOptions);
        FaultTarget t{session, workload, level, false, {}};
        Clock clock(session.machine(), workload);
        const auto inject = [&] {
            result.injectedAtMs = clock.elapsedMs();
            InjectFault(scenario, t);
        };
        if (phase == Phase::BeforeStart) {
            inject();
            clock.advanceMs(100);
            workload.start();
        } else if (phase == Phase::PreRoll || phase == Phase::Alignment) {
            // Device 1's stream starts inside its first client's calls, so a thread of its own
            // watches for the phase and injects there; the workload goes on once it is done.
            sim::Machine& machine = session.machine();
            sim::ThreadRecord* watcher = nullptr;
            bool reached = false;
            const auto watch = [&] {
                // Only time passes here: the workload's own calls run on the other thread.
                reached = ReachPhase(phase, session, [&](std::uint64_t units) { machine.sleepFor(units); });
                if (reached) inject();
            };
            workload.start({[&] { watcher = machine.scheduler().startThread("fault", &machine.systemProcess(), watch); },
                            [&] { machine.scheduler().join(watcher); }});
            checks.expect(reached, std::string("device 1 reached the ") + PhaseName(phase) + " phase");
        } else {
            workload.start();
            const bool reached = ReachPhase(Phase::Running, session, [&](std::uint64_t units) { clock.advanceUnits(units); });
            checks.expect(reached, "device 1 reached the running phase");
            clock.advanceMs(kRunningBeforeFaultMs);
            if (phase == Phase::Teardown) workload.stop();
            if (reached) inject();
            if (phase == Phase::Stop) workload.stop();
        }
        if (phase != Phase::Stop && phase != Phase::Teardown) {
            const bool dawExpected = !t.removed;
            result.recoveryMs = WatchRecovery(clock, workload, t.removed, dawExpected);
            const bool nothingLeft = t.removed && options.devices == 1;
            checks.expect(result.recoveryMs >= 0 || nothingLeft,
                          t.removed ? "the other devices stream on" : "every stream moves again within 5 s");
            if (scenario.afterwards == Afterwards::Removed)
                checks.expect(t.removed, "device 1 was removed");
            result.outcome = t.removed ? "removed" : (scenario.afterwards == Afterwards::RemovedOrRefused ? "refused" : "recovered");
        } else {
            result.outcome = "cleaned up";
        }
        result.atEnd = workload.progress();
        workload.stop();
        result.clients = workload.summary();
        result.detail = t.detail;
        finalLevel = t.level;
    }
    session.end(checks);
    for (const std::string& deadlock : session.machine().scheduler().deadlockReports())
        checks.expect(false, "deadlock: " + deadlock);
    std::uint32_t stored = 0;
    const bool saved = session.machine().registry().getDword(kCommonKey, u"BufSize2", &stored);
    checks.expect(saved && (stored & 0xFFFFu) == finalLevel,
                  "the settings were saved (buffer level " + std::to_string(finalLevel) + ", stored " +
                      (saved ? std::to_string(stored & 0xFFFFu) : std::string("nothing")) + ")");
    result.failed = checks.failed();
    result.passed = checks.passed();
    if (!result.passed && result.outcome.empty()) result.outcome = "failed";
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return result;
}

}  // namespace quill::tools
