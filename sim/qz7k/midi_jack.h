// The device's MIDI port: USB-MIDI event packets from the host go to the OUT jack, whose
// bytes are kept; they can loop back to the IN jack, and tests can script what the IN jack
// receives. Events for the host wait in a queue until a bulk IN read takes them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace quill::qz7k {

using MidiEvent = std::array<std::uint8_t, 4>;

// MIDI bytes an event packet carries, from its code index number.
std::uint32_t MidiBytesOfEvent(const MidiEvent& event);

class MidiJack {
public:
    void setLoopback(bool on) { loopback_ = on; }
    // A bulk OUT transfer's bytes; a trailing partial event is ignored.
    void receiveFromHost(const std::uint8_t* data, std::uint32_t length);
    // An event arriving at the IN jack.
    void queueForHost(const MidiEvent& event);
    // Whole events up to capacity bytes; 0 when none wait.
    std::uint32_t takeForHost(std::uint8_t* data, std::uint32_t capacity);
    bool hasDataForHost() const { return !toHost_.empty(); }

    const std::vector<std::uint8_t>& outJackBytes() const { return outJack_; }
    std::uint64_t bytesFromHost() const { return bytesFromHost_; }
    std::uint64_t bytesToHost() const { return bytesToHost_; }
    std::uint64_t partialEvents() const { return partialEvents_; }

private:
    bool loopback_ = false;
    std::deque<MidiEvent> toHost_;
    std::vector<std::uint8_t> outJack_;
    std::uint64_t bytesFromHost_ = 0;
    std::uint64_t bytesToHost_ = 0;
    std::uint64_t partialEvents_ = 0;
};

}  // namespace quill::qz7k
