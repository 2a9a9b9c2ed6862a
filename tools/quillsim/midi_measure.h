// What `quillsim midi` measures: the bytes sent (each stamped with the time the driver
// accepted it) against what each input stream received (each stamped with its arrival), as
// MIDI messages. Times are the machine's interrupt time, 100-ns units; latencies are reported
// in microseconds.
//
// Splitting bytes into messages:
//   - a channel message is its status and its data bytes; data bytes after running status
//     make a message with the status written out again, so a sender's running status and a
//     receiver's full status compare equal;
//   - a system exclusive message is one message, F0 to F7;
//   - a real-time byte (F8-FF) is a message of its own wherever it sits, even inside a system
//     exclusive message or between a status byte and its data; the message around it goes on;
//   - a status byte that cuts a message short, data bytes without a status, an F7 outside a
//     system exclusive message, the undefined system common statuses F4 and F5 (a port
//     discards them, and they end running status), and a message the bytes end inside, are
//     incomplete messages: nothing a receiver is owed.
//
// Comparing a stream with what was sent: messages that are equal byte for byte are paired,
// each received message with the earliest unpaired sent one after the last pairing (or, if
// there is none, the earliest unpaired one before it: a reordered message). Real-time
// messages are paired among themselves, as a receiver may see them anywhere.
//   lost       sent messages nothing was paired with
//   extra      received messages nothing was paired with, incomplete ones included
//   reordered  paired messages out of the sent order: the pairs minus the longest run of
//              them whose sent order rises (non-real-time and real-time counted apart)
//   latency    for each pair, arrival of the received message's last byte minus acceptance
//              of the sent message's last byte
//   throughput bytes received over the span from the first byte accepted to the last byte
//              received
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quill::tools {

struct StampedByte {
    std::uint8_t value = 0;
    std::uint64_t time = 0;  // 100-ns units
};

struct MidiMessage {
    std::vector<std::uint8_t> bytes;  // running status resolved; real-time bytes left out
    std::uint64_t lastByteTime = 0;
    bool complete = true;

    bool realTime() const { return bytes.size() == 1 && bytes[0] >= 0xF8; }
};

std::vector<MidiMessage> SplitMessages(std::span<const StampedByte> bytes);

struct LatencySummary {
    std::size_t count = 0;
    double minMicroseconds = 0;
    double medianMicroseconds = 0;
    double maxMicroseconds = 0;
};

struct StreamMeasurement {
    std::size_t sentMessages = 0;  // complete ones: what the stream should get
    std::size_t sentIncomplete = 0;
    std::size_t sentBytes = 0;
    std::size_t receivedMessages = 0;  // complete and incomplete
    std::size_t receivedBytes = 0;
    std::size_t lost = 0;
    std::size_t extra = 0;
    std::size_t reordered = 0;
    LatencySummary latency;
    double seconds = 0;  // the span
    double bytesPerSecond = 0;
    std::string firstProblem;  // a lost, extra or reordered message, for a reader; empty if none

    bool intact() const { return lost == 0 && extra == 0 && reordered == 0; }
};

StreamMeasurement MeasureStream(std::span<const StampedByte> sent, std::span<const StampedByte> received);
std::vector<StreamMeasurement> MeasureStreams(std::span<const StampedByte> sent,
                                              std::span<const std::vector<StampedByte>> received);

// The most MIDI bytes a second a USB-MIDI bulk pipe can carry. USB-MIDI sends 4-byte event
// packets, each with one message of up to three bytes or three bytes of a system exclusive
// message; a bulk packet of maxPacket bytes holds maxPacket/4 of them. With one transfer in
// flight, at most one completes per 125-us high-speed microframe:
//   ceiling bytes/s = (maxPacket / 4) x bytesPerEvent x 8000
// where bytesPerEvent is 3 for three-byte messages and long system exclusive messages, 2 for
// program changes, 1 for real-time bytes.
double UsbMidiBulkCeiling(std::uint32_t maxPacketBytes, double bytesPerEvent);
// The mean MIDI bytes per USB-MIDI event of these messages (complete ones), for the above:
// a system exclusive message of n bytes takes ceil(n / 3) events, any other message one.
double MeanBytesPerUsbMidiEvent(std::span<const MidiMessage> messages);

std::string HexBytes(std::span<const std::uint8_t> bytes);

}  // namespace quill::tools
