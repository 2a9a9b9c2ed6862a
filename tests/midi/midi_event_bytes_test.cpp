// Received events and the bytes they give the input streams: well-formed events by CIN,
// events that carry nothing, events of cables we do not serve, and malformed events.
#include "driver/engine/midi/midi_event_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/midi/midi_test_support.h"

namespace quill::engine {
namespace {

using Verdict = MidiEventVerdict;

// Runs a table of single four-byte events through EventToBytes and checks the verdict and the
// exact bytes of each. The events are independent of one another, so rows can be added in any
// order. An event that is not accepted must also report a count of zero.
struct EventCase {
    const char* name;
    MidiEventPacket event;
    Verdict verdict;
    // Empty for each verdict other than Bytes.
    std::vector<std::uint8_t> bytes;
};

// The first byte holds the cable in its upper four bits and the CIN in its lower four: 0x19 is
// cable 1, CIN 9. The CIN decides how many bytes count, so the program change 0x0C, 0xC5, 0x10,
// 0x55 gives two and leaves out the 0x55. The rows for CIN 0, CIN 1 and cable 1 carry a valid
// note, which shows that the first byte alone rules them out.
const EventCase kEventCases[] = {
    {"note on", {{0x09, 0x90, 0x40, 0x7F}}, Verdict::Bytes, {0x90, 0x40, 0x7F}},
    {"control change", {{0x0B, 0xB2, 0x07, 0x64}}, Verdict::Bytes, {0xB2, 0x07, 0x64}},
    {"program change", {{0x0C, 0xC5, 0x10, 0x55}}, Verdict::Bytes, {0xC5, 0x10}},
    {"channel pressure", {{0x0D, 0xD0, 0x7F, 0x00}}, Verdict::Bytes, {0xD0, 0x7F}},
    {"two-byte common", {{0x02, 0xF3, 0x05, 0x00}}, Verdict::Bytes, {0xF3, 0x05}},
    {"song position", {{0x03, 0xF2, 0x01, 0x02}}, Verdict::Bytes, {0xF2, 0x01, 0x02}},
    {"sysex continues", {{0x04, 0xF0, 0x01, 0x02}}, Verdict::Bytes, {0xF0, 0x01, 0x02}},
    {"sysex ends with one", {{0x05, 0xF7, 0x00, 0x00}}, Verdict::Bytes, {0xF7}},
    {"tune request", {{0x05, 0xF6, 0x00, 0x00}}, Verdict::Bytes, {0xF6}},
    {"sysex ends with two", {{0x06, 0x03, 0xF7, 0x00}}, Verdict::Bytes, {0x03, 0xF7}},
    {"sysex ends with three", {{0x07, 0x03, 0x04, 0xF7}}, Verdict::Bytes, {0x03, 0x04, 0xF7}},
    {"real-time", {{0x0F, 0xF8, 0x00, 0x00}}, Verdict::Bytes, {0xF8}},
    {"single tune request", {{0x0F, 0xF6, 0x00, 0x00}}, Verdict::Bytes, {0xF6}},
    {"CIN 0", {{0x00, 0x90, 0x40, 0x7F}}, Verdict::NoData, {}},
    {"CIN 1", {{0x01, 0x90, 0x40, 0x7F}}, Verdict::NoData, {}},
    {"cable 1", {{0x19, 0x90, 0x40, 0x7F}}, Verdict::ForeignCable, {}},
    {"cable 15", {{0xFF, 0xF8, 0x00, 0x00}}, Verdict::ForeignCable, {}},
    {"note with a status byte as data", {{0x09, 0x90, 0x80, 0x7F}}, Verdict::Malformed, {}},
    {"note velocity with bit 7", {{0x09, 0x90, 0x40, 0xFF}}, Verdict::Malformed, {}},
    {"status of another CIN", {{0x09, 0x80, 0x40, 0x7F}}, Verdict::Malformed, {}},
    {"program change with a status byte", {{0x0C, 0xC0, 0x90, 0x00}}, Verdict::Malformed, {}},
    {"two-byte common with song position", {{0x02, 0xF2, 0x05, 0x00}}, Verdict::Malformed, {}},
    {"song position with bad data", {{0x03, 0xF2, 0x01, 0x80}}, Verdict::Malformed, {}},
    {"single byte that is data", {{0x0F, 0x40, 0x00, 0x00}}, Verdict::Malformed, {}},
    {"single byte that is sysex end", {{0x0F, 0xF7, 0x00, 0x00}}, Verdict::Malformed, {}},
};

TEST(MidiEventBytes, EventsGiveBytesOrAreDropped) {
    for (const EventCase& c : kEventCases) {
        // Names the row in any failure below.
        SCOPED_TRACE(c.name);
        const MidiEventBytes result = EventToBytes(c.event);
        EXPECT_EQ(result.verdict, c.verdict);
        // Only the first count bytes belong to the result, so the comparison stops there.
        EXPECT_EQ(
            std::vector<std::uint8_t>(result.bytes.begin(), result.bytes.begin() + result.count),
            c.bytes);
    }
}

}  // namespace
}  // namespace quill::engine
