// MidiInPipe: the bulk IN pipe and the input streams it feeds. One read is always in flight
// while the pipe runs; each completed read is split into events, and every active input
// stream gets each event's bytes whole in its own ring, or not at all when they do not fit
// before the stream's read position (counted as dropped for that stream). A stream is active
// from run to stop; pausing leaves it receiving.
#pragma once

#include <cstdint>

#include "driver/engine/midi/midi_pipe.h"

namespace quill::engine {

// The ring of one input stream: equal positions mean empty, so it holds one byte less.
inline constexpr std::uint32_t kMidiInputRingBytes = 10240;

// Told that an open stream's ring received bytes. Runs at DISPATCH_LEVEL without the pipe
// lock, so it may read the stream at once (a port that services its group at once does);
// it is never called once the stream's close has returned.
struct MidiInputNotify {
    void (*routine)(void* context) = nullptr;
    void* context = nullptr;
};

// One open input stream; its fields belong to the input pipe and its lock.
class MidiInputStream {
  public:
    // Signalled (synchronization event) each time received bytes went into the ring.
    kernel::Event& dataArrived() { return dataArrived_; }

  private:
    friend class MidiInPipe;
    bool open_ = false;
    bool active_ = false;
    std::uint8_t* ring_ = nullptr;  // kMidiInputRingBytes, pool
    std::uint32_t read_ = 0;
    std::uint32_t write_ = 0;
    std::uint64_t droppedBytes_ = 0;  // bytes of events that did not fit
    MidiInputNotify notify_;
    kernel::Event dataArrived_;
};

class MidiInPipe final : public MidiPipe {
  public:
    MidiInPipe() : MidiPipe("in") {}

    [[nodiscard]] kernel::NtStatus Initialize(usb::UsbTarget* target, usb::PipeHandle pipe,
                                              std::uint16_t maximumPacketSize) {
        notifyDone_.Initialize(kernel::Event::Type::Notification, true);
        return MidiPipe::Initialize(target, pipe, maximumPacketSize);
    }
    // Frees the transfer; the pipe must be stopped and its streams closed. PASSIVE_LEVEL.
    void Release() { ReleaseTransfer(); }

    // Puts the read in flight unless one is, or the pipe is halted or stopping.
    void Start();
    // The service thread's restart (also the restart on return to D0): cancel and wait,
    // reset the pipe of a connected device, and read again. PASSIVE_LEVEL.
    void Restart();

    // At most kMaximumMidiStreams input streams, each with its ring from pool, inactive until
    // SetActive; STATUS_DEVICE_BUSY when all are open. `notify` hears of each arrival.
    // PASSIVE_LEVEL.
    [[nodiscard]] kernel::NtStatus OpenInputStream(MidiInputStream** stream, MidiInputNotify notify = {});
    // Once it returns the stream hears of no arrival again. PASSIVE_LEVEL.
    void CloseInputStream(MidiInputStream* stream);
    // Run sets it, stop clears it; only an active stream receives.
    void SetActive(MidiInputStream* stream, bool active);
    // Copies up to count bytes from the stream's ring in arrival order; returns how many.
    // DISPATCH_LEVEL or below.
    [[nodiscard]] std::uint32_t Read(MidiInputStream* stream, std::uint8_t* buffer,
                                     std::uint32_t count);
    std::uint64_t droppedBytes(MidiInputStream* stream);
    std::uint32_t openInputStreams();

  private:
    void SubmitReadLocked(kernel::Irql& previous);
    // Gives a received transfer's events to the active streams; returns a bit per stream
    // that got bytes.
    std::uint32_t DeliverLocked(const std::uint8_t* data, std::uint32_t length);
    static void OnTransferComplete(usb::TransferRequest* request, void* context);

    MidiInputStream streams_[kMaximumMidiStreams];
    // Set while a completion calls notifications with the lock released (one completion at
    // a time: the next read goes down only afterwards); notifyDone_ is signalled while clear.
    bool notifying_ = false;
    kernel::Event notifyDone_;
};

}  // namespace quill::engine
