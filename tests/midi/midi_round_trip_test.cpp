// Round trip: random valid MIDI streams (channel messages with and without running status,
// system common, system exclusive of many lengths, real-time bytes anywhere) are written in
// random pieces through the packetizer into the event ring, sent in transfer-sized reads,
// turned back into bytes, and give the same messages and the same real-time bytes in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "driver/engine/midi/midi_event_bytes.h"
#include "driver/engine/midi/midi_event_ring.h"
#include "driver/engine/midi/midi_packetizer.h"

namespace quill::engine {
namespace {

using Message = std::vector<std::uint8_t>;

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<Message> messages;  // each with its status byte
    std::vector<std::uint8_t> realTime;
};

class StreamMaker {
  public:
    explicit StreamMaker(std::uint32_t seed) : random_(seed) {}

    Stream Make(int messageCount) {
        Stream stream;
        for (int m = 0; m < messageCount; ++m) {
            Message message = NextMessage();
            stream.messages.push_back(message);
            const bool omitStatus = message[0] < 0xF0 && message[0] == runningStatus_ && Chance(50);
            runningStatus_ = message[0] < 0xF0 ? message[0] : 0;
            for (std::size_t i = omitStatus ? 1 : 0; i < message.size(); ++i) {
                if (Chance(4)) AddRealTime(stream);
                stream.bytes.push_back(message[i]);
            }
        }
        return stream;
    }

  private:
    bool Chance(int percent) { return Below(100) < static_cast<std::uint32_t>(percent); }
    std::uint32_t Below(std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_);
    }
    std::uint8_t Data() { return static_cast<std::uint8_t>(Below(0x80)); }

    void AddRealTime(Stream& stream) {
        const auto byte = static_cast<std::uint8_t>(0xF8 + Below(8));
        stream.bytes.push_back(byte);
        stream.realTime.push_back(byte);
    }

    Message NextMessage() {
        const std::uint32_t kind = Below(10);
        if (kind < 6) {  // channel messages, often repeating the last status
            const auto status = runningStatus_ != 0 && Chance(60)
                                    ? runningStatus_
                                    : static_cast<std::uint8_t>(0x80 + Below(0x70));
            const std::uint8_t high = status >> 4;
            if (high == 0xC || high == 0xD) return {status, Data()};
            return {status, Data(), Data()};
        }
        if (kind < 8) {  // system exclusive of 0 to 40 data bytes
            Message message{0xF0};
            for (std::uint32_t n = Below(41); n > 0; --n) message.push_back(Data());
            message.push_back(0xF7);
            return message;
        }
        switch (Below(4)) {
            case 0:
                return {0xF1, Data()};
            case 1:
                return {0xF2, Data(), Data()};
            case 2:
                return {0xF3, Data()};
            default:
                return {0xF6};
        }
    }

    std::mt19937 random_;
    std::uint8_t runningStatus_ = 0;
};

// Splits received bytes into real-time bytes and messages; every message starts with its
// status, since each event carries it.
void Parse(const std::vector<std::uint8_t>& bytes, std::vector<Message>& messages,
           std::vector<std::uint8_t>& realTime) {
    bool inSysEx = false;
    for (const std::uint8_t byte : bytes) {
        if (byte >= 0xF8) {
            realTime.push_back(byte);
        } else if (byte >= 0x80 && !(inSysEx && byte == 0xF7)) {
            messages.push_back({byte});
            inSysEx = byte == 0xF0;
        } else {
            ASSERT_FALSE(messages.empty()) << "data byte before any status";
            messages.back().push_back(byte);
            if (byte == 0xF7) inSysEx = false;
        }
    }
}

TEST(MidiRoundTrip, RandomStreamsComeBackUnchanged) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const Stream stream = StreamMaker(seed).Make(5000);
        std::mt19937 random(seed * 7919);
        auto ring = std::make_unique<MidiEventRing>();
        MidiPacketizer packetizer(0);
        std::vector<std::uint8_t> received;
        std::uint8_t transfer[512];

        auto send = [&](std::uint32_t maxEvents) {
            const std::uint32_t events = ring->Read(transfer, sizeof transfer, maxEvents);
            for (std::uint32_t e = 0; e < events; ++e) {
                MidiEventPacket event;
                std::copy_n(transfer + e * kMidiEventBytes, kMidiEventBytes, event.bytes.begin());
                const MidiEventBytes out = EventToBytes(event);
                ASSERT_EQ(out.verdict, MidiEventVerdict::Bytes);
                received.insert(received.end(), out.bytes.begin(), out.bytes.begin() + out.count);
            }
        };

        // Transfers go out rarely, so the ring fills and writes stop part-way many times.
        std::size_t position = 0;
        int stops = 0;
        while (position < stream.bytes.size()) {
            const std::size_t piece =
                std::min<std::size_t>(1 + random() % 96, stream.bytes.size() - position);
            const std::size_t taken =
                packetizer.Packetize(stream.bytes.data() + position, piece, *ring);
            position += taken;
            if (taken < piece) ++stops;
            if (taken < piece || random() % 64 == 0) send(1 + random() % 128);
        }
        EXPECT_GT(stops, 0);
        while (!ring->Empty()) send(128);

        std::vector<Message> messages;
        std::vector<std::uint8_t> realTime;
        Parse(received, messages, realTime);
        EXPECT_EQ(messages, stream.messages);
        EXPECT_EQ(realTime, stream.realTime);
    }
}

}  // namespace
}  // namespace quill::engine
