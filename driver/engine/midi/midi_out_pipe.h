// MidiOutPipe: the bulk OUT pipe. The output streams' packetizers fill one event ring under
// the pipe lock, and the pipe keeps one transfer of up to a maximum packet of events in
// flight. The run state follows the device's power: stopped (2) from construction and while
// powered down, when writes are taken and discarded; resume pending (1) during a system
// resume, when events are queued but not sent; running (0), when they are sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/engine/midi/midi_event_ring.h"
#include "driver/engine/midi/midi_packetizer.h"
#include "driver/engine/midi/midi_pipe.h"

namespace quill::engine {

enum MidiRunState : std::uint32_t {
    kMidiRunning = 0,
    kMidiResumePending = 1,
    kMidiStopped = 2,
};

class MidiOutPipe final : public MidiPipe {
  public:
    MidiOutPipe() : MidiPipe("out") {}

    // The transfer slot and the event ring from pool; fails with nothing kept. PASSIVE_LEVEL.
    [[nodiscard]] kernel::NtStatus Initialize(usb::UsbTarget* target, usb::PipeHandle pipe,
                                              std::uint16_t maximumPacketSize);
    // Frees what Initialize took; the pipe must be stopped. PASSIVE_LEVEL.
    void Release();

    // One output stream's write: packetizes under the pipe lock, then discards (stopped),
    // keeps (resume pending) or starts sending (running). Returns the bytes taken; fewer
    // than count when the ring filled, and the caller offers the rest again later.
    // DISPATCH_LEVEL or below.
    [[nodiscard]] std::size_t Write(MidiPacketizer& packetizer, const std::uint8_t* bytes,
                                    std::size_t count);

    // The device is back in D0: running, and whatever is queued goes out.
    void RestartQueue();
    // A system resume is under way: a pipe that is not running waits with its events.
    void MarkResumePending();
    // Powered down or going away: writes are discarded from now on.
    void MarkStopped();
    std::uint32_t runState();

    // The service thread's restart of a halted pipe: cancel and wait, reset, and empty the
    // ring of events that waited behind the failure. PASSIVE_LEVEL.
    void Restart();

    // At most kMaximumMidiStreams output streams; STATUS_DEVICE_BUSY when all are open.
    [[nodiscard]] kernel::NtStatus OpenOutputStream(std::uint32_t* streamNumber);
    void CloseOutputStream(std::uint32_t streamNumber);
    std::uint32_t openOutputStreams();

    std::uint32_t queuedEvents();

  private:
    void SendLocked(kernel::Irql& previous);
    static void OnTransferComplete(usb::TransferRequest* request, void* context);

    MidiEventRing* ring_ = nullptr;  // pool; positions guarded by the pipe lock
    std::uint32_t runState_ = kMidiStopped;
    std::uint32_t openStreams_ = 0;  // bit per stream number
};

}  // namespace quill::engine
