// MidiEventPacket: one USB-MIDI event as it travels on the bulk endpoints — byte 0 is the
// cable number x 16 plus the code index number (CIN), bytes 1-3 the MIDI bytes, unused ones 0.
#pragma once

#include <array>
#include <cstdint>

namespace quill::engine {

// The code index numbers this transport produces and accepts.
enum MidiCin : std::uint8_t {
    kCinMiscellaneous = 0x0,               // reserved: carries nothing
    kCinCableEvent = 0x1,                  // reserved: carries nothing
    kCinCommonTwoBytes = 0x2,              // 0xF1, 0xF3 and a data byte
    kCinCommonThreeBytes = 0x3,            // 0xF2 and two data bytes
    kCinSysExContinues = 0x4,              // three bytes of a system exclusive message, more follow
    kCinSingleCommonOrSysExEndsOne = 0x5,  // 0xF6, or 0xF7 closing a system exclusive message
    kCinSysExEndsTwo = 0x6,                // the last two bytes of a system exclusive message
    kCinSysExEndsThree = 0x7,              // the last three bytes of a system exclusive message
    kCinNoteOff = 0x8,                     // 0x8..0xE: channel messages, CIN = status / 16
    kCinProgramChange = 0xC,
    kCinChannelPressure = 0xD,
    kCinPitchBend = 0xE,
    kCinSingleByte = 0xF,  // a real-time byte (0xF8..0xFF) or 0xF6
};

inline constexpr std::uint32_t kMidiEventBytes = 4;
inline constexpr std::uint8_t kMidiCableCount = 16;

struct MidiEventPacket {
    std::array<std::uint8_t, kMidiEventBytes> bytes{};

    constexpr std::uint8_t cable() const { return static_cast<std::uint8_t>(bytes[0] >> 4); }
    constexpr std::uint8_t cin() const { return static_cast<std::uint8_t>(bytes[0] & 0x0F); }
    friend constexpr bool operator==(const MidiEventPacket&, const MidiEventPacket&) = default;
};
static_assert(sizeof(MidiEventPacket) == kMidiEventBytes,
              "events are copied to and from transfers as 4 bytes");

// cableHigh is the cable number already multiplied by 16.
constexpr MidiEventPacket MakeMidiEvent(std::uint8_t cableHigh, std::uint8_t cin, std::uint8_t b1,
                                        std::uint8_t b2 = 0, std::uint8_t b3 = 0) {
    return MidiEventPacket{{static_cast<std::uint8_t>(cableHigh | cin), b1, b2, b3}};
}

}  // namespace quill::engine
