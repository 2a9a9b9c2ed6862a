// MidiTransport: one device's MIDI side — the bulk OUT and IN pipes and the service thread
// that restarts a pipe the tick found halted — and its place in bring-up, power changes,
// input-mode changes and removal. Every operation but Tick runs at PASSIVE_LEVEL under the
// device's configuration lock, which the caller holds.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/core/system_thread.h"
#include "driver/engine/midi/midi_in_pipe.h"
#include "driver/engine/midi/midi_out_pipe.h"

namespace quill::driver {
struct UsbDevice;
}

namespace quill::engine {

// Wakes for an OUT restart (event 1) or an IN restart (event 2).
class MidiServiceThread final : public driver::SystemThread {
  public:
    void Bind(class MidiTransport* transport) { transport_ = transport; }

  private:
    void OnEvent1() override;
    void OnEvent2() override;
    MidiTransport* transport_ = nullptr;
};

class MidiTransport {
  public:
    // Both pipes on the device's MIDI pipe records (A carries events out, B brings them in),
    // the IN read in flight, the service thread running and the OUT pipe running. Fails
    // with nothing kept.
    [[nodiscard]] kernel::NtStatus BringUp(driver::UsbDevice& usb, std::uint16_t instance);
    // Removal: the thread ends, writes are discarded, transfers are cancelled and freed.
    void TearDown();

    // The device leaves D0: the thread ends, writes are discarded, transfers are cancelled.
    void PowerDown();
    // A system resume is under way: events written from now on wait for D0.
    void ResumePending();
    // Back in D0: the OUT pipe runs and sends what waited, the IN pipe reads again, the
    // thread runs.
    void PowerUp();

    // Selects another alternate setting of the MIDI interface: the pipes stop, the setting
    // and the pipe records change, the pipes start again on the new ones. A setting the
    // device refuses, or whose pipes cannot carry MIDI (STATUS_NOT_SUPPORTED), leaves the
    // old one selected and the pipes restart on it.
    [[nodiscard]] kernel::NtStatus ChangeInputMode(driver::UsbDevice& usb, std::uint32_t mode);

    // The device tick (DISPATCH_LEVEL): counts the ticks of a halted pipe and wakes the
    // service thread at the hundredth.
    void Tick();

    // Selects the effective MIDI input setting of the device's pending settings when it
    // differs from the selected one. The caller holds the configuration lock.
    [[nodiscard]] kernel::NtStatus ApplyInputSettingLocked(driver::UsbDevice& usb);
    // The same, taking the configuration lock (never under the engine mutex).
    [[nodiscard]] kernel::NtStatus ApplyInputSetting(driver::UsbDevice& usb);

    // Whether any MIDI stream is open (removal is refused then).
    bool StreamsOpen();
    bool ready() const { return ready_.load(); }

    MidiOutPipe out;
    MidiInPipe in;

  private:
    friend class MidiServiceThread;
    void StopPipes();
    void StartPipes();
    // Points the pipes at the MIDI interface's selected setting; false, with nothing
    // changed, when that setting's pipes are missing or too small for an event.
    bool RetargetPipes(driver::UsbDevice& usb);
    void StartThread();

    MidiServiceThread thread_;
    std::atomic<bool> ready_{false};  // set at bring-up, cleared at removal; the tick reads it
    std::uint16_t instance_ = 0;
};

}  // namespace quill::engine
