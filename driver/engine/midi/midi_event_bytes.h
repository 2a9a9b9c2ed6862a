// Input side: what one received event packet gives the input streams. The cable table maps
// the device's cables to our ports (identity, 0..15); only port 0 is served, so events of any
// other cable are dropped, as are events whose CIN carries nothing (0, 1) and malformed events
// (a status byte that does not match the CIN, a data byte with bit 7 set). The bytes of
// system exclusive events (CIN 4..7) pass as the device sent them.
#pragma once

#include <array>
#include <cstdint>

#include "driver/engine/midi/midi_event_packet.h"

namespace quill::engine {

inline constexpr std::uint8_t kServedMidiPort = 0;

// Port of each cable number.
inline constexpr std::array<std::uint8_t, kMidiCableCount> kMidiCablePorts = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

enum class MidiEventVerdict : std::uint8_t {
    Bytes,         // count bytes for the served port's input streams
    NoData,        // CIN 0 or 1
    ForeignCable,  // a cable whose port we do not serve
    Malformed,     // the bytes do not form the message the CIN announces
};

struct MidiEventBytes {
    MidiEventVerdict verdict = MidiEventVerdict::NoData;
    std::uint8_t count = 0;  // 0..3; 0 unless verdict is Bytes
    std::array<std::uint8_t, 3> bytes{};
};

MidiEventBytes EventToBytes(const MidiEventPacket& event);

}  // namespace quill::engine
