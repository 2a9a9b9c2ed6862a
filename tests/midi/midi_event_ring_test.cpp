// The output event ring: it holds 10239 events and never overwrites one not yet read; reads
// stop at the caller's buffer and count; order survives the wrap. A write into a nearly full
// ring stops before a byte while four events or fewer are free, and resumes there.
#include "driver/engine/midi/midi_event_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/engine/midi/midi_packetizer.h"
#include "tests/midi/midi_test_support.h"

namespace quill::engine {
namespace {

using test::Ev;

// Event number i, recognisable after a trip through the ring.
MidiEventPacket Numbered(std::uint32_t i) {
    return Ev(0x9, 0x90, static_cast<std::uint8_t>(i & 0x7F),
              static_cast<std::uint8_t>((i >> 7) & 0x7F));
}

std::vector<MidiEventPacket> ReadEvents(MidiEventRing& ring, std::size_t bufferBytes,
                                        std::uint32_t maxEvents) {
    std::vector<std::uint8_t> buffer(bufferBytes);
    const std::uint32_t read = ring.Read(buffer.data(), buffer.size(), maxEvents);
    std::vector<MidiEventPacket> events(read);
    for (std::uint32_t e = 0; e < read; ++e) {
        std::copy_n(buffer.begin() + e * kMidiEventBytes, kMidiEventBytes, events[e].bytes.begin());
    }
    return events;
}

TEST(MidiEventRing, KeepsUnreadEventsAndReadsWithinBounds) {
    auto ring = std::make_unique<MidiEventRing>();
    std::vector<MidiEventPacket> written;
    for (std::uint32_t i = 0; i < MidiEventRing::kCapacity + 5; ++i) written.push_back(Numbered(i));

    EXPECT_EQ(ring->Write(written.data(), static_cast<std::uint32_t>(written.size())),
              MidiEventRing::kCapacity);
    EXPECT_EQ(ring->FreeEvents(), 0u);
    ring->Put(Numbered(99999));  // no room: the oldest event stays
    EXPECT_EQ(ring->Count(), MidiEventRing::kCapacity);

    std::vector<MidiEventPacket> read;
    struct Step {
        std::size_t bufferBytes;
        std::uint32_t maxEvents;
        std::uint32_t expected;
    };
    for (const Step& step :
         {Step{512, 1000, 128}, Step{10, 1000, 2}, Step{512, 3, 3}, Step{0, 10, 0}}) {
        const auto events = ReadEvents(*ring, step.bufferBytes, step.maxEvents);
        EXPECT_EQ(events.size(), step.expected);
        read.insert(read.end(), events.begin(), events.end());
    }
    // Across the end of the storage and back.
    EXPECT_EQ(ring->Write(written.data() + MidiEventRing::kCapacity, 5), 5u);
    while (!ring->Empty()) {
        const auto events = ReadEvents(*ring, 512, 128);
        read.insert(read.end(), events.begin(), events.end());
    }
    EXPECT_EQ(read, written);
    ring->Put(Numbered(1));
    ring->Clear();
    EXPECT_TRUE(ring->Empty());
}

struct FullRingCase {
    const char* name;
    std::uint32_t freeEvents;
    std::vector<std::uint8_t> bytes;
    std::size_t consumed;
};

// A write stops before a byte while four events or fewer are free.
const FullRingCase kFullRingCases[] = {
    {"notes until four events are free", 7, {0x90, 0x40, 0x7F, 0x41, 0x7F, 0x42, 0x7F, 0x43, 0x7F}, 7},
    {"no byte is taken with four free", 4, {0x90, 0x40, 0x7F}, 0},
    {"a real-time byte takes the fifth", 5, {0xF8, 0xF8, 0x90}, 1},
    {"closing sysex with a tune request takes two", 6, {0xF0, 0x01, 0xF6, 0xF8}, 3},
    {"sysex continues until four are free", 6, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF7}, 6},
};

TEST(MidiEventRing, WriteStopsWithFourEventsFreeAndResumesThere) {
    for (const FullRingCase& c : kFullRingCases) {
        SCOPED_TRACE(c.name);
        test::ListSink reference;
        ASSERT_EQ(MidiPacketizer(0).Packetize(c.bytes.data(), c.bytes.size(), reference),
                  c.bytes.size());

        auto ring = std::make_unique<MidiEventRing>();
        for (std::uint32_t i = 0; i < MidiEventRing::kCapacity - c.freeEvents; ++i)
            ring->Put(Numbered(i));
        MidiPacketizer packetizer(0);
        const std::size_t consumed = packetizer.Packetize(c.bytes.data(), c.bytes.size(), *ring);
        EXPECT_EQ(consumed, c.consumed);

        // The sender drains the ring; the stream writes the rest.
        std::vector<MidiEventPacket> sent;
        auto drain = [&] {
            while (!ring->Empty()) {
                const auto events = ReadEvents(*ring, 512, 128);
                sent.insert(sent.end(), events.begin(), events.end());
            }
        };
        drain();
        sent.erase(sent.begin(), sent.begin() + (MidiEventRing::kCapacity - c.freeEvents));
        EXPECT_EQ(packetizer.Packetize(c.bytes.data() + consumed, c.bytes.size() - consumed, *ring),
                  c.bytes.size() - consumed);
        drain();
        EXPECT_EQ(sent, reference.events);
    }
}

}  // namespace
}  // namespace quill::engine
