/*
 * Builds one JSON object from a finished run's figures, with a nested object per device in the
 * order the report holds them. RunReportJson fills the top level and calls DeviceJson for each
 * device; the machine figures come from SchedulerReport and the checks from their own toJson.
 * Figures that don't apply to a run are left out, so scripts must test for those keys before
 * reading them.
 */
#include "tools/quillsim/run_report_json.h"

namespace quill::tools {
namespace {

using nlohmann::json;

json DeviceJson(const RunDeviceReport& d) {
    json r = {{"port", d.port}, {"rate", d.rate}, {"driftPpm", d.driftPpm}};
    // Without an engine the object ends here with port, rate, drift and the error, so the presence
    // of "error" tells a script that level, frames and the rest are missing.
    if (!d.hasEngine) {
        r["error"] = "no streaming engine";
        return r;
    }
    r["level"] = d.level;
    r["geometry"] = {{"transferMs", d.geometry.transferMs},
                     {"transfersQueued", d.geometry.transfersQueued},
                     {"packetsPerTransfer", d.geometry.packets},
                     {"capturePacketBytes", d.geometry.captureStride}};
    // The two times pass through unchanged: -1 means the state was never reached, not a time
    // before the start.
    r["syncState"] = {{"reached", d.sync.reached},
                      {"confirmedAfterMs", d.sync.confirmedAfterMs},
                      {"runningAfterMs", d.sync.runningAfterMs},
                      {"alignmentPackets", d.sync.alignmentPackets},
                      {"playbackLeadMs", d.sync.playbackLeadMs}};
    r["frames"] = {{"deviceCaptured", d.device.captureFrames},
                   {"devicePlayed", d.device.playbackFrames},
                   {"driverCaptured", d.frames.driverCaptured},
                   {"driverQueuedForPlayback", d.frames.driverQueuedForPlayback},
                   {"clientCaptured", d.frames.clientCaptured},
                   {"clientRendered", d.frames.clientRendered}};
    r["device"] = {{"playbackGaps", d.device.playbackGaps},
                   {"captureOverruns", d.device.captureOverruns},
                   {"underrunFrames", d.device.underrunFrames},
                   {"malformedPackets", d.device.malformedPackets},
                   {"hostLatePlaybackGaps", d.device.hostLatePlaybackGaps},
                   {"hostLateCaptureOverruns", d.device.hostLateCaptureOverruns}};
    r["transfers"] = {{"capture", d.transfers.capture},
                      {"playback", d.transfers.playback},
                      {"cancelledByStop", d.transfers.cancelledByStop},
                      {"failed", d.transfers.failed},
                      {"stalled", d.transfers.stalled},
                      {"deviceGone", d.transfers.deviceGone},
                      {"breaks", d.transfers.breaks},
                      {"substitutedPackets", d.transfers.substitutedPackets}};
    r["restarts"] = d.restarts;
    // Both loopbackDelay and thdNDb are absent when the client played no markers.
    if (d.loopback) {
        const clients::DelayStats& delay = d.loopback->delay;
        // Delays are in client frames, so the client-side rate converts them: 441 frames at 44100
        // Hz give 441 * 1000 / 44100 = 10 ms. The rate must not be zero.
        const double rate = d.rate;
        r["loopbackDelay"] = {{"markers", delay.markers},
                              {"missed", delay.missed},
                              {"minFrames", delay.minimum},
                              {"maxFrames", delay.maximum},
                              {"minMs", delay.minimum * 1000 / rate},
                              {"maxMs", delay.maximum * 1000 / rate}};
        r["thdNDb"] = d.loopback->thdNDb;
    }
    return r;
}

}  // namespace

json RunReportJson(const RunReport& report, const Checks& checks) {
    json r;
    r["seconds"] = report.seconds;
    // Set as an array before the loop so that a run without devices yields [] instead of no key;
    // the faults below do the same.
    r["devices"] = json::array();
    for (const RunDeviceReport& d : report.devices) r["devices"].push_back(DeviceJson(d));
    r["faults"] = json::array();
    for (const Fault& f : report.faults) r["faults"].push_back({{"kind", f.name}, {"seconds", f.seconds}});
    // Tests whether a write was attempted, not whether it succeeded: a failed one still lists its
    // path.
    if (report.wavOutWritten) r["wavOut"] = report.wavOut;
    r["machine"] = SchedulerReport(report.machine);
    r["wallSeconds"] = report.wallSeconds;
    r["checks"] = checks.toJson();
    return r;
}

}  // namespace quill::tools
