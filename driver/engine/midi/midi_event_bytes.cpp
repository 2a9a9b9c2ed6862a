/*
 * Checks one received event and strips it to its MIDI bytes, keeping no state between events.
 * EventToBytes sorts out the reserved code numbers first, then the cable, and then tests the bytes
 * against the code number. Take copies the bytes of an event that passes; Verdict gives the others
 * an empty result with the reason.
 */
#include "driver/engine/midi/midi_event_bytes.h"

namespace quill::engine {
namespace {

constexpr bool IsData(std::uint8_t byte) {
    return byte < 0x80;
}

MidiEventBytes Verdict(MidiEventVerdict verdict) {
    MidiEventBytes result;
    result.verdict = verdict;
    return result;
}

MidiEventBytes Take(const MidiEventPacket& event, std::uint8_t count) {
    MidiEventBytes result;
    result.verdict = MidiEventVerdict::Bytes;
    result.count = count;
    // Byte 0 holds the cable and code number, so copying starts at byte 1.
    for (std::uint8_t i = 0; i < count; ++i) result.bytes[i] = event.bytes[1u + i];
    return result;
}

}  // namespace

MidiEventBytes EventToBytes(const MidiEventPacket& event) {
    const std::uint8_t cin = event.cin();
    if (cin == kCinMiscellaneous || cin == kCinCableEvent) return Verdict(MidiEventVerdict::NoData);
    if (kMidiCablePorts[event.cable()] != kServedMidiPort)
        return Verdict(MidiEventVerdict::ForeignCable);

    const std::uint8_t b1 = event.bytes[1];
    const std::uint8_t b2 = event.bytes[2];
    const std::uint8_t b3 = event.bytes[3];
    bool wellFormed = false;
    std::uint8_t count = 0;
    switch (cin) {
        case kCinCommonTwoBytes:
            wellFormed = (b1 == 0xF1 || b1 == 0xF3) && IsData(b2);
            count = 2;
            break;
        case kCinCommonThreeBytes:
            wellFormed = b1 == 0xF2 && IsData(b2) && IsData(b3);
            count = 3;
            break;
        case kCinSysExContinues:
        case kCinSysExEndsThree:
            wellFormed = true;
            count = 3;
            break;
        case kCinSingleCommonOrSysExEndsOne:
            wellFormed = true;
            count = 1;
            break;
        case kCinSysExEndsTwo:
            wellFormed = true;
            count = 2;
            break;
        case kCinProgramChange:
        case kCinChannelPressure:
            wellFormed = (b1 >> 4) == cin && IsData(b2);
            count = 2;
            break;
        case kCinSingleByte:
            // 0xF7 is turned away here; it gets through only in a system exclusive event, whose
            // bytes are not checked.
            wellFormed = b1 == 0xF6 || b1 >= 0xF8;
            count = 1;
            break;
        default:  // 0x8..0xB, 0xE: three-byte channel messages
            // For the event 09 90 3C 40 the code number is 9, 0x90 >> 4 is 9 and both data bytes
            // are below 0x80, so 90 3C 40 is taken. With 0x80 as the status byte it would be
            // malformed.
            wellFormed = (b1 >> 4) == cin && IsData(b2) && IsData(b3);
            count = 3;
            break;
    }
    return wellFormed ? Take(event, count) : Verdict(MidiEventVerdict::Malformed);
}

}  // namespace quill::engine
