/*
 * Judges a finished run from its report alone, without touching the session. RunChecks goes
 * through the set-up results first, then calls CheckDevice for each device, then adds the
 * recording and the failures from ending the session. Which tests apply depends on whether faults
 * were asked for: a clean run must stream without gaps, a faulted one must recover.
 */
#include "tools/quillsim/run_report.h"

#include <algorithm>

#include "driver/engine/sync_slots.h"

namespace quill::tools {
namespace {

void CheckDevice(const RunDeviceReport& d, const RunReport& run, Checks& checks) {
    const std::string who = "device " + std::to_string(d.port + 1) + ": ";
    if (!d.hasEngine) {
        // Passes in a faulted run, where a device may be gone by the end, and fails in a clean
        // one. Either way there are no stream figures to test, so it returns.
        checks.expect(run.faulted(), who + "has a streaming engine");
        return;
    }
    // Realtime mode: when the simulated machine itself fell behind the wall clock, the sound
    // it broke says nothing about the driver; only gaps while the host kept up count.
    if (d.loopback && !run.faulted() && !d.hostLate()) {
        const clients::DelayStats& delay = d.loopback->delay;
        // A run shorter than a second may end without a marker, so finding none is accepted there.
        checks.expect(delay.markers > 0 || run.seconds < 1, who + "loopback markers found");
        // The spread must stay under half a frame: delays from 100.1 to 100.5 pass, from 100.0 to
        // 100.5 they do not.
        checks.expect(delay.maximum - delay.minimum < 0.5,
                      who + "loopback delay constant (min " + std::to_string(delay.minimum) + ", max " +
                          std::to_string(delay.maximum) + " frames)");
        checks.expect(d.loopback->thdNDb < -60, who + "THD+N of the loopback tone below -60 dB");
    }
    if (!run.faulted()) {
        checks.expect(d.sync.reached == driver::kSyncRunning, who + "reached SyncState 6");
        checks.expect(d.device.playbackGaps == 0, who + "no playback gaps");
        checks.expect(d.device.captureOverruns == 0, who + "no capture overruns");
        // A late host can starve the stream and set off the watchdog, so a restart is excused
        // then.
        checks.expect(d.restarts == 0 || d.hostLate(), who + "no watchdog restart");
    }
    // A fault into device 1 that leaves it plugged must end in a restart that streams again.
    const bool gone = std::any_of(run.faults.begin(), run.faults.end(),
                                  [](const Fault& f) { return f.kind == FaultKind::Disconnect; });
    // Faults go into device 1 alone, so the others owe no restart. One disconnect in the list is
    // enough to drop the demand, since that device has nothing left to stream to.
    if (run.faulted() && d.port == 0 && !gone) {
        checks.expect(d.restarts >= 1, "device 1: the watchdog restarted the stream");
        checks.expect(d.sync.reached == driver::kSyncRunning, "device 1: streaming again after the fault");
    }
}

}  // namespace

Checks RunChecks(const RunReport& report) {
    Checks checks;
    for (const RunDeviceReport& d : report.devices)
        checks.expect(d.plugged, "device " + std::to_string(d.port + 1) + " plugged");
    // Present only when a level was asked for; a run on the registry's level adds no check.
    if (report.levelSet) checks.expect(report.levelSet->ok, "level set: " + report.levelSet->error);
    for (const RunDeviceReport& d : report.devices)
        checks.expect(d.attached, "client attached to device " + std::to_string(d.port + 1) + " at " +
                                      std::to_string(d.rate) + " Hz");
    for (const RunDeviceReport& d : report.devices) CheckDevice(d, report, checks);
    if (report.wavOutWritten)
        checks.expect(report.wavOutWritten->ok, "recording written to " + report.wavOut + ": " + report.wavOutWritten->error);
    // These were already found to have failed when the session ended, so they are entered as
    // failures with their text unchanged.
    for (const std::string& failure : report.sessionFailures) checks.expect(false, failure);
    return checks;
}

}  // namespace quill::tools
