// Helpers of the MIDI tests: a sink without limit that keeps what it is given, a short way to
// write cable-0 events, and readable event output in failure messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <vector>

#include "driver/engine/midi/midi_event_packet.h"
#include "driver/engine/midi/midi_event_sink.h"

namespace quill::engine {

inline void PrintTo(const MidiEventPacket& event, std::ostream* os) {
    char text[24];
    std::snprintf(text, sizeof text, "{%02X %02X %02X %02X}", event.bytes[0], event.bytes[1],
                  event.bytes[2], event.bytes[3]);
    *os << text;
}

namespace test {

class ListSink final : public MidiEventSink {
  public:
    std::uint32_t FreeEvents() const override { return std::numeric_limits<std::uint32_t>::max(); }
    void Put(const MidiEventPacket& event) override { events.push_back(event); }
    std::vector<MidiEventPacket> events;
};

// An event on cable 0.
constexpr MidiEventPacket Ev(std::uint8_t cin, std::uint8_t b1, std::uint8_t b2 = 0,
                             std::uint8_t b3 = 0) {
    return MakeMidiEvent(0, cin, b1, b2, b3);
}

}  // namespace test
}  // namespace quill::engine
