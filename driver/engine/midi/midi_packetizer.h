// MidiPacketizer: one output stream's conversion of MIDI bytes into USB-MIDI event packets.
// The state (running status, up to two pending bytes) survives between writes, so a message
// may be split across writes anywhere. Real-time bytes go out at once and leave a message
// in progress as it was; a status byte inside system exclusive first closes it with 0xF7;
// data bytes with no status, 0xF4, 0xF5 and a lone 0xF7 make no event.
//
// The state belongs to one output stream and is used only inside that stream's write. The
// sink is shared by all output streams (the output pipe's event ring): the caller holds the
// pipe lock across Packetize, so that the room asked for is still there when the events go in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/engine/midi/midi_event_sink.h"

namespace quill::engine {

// A write stops while this many events or fewer are free in the sink.
inline constexpr std::uint32_t kPacketizeReserve = 4;

class MidiPacketizer {
  public:
    explicit MidiPacketizer(std::uint8_t cable = 0)
        : cableHigh_(static_cast<std::uint8_t>((cable & 0x0F) << 4)) {}

    // Takes bytes in order while the sink has more than kPacketizeReserve free events, and
    // returns how many it took: fewer than count means the sink filled, and the next call
    // resumes with byte [returned]. A byte taken is never lost: it is either in an event or
    // held in the state.
    [[nodiscard]] std::size_t Packetize(const std::uint8_t* bytes, std::size_t count,
                                        MidiEventSink& sink);

    // Forgets the running status and any pending bytes.
    void Reset();

  private:
    void Take(std::uint8_t byte, MidiEventSink& sink);
    void TakeStatus(std::uint8_t status, MidiEventSink& sink);
    void TakeData(std::uint8_t data, MidiEventSink& sink);
    void Emit(MidiEventSink& sink, std::uint8_t cin, std::uint8_t b1, std::uint8_t b2 = 0,
              std::uint8_t b3 = 0) const;

    std::uint8_t cableHigh_;         // cable number x 16
    std::uint8_t status_ = 0;        // running status; 0xF0 inside system exclusive; 0 none
    std::uint8_t pending_[2] = {};   // bytes of the message in progress not yet in an event
    std::uint8_t pendingCount_ = 0;  // 0..2
};

}  // namespace quill::engine
