/*
 * Splits bulk OUT data into 4-byte events, appends their MIDI bytes to the OUT jack and, with
 * loopback on, queues the same events for the next bulk IN read. There is no locking here, so the
 * caller must serialize access.
 */
#include "sim/qz7k/midi_jack.h"

namespace quill::qz7k {

std::uint32_t MidiBytesOfEvent(const MidiEvent& event) {
    switch (event[0] & 0x0F) {
        case 0x5: case 0xF: return 1;
        case 0x2: case 0x6: case 0xC: case 0xD: return 2;
        case 0x3: case 0x4: case 0x7: case 0x8: case 0x9: case 0xA: case 0xB: case 0xE: return 3;
        default: return 0;  // reserved code index numbers carry nothing
    }
}

void MidiJack::receiveFromHost(const std::uint8_t* data, std::uint32_t length) {
    // A length of 10 gives two events and one count here, however many bytes are left over.
    if (length % 4 != 0) ++partialEvents_;
    for (std::uint32_t at = 0; at + 4 <= length; at += 4) {
        const MidiEvent event{data[at], data[at + 1], data[at + 2], data[at + 3]};
        const std::uint32_t bytes = MidiBytesOfEvent(event);
        bytesFromHost_ += bytes;
        // Skips the header byte: 09 90 3C 40 adds 90 3C 40.
        outJack_.insert(outJack_.end(), event.begin() + 1, event.begin() + 1 + bytes);
        if (loopback_ && bytes != 0) queueForHost(event);
    }
}

void MidiJack::queueForHost(const MidiEvent& event) { toHost_.push_back(event); }

std::uint32_t MidiJack::takeForHost(std::uint8_t* data, std::uint32_t capacity) {
    std::uint32_t written = 0;
    while (!toHost_.empty() && written + 4 <= capacity) {
        const MidiEvent& event = toHost_.front();
        for (int i = 0; i < 4; ++i) data[written + static_cast<std::uint32_t>(i)] = event[static_cast<std::size_t>(i)];
        // Must come before pop_front, which destroys the referenced event.
        bytesToHost_ += MidiBytesOfEvent(event);
        written += 4;
        toHost_.pop_front();
    }
    return written;
}

}  // namespace quill::qz7k
