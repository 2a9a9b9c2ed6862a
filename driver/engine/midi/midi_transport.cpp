/*
 * Ties the two MIDI pipes and the service thread to the life of the device. BringUp initialises
 * both pipes, starts the thread and then the traffic, and sets ready_ last; until then the power,
 * tick and removal entry points do nothing. Tick counts for a halted pipe and signals the thread,
 * whose handler restarts that pipe at a level where it may wait. Power-down, removal and a mode
 * change of a ready transport go through StopPipes, which ends the thread before it stops the
 * pipes. A mode change then retargets the stopped pipes before they start again.
 */
#include "driver/engine/midi/midi_transport.h"

#include "driver/core/stream_formats.h"
#include "driver/core/usb_configuration.h"
#include "driver/core/usb_device.h"
#include "driver/engine/device_profile.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/trace.h"

namespace quill::engine {

using namespace kernel;

// Runs on the service thread because a restart cancels, waits for the transfer and resets the
// pipe, none of which the tick can do at DISPATCH_LEVEL.
void MidiServiceThread::OnEvent1() {
    QUILL_TRACE(Info, Midi, "dev%u: restarting the halted out pipe", transport_->instance_);
    transport_->out.Restart();
}

void MidiServiceThread::OnEvent2() {
    QUILL_TRACE(Info, Midi, "dev%u: restarting the halted in pipe", transport_->instance_);
    transport_->in.Restart();
}

NtStatus MidiTransport::BringUp(driver::UsbDevice& usb, std::uint16_t instance) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    instance_ = instance;
    NtStatus status = out.Initialize(usb.target, usb.midiPipeA.handle, usb.midiPipeA.maximumPacketSize);
    if (NtSuccess(status)) {
        status = in.Initialize(usb.target, usb.midiPipeB.handle, usb.midiPipeB.maximumPacketSize);
        // The out pipe is initialised by now and would keep its request and buffer after the
        // failure.
        if (!NtSuccess(status)) out.Release();
    }
    if (!NtSuccess(status)) {
        QUILL_TRACE(Error, Midi, "dev%u: MIDI pipes failed: 0x%08X", instance, static_cast<unsigned>(status));
        return status;
    }
    // The handlers reach the pipes through this pointer, so it is bound before the thread can run.
    thread_.Bind(this);
    thread_.Initialize("midi service");
    status = thread_.Start();
    if (!NtSuccess(status)) {
        QUILL_TRACE(Error, Midi, "dev%u: MIDI service thread failed: 0x%08X", instance,
                    static_cast<unsigned>(status));
        out.Release();
        in.Release();
        return status;
    }
    in.Start();
    out.RestartQueue();
    // Set last: Tick reads it without the configuration lock and must not find pipes or a thread
    // that are still being set up.
    ready_ = true;
    QUILL_TRACE(Info, Midi, "dev%u: MIDI up (packets of %u and %u bytes)", instance,
                static_cast<unsigned>(usb.midiPipeA.maximumPacketSize),
                static_cast<unsigned>(usb.midiPipeB.maximumPacketSize));
    return STATUS_SUCCESS;
}

// The thread goes first: a restart still under way on it could start a transfer again on a pipe
// that was just stopped.
void MidiTransport::StopPipes() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // A stop of a thread that is not running would leave its exit request for the next start.
    if (thread_.Running()) thread_.Stop();
    out.Stop();
    in.Stop();
}

void MidiTransport::StartPipes() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    in.Start();
    // A pipe that was running sends what waited behind the stop; stopped or resume pending
    // stays as it is.
    if (out.runState() == kMidiRunning) out.RestartQueue();
    StartThread();
}

void MidiTransport::StartThread() {
    // A failed start is not passed on: the pipes still carry events, and only the recovery from a
    // halt is lost.
    if (!thread_.Running() && !NtSuccess(thread_.Start()))
        QUILL_TRACE(Error, Midi, "dev%u: MIDI service thread did not start: halted pipes stay halted", instance_);
}

void MidiTransport::PowerDown() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!ready_) return;
    // Marked before the transfers are cancelled, so that a write arriving during the stop is
    // discarded.
    out.MarkStopped();
    StopPipes();
    QUILL_TRACE(Info, Midi, "dev%u: MIDI stopped for power down", instance_);
}

void MidiTransport::TearDown() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!ready_) return;
    // Nothing may be in flight when the requests and buffers are freed, so the pipes are stopped
    // here even if the device had already left D0.
    PowerDown();
    out.Release();
    in.Release();
    ready_ = false;
}

void MidiTransport::ResumePending() {
    if (ready_) out.MarkResumePending();
}

void MidiTransport::PowerUp() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!ready_) return;
    out.RestartQueue();
    in.Restart();
    StartThread();
    QUILL_TRACE(Info, Midi, "dev%u: MIDI running again", instance_);
}

NtStatus MidiTransport::ChangeInputMode(driver::UsbDevice& usb, std::uint32_t mode) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!ready_ || mode == usb.midiInputMode) return driver::ChangeMidiInputMode(usb, mode);
    // Powered down, the pipes are stopped already and start again at D0.
    const bool powered = out.runState() != kMidiStopped;
    StopPipes();
    const std::uint32_t previous = usb.midiInputMode;
    NtStatus status = driver::ChangeMidiInputMode(usb, mode);
    if (NtSuccess(status) && !RetargetPipes(usb)) {
        // The device took the mode but its pipes are unusable. This status stays the result even
        // when the old mode is selected again below, so the caller learns that its request failed.
        status = STATUS_NOT_SUPPORTED;
        QUILL_TRACE(Warning, Midi, "dev%u: MIDI input mode %u has no usable pipes: back to mode %u", instance_,
                    static_cast<unsigned>(mode), static_cast<unsigned>(previous));
        if (!NtSuccess(driver::ChangeMidiInputMode(usb, previous)) || !RetargetPipes(usb)) {
            // The pipes' handles belong to a setting the interface has left: they stay stopped.
            QUILL_TRACE(Error, Midi, "dev%u: MIDI input mode %u cannot be selected again: MIDI stays stopped",
                        instance_, static_cast<unsigned>(previous));
            return status;
        }
    } else if (NtSuccess(status)) {
        QUILL_TRACE(Info, Midi, "dev%u: MIDI input mode %u", instance_, static_cast<unsigned>(mode));
    } else {
        QUILL_TRACE(Warning, Midi, "dev%u: MIDI input mode %u refused: 0x%08X; the pipes keep the old one",
                    instance_, static_cast<unsigned>(mode), static_cast<unsigned>(status));
    }
    // Reached with the new mode selected, with the old one selected again, or after a refusal that
    // left the handles alone; in each case the pipes hold handles of the selected setting.
    if (powered) StartPipes();
    return status;
}

bool MidiTransport::RetargetPipes(driver::UsbDevice& usb) {
    // The records follow the interface's selected setting; they change only when both of
    // its pipes can carry MIDI, as start-up requires.
    driver::PipeRecord a = usb.midiPipeA;
    driver::PipeRecord b = usb.midiPipeB;
    if (!NtSuccess(driver::SetUpPipeRecord(usb, a, driver::kMidiInterface, 0)) ||
        !NtSuccess(driver::SetUpPipeRecord(usb, b, driver::kMidiInterface, 1)) ||
        !UsableMidiPipe(a.handle, a.maximumPacketSize) || !UsableMidiPipe(b.handle, b.maximumPacketSize))
        return false;
    usb.midiPipeA = a;
    usb.midiPipeB = b;
    // Retarget needs stopped pipes, which ChangeInputMode has seen to before it calls this.
    out.Retarget(a.handle, a.maximumPacketSize);
    in.Retarget(b.handle, b.maximumPacketSize);
    return true;
}

NtStatus MidiTransport::ApplyInputSettingLocked(driver::UsbDevice& usb) {
    if (usb.format.highSpeed == 0 || usb.format.profile == nullptr) return STATUS_SUCCESS;
    // Reduced to 0 or 1 so that a setting of 2, say, compares equal to a selected mode 1 and does
    // not stop the pipes for nothing.
    const std::uint32_t wanted = EffectiveMidiInLite(driver::PendingSettings(*usb.format.profile)) != 0 ? 1 : 0;
    return ChangeInputMode(usb, wanted);
}

NtStatus MidiTransport::ApplyInputSetting(driver::UsbDevice& usb) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    WaitForSingleObject(&usb.configurationLock);
    // The lock is taken by a wait and given back by Set, with no guard object, so the status is
    // kept in a local and nothing may return in between.
    const NtStatus status = ApplyInputSettingLocked(usb);
    usb.configurationLock.Set();
    return status;
}

void MidiTransport::Tick() {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (!ready_) return;
    // OnTick is true for a single tick of a halt, so the event is set once and not again on each
    // later tick.
    if (out.OnTick()) thread_.EventAt(1).Set();
    if (in.OnTick()) thread_.EventAt(2).Set();
}

bool MidiTransport::StreamsOpen() {
    return ready_ && (out.openOutputStreams() != 0 || in.openInputStreams() != 0);
}

}  // namespace quill::engine
