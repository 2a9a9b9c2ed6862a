// Bytes split into MIDI messages, and a received stream measured against what was sent.
#include "tools/quillsim/midi_measure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace quill::tools {
namespace {

// "90 3C 64" as bytes stamped start, start + step, ...
std::vector<StampedByte> Stamped(const std::string& hex, std::uint64_t start = 0, std::uint64_t step = 0) {
    // The text must hold hexadecimal bytes separated by blanks. Byte number i is stamped start + i
    // * step, so "90 3C 64" with start 0 and step 50 gets the stamps 0, 50 and 100, and with the
    // default step of 0 the bytes share one stamp. Empty text gives an empty stream, which is how
    // the tests express that nothing arrived.
    std::vector<StampedByte> bytes;
    std::istringstream in(hex);
    unsigned value = 0;
    // The value is read into an unsigned because extraction into a uint8_t would take a single
    // character, "9", instead of the number 0x90. The loop ends at the first token that is not
    // hexadecimal.
    while (in >> std::hex >> value) {
        bytes.push_back({static_cast<std::uint8_t>(value), start});
        start += step;
    }
    return bytes;
}

std::vector<StampedByte> Joined(std::vector<std::vector<StampedByte>> parts) {
    // The parts are appended in the order given and not sorted by stamp, so the caller has to list
    // them in the order the bytes occur in the stream.
    std::vector<StampedByte> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Messages as "90 3C 64", incomplete ones marked "90 3C ?".
std::vector<std::string> Shown(const std::vector<MidiMessage>& messages) {
    std::vector<std::string> shown;
    // The " ?" suffix puts the complete flag into the compared text, so one string comparison
    // checks both the bytes and the completeness.
    for (const MidiMessage& m : messages) shown.push_back(HexBytes(m.bytes) + (m.complete ? "" : " ?"));
    return shown;
}

// A message is listed when it ends, not when it starts. That is why "90 F8 3C 64" is expected as
// F8 first and the note second, and why two real-time bytes inside a system exclusive both come
// out ahead of it.
TEST(MidiMeasure, SplitsBytesIntoMessages) {
    struct Case {
        const char* name;
        const char* bytes;
        std::vector<std::string> messages;
    };
    // Bytes that cannot form a message are expected back as incomplete messages and not dropped.
    // In "90 3C 64 F0 01 F7 3E 40" the system exclusive has cleared the running status, so the
    // last two bytes have no status to belong to and come back together as "3E 40 ?".
    const Case cases[] = {
        {"running status", "90 3C 64 3E 40", {"90 3C 64", "90 3E 40"}},
        {"running status, one data byte", "C0 05 06", {"C0 05", "C0 06"}},
        {"real-time between status and data", "90 F8 3C 64", {"F8", "90 3C 64"}},
        {"real-time between data bytes of running status", "90 3C 64 3E FE 40", {"90 3C 64", "FE", "90 3E 40"}},
        {"real-time inside system exclusive", "F0 01 F8 02 FA F7", {"F8", "FA", "F0 01 02 F7"}},
        {"empty system exclusive", "F0 F7", {"F0 F7"}},
        {"system exclusive of five", "F0 7E 7F 09 F7", {"F0 7E 7F 09 F7"}},
        {"system exclusive ends running status", "90 3C 64 F0 01 F7 3E 40", {"90 3C 64", "F0 01 F7", "3E 40 ?"}},
        {"system common ends running status", "90 3C 64 F2 01 02 F6 3E", {"90 3C 64", "F2 01 02", "F6", "3E ?"}},
        {"real-time keeps running status", "B0 07 64 F8 0A 40", {"B0 07 64", "F8", "B0 0A 40"}},
        {"status cuts a message short", "90 3C 80 3C 00", {"90 3C ?", "80 3C 00"}},
        {"status cuts system exclusive short", "F0 01 02 90 3C 64", {"F0 01 02 ?", "90 3C 64"}},
        {"data without status", "3C 64 90 3C 64", {"3C 64 ?", "90 3C 64"}},
        {"F7 alone", "F7 90 3C 64", {"F7 ?", "90 3C 64"}},
        {"undefined F5 ends running status", "E2 37 30 F5 0A 2C 90 40 40", {"E2 37 30", "F5 ?", "0A 2C ?", "90 40 40"}},
        {"undefined F4 cuts a message short", "90 3C F4 64", {"90 3C ?", "F4 ?", "64 ?"}},
        {"bytes end inside a message", "90 3C 64 E0 00", {"90 3C 64", "E0 00 ?"}},
        {"bytes end inside system exclusive", "F0 01", {"F0 01 ?"}},
    };
    // The stamps are all 0 here, so this loop checks only the splitting. Timing has its own test
    // below.
    for (const Case& c : cases) EXPECT_EQ(Shown(SplitMessages(Stamped(c.bytes))), c.messages) << c.name;

    // A system exclusive far longer than the ones in the table, to show that its length is not
    // tied to a small buffer. F8 is taken out and listed first, which leaves F0, 300 data bytes
    // and F7 at index 1: 302 bytes.
    std::string longSysex = "F0";
    for (int i = 0; i < 300; ++i) longSysex += " 11";
    const std::vector<MidiMessage> split = SplitMessages(Stamped(longSysex + " F8 F7"));
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[1].bytes.size(), 302u);
    EXPECT_TRUE(split[1].complete);
}

TEST(MidiMeasure, AMessageIsTimedByItsLastByte) {
    // Bytes at 0, 10, 20, ...
    const std::vector<MidiMessage> split = SplitMessages(Stamped("90 3C 64 3E 40 F0 01 F8 F7", 0, 10));
    ASSERT_EQ(Shown(split), (std::vector<std::string>{"90 3C 64", "90 3E 40", "F8", "F0 01 F7"}));
    // The first note's bytes are stamped 0, 10 and 20. The running-status note has only the bytes
    // at 30 and 40, and its written-out 90 adds no time of its own.
    EXPECT_EQ(split[0].lastByteTime, 20u);
    EXPECT_EQ(split[1].lastByteTime, 40u);
    // F8 is the eighth byte and falls inside the system exclusive that began at 50. It keeps its
    // own stamp, 70, while the system exclusive waits for F7 at 80.
    EXPECT_EQ(split[2].lastByteTime, 70u);
    EXPECT_EQ(split[3].lastByteTime, 80u);
}

// A garbled message counts twice, as one lost and one extra, because what arrived equals nothing
// that was sent. Reordering counts the messages that moved and not the positions that changed:
// moving the last of four to the front is 1, although four positions differ. Real-time messages
// are compared in order only among themselves, since they may legally fall anywhere between other
// bytes.
TEST(MidiMeasure, CountsLostExtraAndReorderedMessages) {
    struct Case {
        const char* name;
        const char* sent;
        const char* received;
        std::size_t lost, extra, reordered;
    };
    const Case cases[] = {
        {"everything, running status written out", "90 3C 64 3E 40 F8", "90 3C 64 90 3E 40 F8", 0, 0, 0},
        {"one of two equal messages lost", "90 01 01 90 3C 64 90 02 02 90 3C 64 90 03 03",
         "90 01 01 90 02 02 90 3C 64 90 03 03", 1, 0, 0},
        {"two swapped", "90 01 01 90 02 02 90 03 03", "90 02 02 90 01 01 90 03 03", 0, 0, 1},
        {"one moved from last to first", "90 01 01 90 02 02 90 03 03 90 04 04", "90 04 04 90 01 01 90 02 02 90 03 03",
         0, 0, 1},
        {"real-time bytes moved elsewhere", "90 3C 64 F8 90 3E 40 FA", "F8 FA 90 3C 64 90 3E 40", 0, 0, 0},
        {"real-time bytes swapped", "F8 FA", "FA F8", 0, 0, 1},
        {"garbled", "90 3C 64 90 3E 40", "90 3C 90 3E 40", 1, 1, 0},
        {"duplicated", "90 3C 64", "90 3C 64 90 3C 64", 0, 1, 0},
        {"never sent", "90 3C 64", "90 3C 64 B0 07 64", 0, 1, 0},
        {"sysex cut short", "F0 01 02 03 F7", "F0 01 02", 1, 1, 0},
        {"nothing arrived", "90 3C 64 F0 01 F7 F8", "", 3, 0, 0},
        {"incomplete sent messages are not owed", "90 3C 90 3E 40", "90 3E 40", 0, 0, 0},
        {"undefined statuses are not owed", "E2 37 30 F5 0A 2C 90 40 40 F4", "E2 37 30 90 40 40", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Sent and received bytes are all stamped 0, so only the matching of messages matters in
        // this table.
        const StreamMeasurement m = MeasureStream(Stamped(c.sent), Stamped(c.received));
        EXPECT_EQ(m.lost, c.lost) << c.name;
        EXPECT_EQ(m.extra, c.extra) << c.name;
        EXPECT_EQ(m.reordered, c.reordered) << c.name;
        // A stream is intact exactly when all three counts are zero, and the next check ties the
        // problem text to the same condition.
        EXPECT_EQ(m.intact(), c.lost + c.extra + c.reordered == 0) << c.name;
        EXPECT_EQ(m.firstProblem.empty(), m.intact()) << c.name << ": " << m.firstProblem;
    }
}

TEST(MidiMeasure, LatencyIsFromLastByteAcceptedToLastByteArrived) {
    // Accepted: the running-status note's last byte at 100, the second note at 200 and the
    // clock at 300 (100-ns units). They arrive 1 ms, 2 ms and 0.5 ms later.
    const std::vector<StampedByte> sent = Joined({Stamped("90 3C 64", 0, 50), Stamped("3E 40", 150, 50),
                                                  Stamped("F8", 300)});
    // The clock is sent last but arrives first, which must not count as reordering. The latencies
    // come from the stamps of last bytes: 5,300 - 300 = 5,000 units for the clock, 10,100 - 100 =
    // 10,000 for the first note and 20,200 - 200 = 20,000 for the second.
    const std::vector<StampedByte> received = Joined({Stamped("F8", 300 + 5'000), Stamped("90 3C", 10'000),
                                                      Stamped("64", 100 + 10'000), Stamped("90 3E 40", 200 + 20'000)});
    const StreamMeasurement m = MeasureStream(sent, received);
    ASSERT_TRUE(m.intact()) << m.firstProblem;
    EXPECT_EQ(m.sentMessages, 3u);
    EXPECT_EQ(m.receivedMessages, 3u);
    // The second note was sent in running status as two bytes and received with its status written
    // out, so the byte counts differ by one although the same messages arrived.
    EXPECT_EQ(m.sentBytes, 6u);
    EXPECT_EQ(m.receivedBytes, 7u);
    EXPECT_EQ(m.latency.count, 3u);
    EXPECT_DOUBLE_EQ(m.latency.minMicroseconds, 500.0);
    EXPECT_DOUBLE_EQ(m.latency.medianMicroseconds, 1000.0);
    EXPECT_DOUBLE_EQ(m.latency.maxMicroseconds, 2000.0);
    // From the first byte accepted (0) to the last arrival (20,200): 2.02 ms for 7 bytes.
    EXPECT_DOUBLE_EQ(m.seconds, 0.00202);
    EXPECT_DOUBLE_EQ(m.bytesPerSecond, 7 / 0.00202);
}

TEST(MidiMeasure, PairsAfterALossWithTheMessageThatArrived) {
    // The first of two equal notes is lost: the one that arrived is the second, 1 ms late,
    // not the first, 3 ms late.
    const std::vector<StampedByte> sent = Joined({Stamped("90 3C 64", 0), Stamped("90 01 01", 10'000),
                                                  Stamped("90 3C 64", 20'000)});
    const std::vector<StampedByte> received = Joined({Stamped("90 01 01", 20'000), Stamped("90 3C 64", 30'000)});
    const StreamMeasurement m = MeasureStream(sent, received);
    EXPECT_EQ(m.lost, 1u);
    EXPECT_EQ(m.reordered, 0u);
    EXPECT_DOUBLE_EQ(m.latency.maxMicroseconds, 1000.0);
    // Messages are numbered from 1 in the problem text.
    EXPECT_EQ(m.firstProblem, "sent message 1 (90 3C 64) never arrived");
}

TEST(MidiMeasure, MeasuresEachStream) {
    const std::vector<StampedByte> sent = Stamped("90 3C 64 80 3C 00");
    // Both received streams are measured against the same sent bytes, and the results keep the
    // order of the received streams. The second one lacks the note-off.
    const std::vector<std::vector<StampedByte>> received = {Stamped("90 3C 64 80 3C 00", 10), Stamped("90 3C 64", 10)};
    const std::vector<StreamMeasurement> m = MeasureStreams(sent, received);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m[0].intact());
    EXPECT_EQ(m[1].lost, 1u);
}

TEST(MidiMeasure, UsbMidiBulkCeiling) {
    // 512-byte high-speed packets: 128 events of three bytes every 125 us.
    EXPECT_DOUBLE_EQ(UsbMidiBulkCeiling(512, 3), 3'072'000.0);
    // A 64-byte packet holds 16 events of four bytes. With three MIDI bytes in an event that is 48
    // bytes, times 8,000 packets a second.
    EXPECT_DOUBLE_EQ(UsbMidiBulkCeiling(64, 3), 384'000.0);
    // One MIDI byte still takes up a whole event, so the ceiling falls to a third.
    EXPECT_DOUBLE_EQ(UsbMidiBulkCeiling(64, 1), 128'000.0);
    // A note (3 bytes, 1 event), a program change (2, 1), a clock (1, 1), a sysex of six
    // (6, 2): 12 bytes in 5 events.
    const std::vector<MidiMessage> mix = SplitMessages(Stamped("90 3C 64 C0 05 F8 F0 01 02 03 04 F7"));
    EXPECT_DOUBLE_EQ(MeanBytesPerUsbMidiEvent(mix), 12.0 / 5.0);
    // F0, ten data bytes and F7 make 12 bytes, which fill exactly four events of three.
    EXPECT_DOUBLE_EQ(MeanBytesPerUsbMidiEvent(SplitMessages(Stamped("F0 01 02 03 04 05 06 07 08 09 0A F7"))), 3.0);
}

}  // namespace
}  // namespace quill::tools
