/*
 * Prints a finished run to standard output in a fixed order: a heading, a block per device, the
 * faults, the machine's scheduler figures, the wall time and the verdict. PrintRunReport drives
 * this and leaves each device's block to PrintDevice. Both only read the report, so printing
 * changes nothing in it.
 */
#include "tools/quillsim/run_report_text.h"

#include <cstdio>
#include <string>

namespace quill::tools {
namespace {

using Count = unsigned long long;

void PrintDevice(const RunDeviceReport& d) {
    // Ports count from zero but people see them from one: port 0 prints as "Device 1".
    std::printf("Device %d\n", d.port + 1);
    // The remaining fields still hold their defaults in this case, and printing them would look
    // like measured zeros.
    if (!d.hasEngine) {
        std::printf("  no streaming engine\n");
        return;
    }
    const driver::StreamGeometry& g = d.geometry;
    std::printf("  rate %u Hz (device 44100 Hz, drift %+.1f ppm), level %u\n", d.rate, d.driftPpm, d.level);
    std::printf("  transfers %u ms x %u queued, %u packets, capture packets %u bytes apart\n", g.transferMs,
                g.transfersQueued, g.packets, g.captureStride);
    // A state that was never reached shows as -1.000 ms, the unset value of these fields.
    std::printf("  SyncState %d: confirmed after %.3f ms, running after %.3f ms (alignment %u packets, "
                "playback lead %u ms)\n",
                d.sync.reached, d.sync.confirmedAfterMs, d.sync.runningAfterMs, d.sync.alignmentPackets,
                d.sync.playbackLeadMs);
    // The casts to Count match %llu: std::uint64_t is unsigned long on some platforms, and passing
    // that to printf would not fit the format.
    std::printf("  frames: device captured %llu, played %llu; client captured %llu, rendered %llu\n",
                static_cast<Count>(d.device.captureFrames), static_cast<Count>(d.device.playbackFrames),
                static_cast<Count>(d.frames.clientCaptured), static_cast<Count>(d.frames.clientRendered));
    std::printf("  device: %llu playback gaps, %llu capture overruns, %llu underrun frames\n",
                static_cast<Count>(d.device.playbackGaps), static_cast<Count>(d.device.captureOverruns),
                static_cast<Count>(d.device.underrunFrames));
    // Appears only when at least one gap or overrun was counted while the host was late, so that
    // those are not read as driver trouble.
    if (d.hostLate())
        std::printf("  host late: %llu playback gaps, %llu capture overruns while the host was behind the wall clock\n",
                    static_cast<Count>(d.device.hostLatePlaybackGaps),
                    static_cast<Count>(d.device.hostLateCaptureOverruns));
    const RunDeviceReport::Transfers& t = d.transfers;
    std::printf("  transfers: %llu capture, %llu playback; failed: %llu (and %llu stalled, %llu device gone); "
                "%llu cancelled by our stop; %llu breaks, %llu substituted packets; %llu watchdog restarts\n",
                static_cast<Count>(t.capture), static_cast<Count>(t.playback), static_cast<Count>(t.failed),
                static_cast<Count>(t.stalled), static_cast<Count>(t.deviceGone), static_cast<Count>(t.cancelledByStop),
                static_cast<Count>(t.breaks), static_cast<Count>(t.substitutedPackets), static_cast<Count>(d.restarts));
    if (d.loopback) {
        const clients::DelayStats& l = d.loopback->delay;
        // Frames become milliseconds at the client's rate: 96 frames at 48000 Hz print as 2.000
        // ms. A rate of zero would make the division meaningless.
        const double rate = d.rate;
        std::printf("  loopback delay %.2f .. %.2f frames (%.3f .. %.3f ms) over %llu markers; THD+N %.1f dB\n",
                    l.minimum, l.maximum, l.minimum * 1000 / rate, l.maximum * 1000 / rate,
                    static_cast<Count>(l.markers), d.loopback->thdNDb);
    }
}

}  // namespace

void PrintRunReport(const RunReport& report, const Checks& checks) {
    // std::to_string always writes six decimals, so a run of 2 seconds prints as 2.000000.
    std::printf("quillsim run: %s virtual seconds, %d device(s)\n", std::to_string(report.seconds).c_str(),
                static_cast<int>(report.devices.size()));
    for (const RunDeviceReport& d : report.devices) PrintDevice(d);
    for (const Fault& f : report.faults) std::printf("Fault %s at %.3f s\n", f.name.c_str(), f.seconds);
    // The machine's lines are the ones every command prints from its scheduler figures.
    const nlohmann::json machine = SchedulerReport(report.machine);
    // ProcessorsText and PrintLateness both read the JSON form, the same one that the JSON report
    // stores under "machine", so the two outputs agree.
    std::printf("Processors %s\n", ProcessorsText(machine).c_str());
    PrintLateness(machine);
    std::printf("Wall time %.3f s\n", report.wallSeconds);
    // Gives the overall verdict only; the single checks are not listed here.
    std::printf("Checks: %s\n", checks.passed() ? "passed" : "FAILED");
}

}  // namespace quill::tools
