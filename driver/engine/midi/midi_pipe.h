// MidiPipe: what the two bulk MIDI pipes share — one transfer slot (a reusable request and a
// 512-byte buffer) with its in-flight count (0 or 1), the pipe lock, the stopping flag and
// drained event that let a stop wait for the transfer, and the halted flag with its tick
// counter that brings a failed pipe back.
//
// The pipe lock (a spin lock) guards every field below it in the class and those of the
// derived pipes; completions run at DISPATCH_LEVEL and hold it while they work, releasing
// it only while a request is passed down.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/engine/transfer_end.h"
#include "driver/engine/midi/midi_event_packet.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/status.h"
#include "platform/usb/target.h"

namespace quill::engine {

using driver::TransferEnd;

// The data buffer of a pipe's transfer; no transfer moves more.
inline constexpr std::uint32_t kMidiTransferBytes = 512;
// Ticks a halted pipe waits before the service thread restarts it.
inline constexpr std::uint32_t kMidiHaltedTicksBeforeRestart = 100;
// Open streams a pipe serves at once, in each direction.
inline constexpr std::uint32_t kMaximumMidiStreams = 4;

// Whether a bus pipe can carry MIDI: it exists and its packets hold at least one event.
constexpr bool UsableMidiPipe(usb::PipeHandle pipe, std::uint32_t maximumPacketSize) {
    return pipe != nullptr && maximumPacketSize >= kMidiEventBytes;
}

class MidiPipe {
  public:
    // The pipe's request and buffer from pool; the pipe stays idle until it is started.
    // A pipe whose maximum packet cannot carry one event is refused. PASSIVE_LEVEL.
    [[nodiscard]] kernel::NtStatus Initialize(usb::UsbTarget* target, usb::PipeHandle pipe,
                                              std::uint16_t maximumPacketSize);
    // Frees the request and buffer; the pipe must be stopped. PASSIVE_LEVEL.
    void ReleaseTransfer();
    // Another alternate setting's pipe (a usable one), between a stop and a restart.
    // PASSIVE_LEVEL.
    void Retarget(usb::PipeHandle pipe, std::uint16_t maximumPacketSize);

    // One tick of the device: a halted pipe that is not being stopped counts; true exactly
    // when the count reaches kMidiHaltedTicksBeforeRestart, and the caller then wakes the
    // service thread to restart it. DISPATCH_LEVEL or below.
    [[nodiscard]] bool OnTick();

    // Cancels a transfer in flight and waits for it; a halted pipe of a connected device is
    // reset; the pipe ends neither halted nor stopping, and nothing is in flight. A cancel
    // of our own is not a failure. PASSIVE_LEVEL.
    void Stop();

    bool halted();
    std::uint32_t haltedTicks();
    std::uint32_t inFlight();
    // How many transfers ended each way (TransferEnd order); any thread.
    std::uint64_t ended(TransferEnd end) const {
        return ended_[static_cast<std::uint32_t>(end)].load(std::memory_order_relaxed);
    }

  protected:
    explicit MidiPipe(const char* name) : name_(name) {}
    ~MidiPipe() = default;

    // Part of a restart: cancels and waits as Stop does; then, if the device is connected
    // and the pipe reset succeeds, clears halted and the counter and returns true. When the
    // reset fails on a connected device the pipe is halted with its counter started again,
    // so that the next hundred ticks bring another try; a device that is gone is left as it
    // is. PASSIVE_LEVEL.
    bool CancelAndReset();

    // Sets up the slot's request for `length` bytes of its buffer, passes it down with the
    // lock released and returns with it held again; a refused request halts the pipe.
    // `previous` is the level to restore.
    bool SubmitSlotLocked(kernel::Irql& previous, std::uint32_t length, usb::TransferCompletion completion);
    // The slot's transfer ended: sorts and counts it and halts the pipe on a failure outside
    // a stop (an empty OUT transfer is one). Returns how it ended. The slot stays taken until
    // FreeSlotLocked.
    TransferEnd EndTransferLocked(const usb::TransferRequest& request, bool emptyIsFailure);
    // The completion is done with the slot: nothing is in flight, and a stop that waits for
    // the transfer goes on.
    void FreeSlotLocked();
    bool MayStartTransferLocked() const {
        return slot_.request != nullptr && inFlight_ == 0 && !halted_ && !stopping_.load();
    }

    kernel::SpinLock lock_;
    usb::UsbTarget* target_ = nullptr;  // set at initialisation
    usb::PipeHandle pipe_ = nullptr;
    std::uint32_t maximumPacketSize_ = 0;
    struct {
        usb::TransferRequest* request = nullptr;
        std::uint8_t* data = nullptr;  // kMidiTransferBytes
    } slot_;
    std::uint32_t inFlight_ = 0;
    bool halted_ = false;
    std::uint32_t haltedTicks_ = 0;
    // Written under the lock; read without it right after a submission (see SubmitSlotLocked).
    std::atomic<bool> stopping_{false};
    kernel::Event drained_;  // notification; reset at each stop

  private:
    void CancelAndWait();
    bool DeviceConnected();

    const char* const name_;  // "out" or "in", for traces

    std::atomic<std::uint64_t> ended_[driver::kTransferEndKinds] = {};
};

}  // namespace quill::engine
