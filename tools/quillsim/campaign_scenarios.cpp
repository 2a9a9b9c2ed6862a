/*
 * Holds the table of faults the campaign can inflict and the routine that carries one out. A table
 * row names an inject function and, for a fault in two halves, a finish function; both act on the
 * same FaultTarget. They return nothing and report through that target: removed and level steer
 * what RunCampaignScenario expects afterwards, and detail goes into the report. Faults on a single
 * device aim at device 1, which is index 0 for the session's device, unplug and PnP calls but 1
 * when its control device is opened.
 */
#include "tools/quillsim/campaign_scenarios.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/kernel/io.h"
#include "shared/control_codes.h"
#include "sim/qz7k/virtual_qz7k.h"

namespace quill::tools {
namespace {

using clients::AsioResetBehaviour;

// The pointer owns nothing and may be null, so the endpoint faults below test it and otherwise
// leave both the machine and detail untouched.
qz7k::VirtualQz7k* Device(FaultTarget& t) { return t.session.device(0).get(); }

void CaptureError(FaultTarget& t) {
    if (auto* d = Device(t)) d->failNextTransfers(qz7k::kCaptureEndpoint, 1);
}
void CaptureStall(FaultTarget& t) {
    if (auto* d = Device(t)) d->stallEndpoint(qz7k::kCaptureEndpoint);
}
void ShortPackets(FaultTarget& t) {
    if (auto* d = Device(t)) d->deliverShortPackets(2);
}
void PlaybackError(FaultTarget& t) {
    if (auto* d = Device(t)) d->failNextTransfers(qz7k::kPlaybackEndpoint, 1);
}
void MidiInStall(FaultTarget& t) {
    if (auto* d = Device(t)) d->stallEndpoint(qz7k::kMidiInEndpoint);
}

// Appends to detail instead of replacing it, so a fault in two halves reports both, as in "sleep
// 0x00000000; resume 0x00000000". The cast makes a failure status, negative as a signed number,
// print as its eight hex digits.
void Status(FaultTarget& t, const char* what, kernel::NtStatus status) {
    char text[96];
    std::snprintf(text, sizeof text, "%s 0x%08X", what, static_cast<unsigned>(status));
    if (!t.detail.empty()) t.detail += "; ";
    t.detail += text;
}

void SurpriseRemoval(FaultTarget& t) {
    // The status is only reported: removed is set whatever unplug returns, and the recovery check
    // then skips device 1 and the DAW.
    Status(t, "unplug", t.session.unplug(0));
    t.removed = true;
}

// The application keeps the control device open across an orderly removal.
void RemovalWithHandlesOpen(FaultTarget& t) {
    // Opened before the removal and closed only after it, so the handle is open for the whole
    // attempt. If the open fails, the removal is still tried.
    const user::Handle held = t.session.open(1);
    const kernel::NtStatus status = t.session.pnp().remove(0);
    Status(t, "remove", status);
    // Here the status decides: a refused removal leaves removed false, and device 1 must then
    // stream again like the others.
    t.removed = kernel::NtSuccess(status);
    if (held != user::kInvalidHandle && !t.session.close(held)) t.detail += "; the held handle did not close";
}

constexpr std::uint32_t kSystemStandby = 4;  // S3
// The power functions below come in pairs, one as inject and the other as finish. None of them
// sets removed, so InjectFault goes on to the second half even when the first reports a failure
// status.
void Suspend(FaultTarget& t) { Status(t, "sleep", t.session.pnp().setSystemPower(kSystemStandby)); }
void Resume(FaultTarget& t) { Status(t, "resume", t.session.pnp().setSystemPower(kernel::PowerSystemWorking)); }
void PowerDown(FaultTarget& t) { Status(t, "D3", t.session.pnp().setDevicePower(0, kernel::PowerDeviceD3)); }
void PowerUp(FaultTarget& t) { Status(t, "D0", t.session.pnp().setDevicePower(0, kernel::PowerDeviceD0)); }

void KillDaw(FaultTarget& t) { t.workload.killDaw(); }

// The panel applies a new buffer level; the DAW on the driver is asked to reset.
void ApplySettings(FaultTarget& t) {
    // Stays within 0 to 9 and differs from the current level: 2 becomes 5, and 8 becomes 11 % 10 =
    // 1.
    const std::uint32_t level = (t.level + 3) % 10;
    std::string error;
    if (t.session.setLevel(level, &error)) {
        // Updated only on success, because the run ends by comparing the stored buffer level with
        // this one; after a refusal the old level must still be there.
        t.level = level;
        t.detail = "level " + std::to_string(level);
    } else {
        t.detail = "settings refused: " + error;
    }
}

// The panel asks for another device rate while everything plays.
void ChangeRate(FaultTarget& t) {
    const user::Handle h = t.session.open(1);
    if (h == user::kInvalidHandle) {
        t.detail = "control device 1 did not open";
        return;
    }
    std::vector<std::uint8_t> record(kRateRecordBytes, 0);
    const std::uint32_t rate = 44100;
    // The rate goes in at byte offset 4 and the rest of the record stays zero, so kRateRecordBytes
    // must be at least 8.
    std::memcpy(record.data() + 4, &rate, sizeof rate);
    const bool accepted = t.session.ask(h, IOCTL_QDRV_SET_SAMPLE_RATE, record);
    // Read the last error before closing the handle, since close may change it. Either answer is
    // just recorded; the run is judged by whether the streams move again.
    t.detail = accepted ? "44100 Hz accepted" : "44100 Hz refused (error " + std::to_string(t.session.lastError()) + ")";
    t.session.close(h);
}

// The fields are positional, so a row that sets only the DAW's reset behaviour must still spell
// out nullptr and 0 for the finish function and its delay.
constexpr Scenario kScenarios[] = {
    {"transfer-error", "a capture transfer fails", Afterwards::Recovers, CaptureError},
    {"stall", "the capture endpoint stalls", Afterwards::Recovers, CaptureStall},
    {"short-packets", "two capture packets come without frames", Afterwards::Recovers, ShortPackets},
    {"stream-break", "a playback transfer fails: the OUT stream breaks", Afterwards::Recovers, PlaybackError},
    {"bulk-stall", "the MIDI IN endpoint stalls", Afterwards::Recovers, MidiInStall},
    {"surprise-removal", "device 1 is pulled out with every stream open", Afterwards::Removed, SurpriseRemoval},
    {"removal-handles-open", "device 1 is ejected while the application holds its control device",
     Afterwards::RemovedOrRefused, RemovalWithHandlesOpen},
    {"system-suspend", "the system sleeps, then resumes 300 ms later", Afterwards::Recovers, Suspend, Resume, 300},
    {"device-d3", "device 1 powers down to D3, then back to D0 300 ms later", Afterwards::Recovers, PowerDown, PowerUp,
     300},
    {"daw-killed", "the DAW dies mid-stream; the user starts it again", Afterwards::Recovers, KillDaw},
    {"daw-ignores-reset", "the panel applies a buffer level; the DAW ignores the reset request",
     Afterwards::Recovers, ApplySettings, nullptr, 0, AsioResetBehaviour::Ignore},
    {"panel-settings", "the panel applies a buffer level while everything streams", Afterwards::Recovers,
     ApplySettings},
    {"rate-change", "the panel asks for 44100 Hz while everything streams", Afterwards::Recovers, ChangeRate},
};

}  // namespace

std::span<const Scenario> CampaignScenarios() { return kScenarios; }

void InjectFault(const Scenario& scenario, FaultTarget& target) {
    scenario.inject(target);
    // A removed device has nothing left to finish on, so the wait is skipped as well.
    if (scenario.finish == nullptr || target.removed) return;
    // Sleeps on the calling thread in virtual time, not through the run's Clock, so the Clock
    // issues no workload ticks between the halves. The call returns after the second half, for
    // instance 300 ms after a suspend.
    target.session.machine().sleepForMs(scenario.finishAfterMs);
    scenario.finish(target);
}

}  // namespace quill::tools
