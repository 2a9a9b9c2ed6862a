// MIDI byte streams into the output packetizer, written in pieces into a sink that fills, and
// the events back to bytes as the input side reads them; then raw events into the input side.
//
// Input: two bytes of options, little-endian (bits 0-3 the cable, 4-9 the sink's room, 10-15
// the piece sizes); of the rest, the first three quarters are the byte stream and the last
// quarter raw event packets.
//
// What must hold, whatever the bytes:
//  - Packetize takes bytes in order, stops only when the sink is down to its reserve, and
//    only puts events when there is room;
//  - the pieces and the stops do not change the events: the same stream in one write gives
//    the same events;
//  - every event is on the stream's cable and is one the input side reads as bytes;
//  - real-time bytes come out at once, all of them, in order;
//  - what comes out is a clean stream: packetized again, it gives the same events;
//  - the input side reads a single channel or system common event the way the packetizer
//    writes those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/engine/midi/midi_event_bytes.h"
#include "driver/engine/midi/midi_event_packet.h"
#include "driver/engine/midi/midi_packetizer.h"
#include "fuzz/input_reader.h"

namespace quill::engine {
namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "midi_bytes: %s\n", what);
    std::abort();
}

void Check(bool holds, const char* what) {
    if (!holds) Fail(what);
}

// A sink with room for `room` events until the reader drains it.
class BoundedSink final : public MidiEventSink {
  public:
    explicit BoundedSink(std::uint32_t room) : room_(room) {}
    std::uint32_t FreeEvents() const override { return room_ - held_; }
    void Put(const MidiEventPacket& event) override {
        Check(held_ < room_, "an event was put into a full sink");
        ++held_;
        events.push_back(event);
    }
    void Drain() { held_ = 0; }
    std::vector<MidiEventPacket> events;

  private:
    std::uint32_t room_;
    std::uint32_t held_ = 0;
};

std::vector<MidiEventPacket> PacketizeWhole(const std::vector<std::uint8_t>& bytes,
                                            std::uint8_t cable) {
    BoundedSink sink(UINT32_MAX);
    MidiPacketizer packetizer(cable);
    Check(packetizer.Packetize(bytes.data(), bytes.size(), sink) == bytes.size(),
          "a sink without limit did not take the whole stream");
    return sink.events;
}

MidiEventPacket OnCableZero(MidiEventPacket event) {
    event.bytes[0] &= 0x0F;
    return event;
}

void StreamThroughPacketizer(const std::vector<std::uint8_t>& stream, std::uint8_t cable,
                             std::uint32_t room, std::uint8_t pieceSeed) {
    BoundedSink sink(room);
    MidiPacketizer packetizer(cable);
    std::size_t position = 0;
    std::uint32_t piece = pieceSeed;
    while (position < stream.size()) {
        piece = piece * 1103515245u + 12345u;
        const std::size_t want =
            std::min<std::size_t>(1 + (piece >> 16) % 64, stream.size() - position);
        const std::size_t taken = packetizer.Packetize(stream.data() + position, want, sink);
        Check(taken <= want, "Packetize took more than it was given");
        if (taken < want)
            Check(sink.FreeEvents() <= kPacketizeReserve, "a write stopped with room left");
        position += taken;
        if (taken < want || (piece >> 8) % 4 == 0) sink.Drain();
    }
    const std::vector<MidiEventPacket>& events = sink.events;
    Check(events == PacketizeWhole(stream, cable), "splitting the stream changed the events");

    std::vector<std::uint8_t> out;
    for (const MidiEventPacket& event : events) {
        Check(event.cable() == (cable & 0x0F), "an event on another cable");
        const MidiEventBytes read = EventToBytes(OnCableZero(event));
        Check(read.verdict == MidiEventVerdict::Bytes,
              "the input side does not read an event the packetizer made");
        out.insert(out.end(), read.bytes.begin(), read.bytes.begin() + read.count);
    }

    std::vector<std::uint8_t> realTimeIn, realTimeOut;
    for (const std::uint8_t byte : stream)
        if (byte >= 0xF8) realTimeIn.push_back(byte);
    for (const std::uint8_t byte : out)
        if (byte >= 0xF8) realTimeOut.push_back(byte);
    Check(realTimeIn == realTimeOut, "real-time bytes were lost, added or reordered");

    Check(PacketizeWhole(out, cable) == events, "the bytes that came out are not a clean stream");
}

bool IsSingleMessageCin(std::uint8_t cin) {
    return cin == kCinCommonTwoBytes || cin == kCinCommonThreeBytes ||
           (cin >= kCinNoteOff && cin <= kCinPitchBend);
}

void EventsIntoInputSide(const std::vector<std::uint8_t>& raw) {
    for (std::size_t at = 0; at + kMidiEventBytes <= raw.size(); at += kMidiEventBytes) {
        MidiEventPacket event;
        for (std::uint32_t i = 0; i < kMidiEventBytes; ++i) event.bytes[i] = raw[at + i];
        const MidiEventBytes read = EventToBytes(event);
        const std::uint8_t cin = event.cin();
        Check(read.count <= 3, "more than three bytes from one event");
        Check((read.verdict == MidiEventVerdict::Bytes) == (read.count > 0),
              "a verdict without bytes or bytes without it");
        Check((read.verdict == MidiEventVerdict::NoData) == (cin <= kCinCableEvent),
              "CIN 0 and 1, and only they, carry nothing");
        if (cin > kCinCableEvent)
            Check((read.verdict == MidiEventVerdict::ForeignCable) ==
                      (event.cable() != kServedMidiPort),
                  "events of other cables, and only they, are foreign");
        if (read.verdict != MidiEventVerdict::Bytes) continue;

        const std::vector<std::uint8_t> bytes(read.bytes.begin(), read.bytes.begin() + read.count);
        if (IsSingleMessageCin(cin) || (cin == kCinSingleByte && bytes[0] >= 0xF8)) {
            const std::vector<MidiEventPacket> again = PacketizeWhole(bytes, 0);
            Check(again.size() == 1 && again[0].cin() == cin,
                  "the packetizer writes these bytes as another event");
            for (std::uint8_t i = 0; i < read.count; ++i)
                Check(again[0].bytes[1u + i] == event.bytes[1u + i],
                      "the packetizer writes these bytes differently");
        }
    }
}

}  // namespace
}  // namespace quill::engine

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quill::engine;
    quill::fuzz::InputReader input(data, size);
    const std::uint16_t options = input.Le16();
    const std::uint8_t cable = options & 0x0F;
    // From just above the reserve, so that writes stop often, to plenty.
    const std::uint32_t room = kPacketizeReserve + 1 + ((options >> 4) & 0x3F);
    const auto pieceSeed = static_cast<std::uint8_t>(options >> 10);
    const std::vector<std::uint8_t> rest = input.Bytes(input.remaining());
    // The last quarter of the rest goes to the input side as raw events.
    const std::size_t streamBytes = rest.size() - rest.size() / 4;
    StreamThroughPacketizer(
        std::vector<std::uint8_t>(rest.begin(),
                                  rest.begin() + static_cast<std::ptrdiff_t>(streamBytes)),
        cable, room, pieceSeed);
    EventsIntoInputSide(std::vector<std::uint8_t>(
        rest.begin() + static_cast<std::ptrdiff_t>(streamBytes), rest.end()));
    return 0;
}
