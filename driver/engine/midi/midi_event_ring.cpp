/*
 * Queues whole events between a writer that moves write_ and a reader that moves read_. When space
 * runs out, Put drops its event silently, while Write takes the leading events and returns how
 * many fitted.
 */
#include "driver/engine/midi/midi_event_ring.h"

#include <algorithm>
#include <cstring>

namespace quill::engine {

void MidiEventRing::Put(const MidiEventPacket& event) {
    if (FreeEvents() == 0) return;  // never overwrite an event the reader has not taken
    slots_[write_] = event;
    write_ = Next(write_);
}

std::uint32_t MidiEventRing::Write(const MidiEventPacket* events, std::uint32_t count) {
    const std::uint32_t accepted = std::min(count, FreeEvents());
    for (std::uint32_t i = 0; i < accepted; ++i) {
        slots_[write_] = events[i];
        write_ = Next(write_);
    }
    return accepted;
}

std::uint32_t MidiEventRing::Read(std::uint8_t* buffer, std::size_t bufferBytes,
                                  std::uint32_t maxEvents) {
    // Rounds down to whole events, so 10 bytes hold 2. The cap comes before the narrowing, so a
    // huge buffer size cannot wrap to a small count.
    const auto fitting =
        static_cast<std::uint32_t>(std::min<std::size_t>(bufferBytes / kMidiEventBytes, kSlots));
    const std::uint32_t taken = std::min({Count(), maxEvents, fitting});
    for (std::uint32_t i = 0; i < taken; ++i) {
        std::memcpy(buffer + std::size_t{i} * kMidiEventBytes, slots_[read_].bytes.data(),
                    kMidiEventBytes);
        read_ = Next(read_);
    }
    return taken;
}

}  // namespace quill::engine
