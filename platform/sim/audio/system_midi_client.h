// A system MIDI client: opens a MIDI subdevice's streams the way the system's MIDI service
// does (capture pins for input, a render pin for output, all in the music format), runs
// them, and moves bytes: what the input streams read is kept with the time of each byte;
// bytes to send are offered to the output stream's Write at once and then every
// millisecond while the stream leaves some, in order, with the time each byte was taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/ks.h"
#include "platform/sim/audio/audio_stack.h"

namespace quill::sim::audio {

// Bytes with the interrupt time (100-ns units) of each.
struct TimedMidiBytes {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> times;
};

struct MidiSendStats {
    std::uint64_t bytesQueued = 0;    // everything send was given
    std::uint64_t bytesAccepted = 0;  // what the output stream took
    std::uint64_t writes = 0;         // Write calls
    std::uint64_t partialWrites = 0;  // the stream took some of the bytes offered, not all
    std::uint64_t refusedWrites = 0;  // the stream took none (a failure or 0 bytes)
};

class SystemMidiClient {
public:
    struct Options {
        std::string subdevice = "Midi1-1";
        std::uint32_t inputs = 1;  // capture streams
        bool output = true;        // a render stream
        std::uint32_t renderPin = 0;
        std::uint32_t capturePin = 2;
        std::uint32_t retryMs = 1;  // how often bytes the stream left are offered again
    };

    SystemMidiClient(kernel::DeviceObject* adapterDevice, Options options);
    ~SystemMidiClient();
    SystemMidiClient(const SystemMidiClient&) = delete;
    SystemMidiClient& operator=(const SystemMidiClient&) = delete;

    // Opens the input streams, then the output stream, each stopped. On a failure closes
    // what it opened and returns the driver's status for the pin that failed.
    kernel::NtStatus open();
    // Acquire, pause and run on every stream; the first failure's status.
    kernel::NtStatus run();
    kernel::NtStatus pause();
    // Stops every stream and closes it; bytes not yet taken are dropped.
    void close();

    // Queues bytes for the output stream and offers them now. Returns the stream offset of
    // the first of them. With stampTimes, the time the stream takes each is kept.
    std::uint64_t send(const std::vector<std::uint8_t>& bytes, bool stampTimes = true);
    // When the output stream took the byte at a stream offset; 0 if it has not, or the
    // byte was sent without stamps.
    std::uint64_t acceptTime(std::uint64_t offset);
    std::uint64_t pendingBytes();
    MidiSendStats sendStats();

    // What an input stream received so far (also after close).
    TimedMidiBytes received(std::uint32_t input);
    // How many bytes an input stream received so far, without copying them.
    std::uint64_t receivedBytes(std::uint32_t input);

    bool isOpen();
    // A pin was closed by the device's removal.
    bool closedByRemoval();
    PinHandle& inputPin(std::uint32_t input) { return *inputs_.at(input); }
    PinHandle& outputPin() { return *output_; }

private:
    struct Sender;
    // Moves every open stream to the target state one step at a time, as kernel streaming
    // wants; the first failure's status.
    kernel::NtStatus stepTo(quill::audio::KsState target);
    std::vector<PinHandle*> openPins();

    kernel::DeviceObject* device_;
    Options options_;
    std::vector<std::unique_ptr<PinHandle>> inputs_;
    std::unique_ptr<PinHandle> output_;
    quill::audio::KsState state_ = quill::audio::KsState::Stop;  // the test thread's
    // The output side, shared with its retries on the scheduler so that a retry that is
    // under way when the client goes still finds it.
    std::shared_ptr<Sender> sender_;
};

}  // namespace quill::sim::audio
