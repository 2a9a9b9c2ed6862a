// MidiEventSink: where the packetizer puts the events it makes (the output pipe's event ring,
// or a test's list). The packetizer asks for room before it takes a byte, so Put is only
// ever called when FreeEvents() said there is room.
#pragma once

#include <cstdint>

#include "driver/engine/midi/midi_event_packet.h"

namespace quill::engine {

class MidiEventSink {
  public:
    virtual std::uint32_t FreeEvents() const = 0;
    virtual void Put(const MidiEventPacket& event) = 0;

  protected:
    ~MidiEventSink() = default;
};

}  // namespace quill::engine
