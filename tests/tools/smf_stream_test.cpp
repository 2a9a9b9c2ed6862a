// Standard MIDI Files, given as bytes, read into one timed stream.
#include "tools/quillsim/smf_stream.h"

#include <gtest/gtest.h>

#include <allegro.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace quill::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes* out, std::size_t value) {
    // The most significant byte goes first, as the file format requires: 0x8000 becomes 00 00 80
    // 00. The shift is a signed int so that the loop can end when it drops below 0.
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(value >> shift));
}

// A file of the given track chunks (event bytes, end-of-track included by the caller).
Bytes Smf(int format, int division, const std::vector<Bytes>& tracks) {
    // The 14-byte header: the tag, a length of 6, then format, track count and division in two
    // bytes each. The high bytes of the format and track count are fixed at 0, so both must stay
    // below 256. The low byte of the track count is at index 11, which a case below overwrites.
    Bytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, static_cast<std::uint8_t>(format), 0,
                  static_cast<std::uint8_t>(tracks.size()), static_cast<std::uint8_t>(division >> 8),
                  static_cast<std::uint8_t>(division)};
    for (const Bytes& track : tracks) {
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        // The length counts the event bytes only, not the tag or the length field itself.
        Put32(&file, track.size());
        file.insert(file.end(), track.begin(), track.end());
    }
    return file;
}

struct Timed {
    std::uint64_t microseconds;
    Bytes bytes;
    // Lets EXPECT_EQ compare whole vectors of these.
    bool operator==(const Timed&) const = default;
};

std::vector<Timed> Messages(const SmfStream& stream) {
    std::vector<Timed> messages;
    for (const TimedMidiMessage& m : stream.messages) messages.push_back({m.microseconds, m.bytes});
    return messages;
}

// GoogleTest finds this function by its name and argument type, so a failed comparison prints
// times and hexadecimal bytes.
void PrintTo(const Timed& t, std::ostream* os) {
    *os << t.microseconds << "us:";
    // The conversion to int is needed because a uint8_t would be printed as a character. Switching
    // back to decimal keeps the next time printed from coming out in hexadecimal.
    for (std::uint8_t b : t.bytes) *os << ' ' << std::hex << int{b} << std::dec;
}

TEST(SmfStream, FormatZeroKeepsMessagesDropsMetaAndFollowsTempo) {
    const Bytes file = Smf(0, 96,
                           {{
                               0x00, 0xFF, 0x03, 0x04, 'n', 'a', 'm', 'e',  // track name: dropped
                               0x00, 0x90, 0x3C, 0x64,                      //
                               0x60, 0x3C, 0x00,                            // running status, a quarter later
                               0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,    // a quarter now lasts 1 s
                               0x60, 0xC5, 0x07,                            //
                               0x30, 0xE1, 0x00, 0x40,                      //
                               0x00, 0x80, 0x3C, 0x22,                      // note-off velocity kept
                               0x00, 0xF0, 0x03, 0x7E, 0x01, 0xF7,          //
                               0x00, 0xFF, 0x2F, 0x00,                      //
                           }});
    const SmfStream stream = ReadSmf(file);
    ASSERT_TRUE(stream.ok()) << stream.error;
    EXPECT_EQ(stream.format, 0);
    EXPECT_EQ(stream.tracks, 1);
    // At 96 ticks a quarter and the default 500,000 us, the first 0x60 ticks last 500,000 us. The
    // tempo event then sets 0x0F4240 = 1,000,000 us, so the next 96 ticks end at 1,500,000 and the
    // 48 after them at 2,000,000. The second note has its status written out, and the system
    // exclusive has lost the length byte that only the file needs.
    const std::vector<Timed> expected = {
        {0, {0x90, 0x3C, 0x64}},          {500'000, {0x90, 0x3C, 0x00}},      {1'500'000, {0xC5, 0x07}},
        {2'000'000, {0xE1, 0x00, 0x40}}, {2'000'000, {0x80, 0x3C, 0x22}},    {2'000'000, {0xF0, 0x7E, 0x01, 0xF7}},
    };
    EXPECT_EQ(Messages(stream), expected);
    // 3 + 3 + 2 + 3 + 3 + 4 bytes, with the expanded running status counted.
    EXPECT_EQ(stream.byteCount(), 18u);
}

TEST(SmfStream, FormatOneMergesTracksOnTheFirstTracksTempoMap) {
    // The tempo track carries no messages of its own, yet it sets the times in the other two. The
    // first 48 ticks last half of 250,000 us, so tick 48 is at 125,000; the next 48 last half of
    // 1,000,000, so tick 96 is at 625,000.
    const Bytes tempoTrack = {0x00, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90,  // 250 ms a quarter
                              0x30, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,  // from tick 48: 1 s
                              0x00, 0xFF, 0x2F, 0x00};
    // Notes at ticks 0, 48 and 96. The other track has its single note at tick 48, to make the two
    // tracks meet.
    const Bytes first = {0x00, 0x91, 0x40, 0x01, 0x30, 0x91, 0x41, 0x01, 0x30, 0x91, 0x42, 0x01, 0x00, 0xFF, 0x2F, 0x00};
    const Bytes second = {0x30, 0x92, 0x50, 0x02, 0x00, 0xFF, 0x2F, 0x00};
    const SmfStream stream = ReadSmf(Smf(1, 96, {tempoTrack, first, second}));
    ASSERT_TRUE(stream.ok()) << stream.error;
    EXPECT_EQ(stream.format, 1);
    EXPECT_EQ(stream.tracks, 3);
    const std::vector<Timed> expected = {
        {0, {0x91, 0x40, 0x01}},
        {125'000, {0x91, 0x41, 0x01}},
        {125'000, {0x92, 0x50, 0x02}},  // same tick: the earlier track first
        {625'000, {0x91, 0x42, 0x01}},
    };
    EXPECT_EQ(Messages(stream), expected);
}

// A file portsmf writes itself, with a tempo change, reads back with the note-ons at the
// times portsmf's own tempo map gives.
TEST(SmfStream, FileWrittenByPortsmfReadsBackOnItsTempoMap) {
    Alg_seq seq;
    // Makes the sequence count in beats, so that the note positions and the 0.25 duration below
    // are beats and not seconds.
    seq.convert_to_beats();
    seq.insert_tempo(120, 0);
    seq.insert_tempo(45, 2);
    const double beats[] = {0, 1, 2, 3.5};
    // The pitches rise from 60 to 63, so a note read back shows by its pitch which beat it belongs
    // to.
    for (int i = 0; i < 4; ++i) seq.add_event(seq.create_note(beats[i], 3, 60 + i, 60.0f + static_cast<float>(i), 100, 0.25), 0);
    std::ostringstream written;
    seq.smf_write(written);
    // Kept in a named string because the span below only points into it.
    const std::string text = written.str();

    const SmfStream stream = ReadSmf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(stream.ok()) << stream.error;
    std::vector<Timed> noteOns;
    for (const TimedMidiMessage& m : stream.messages)
        if (m.bytes.size() == 3 && m.bytes[0] == 0x93 && m.bytes[2] != 0) noteOns.push_back({m.microseconds, m.bytes});
    ASSERT_EQ(noteOns.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const double expected = seq.get_time_map()->beat_to_time(beats[i]) * 1e6;
        // The stream holds whole microseconds while the tempo map computes in floating point,
        // hence the tolerance of 1 us.
        EXPECT_NEAR(static_cast<double>(noteOns[i].microseconds), expected, 1.0) << "beat " << beats[i];
        EXPECT_EQ(noteOns[i].bytes[1], 60 + i);
    }
    EXPECT_EQ(noteOns[3].microseconds, 3'000'000u);  // 2 beats at 120, 1.5 at 45 a minute
}

TEST(SmfStream, DivisionsGiveTimes) {
    struct Case {
        int division;
        std::uint8_t delta[2];  // two-byte variable-length tick
        std::uint64_t microseconds;
    };
    // Each byte of a delta carries seven bits, so 0x83 0x74 is 3 * 128 + 116 = 500 ticks. A
    // division with its top bit set holds a negative frame rate in the high byte and the ticks per
    // frame in the low one: 0xE7 is -25 and 0x28 is 40. -29 stands for 30000/1001 frames a second,
    // about 2397.6 ticks, so 2398 ticks take slightly more than a second.
    const Case cases[] = {
        {96, {0x81, 0x40}, 1'000'000},     // 192 ticks, default tempo 120 a minute
        {0xE728, {0x83, 0x74}, 500'000},   // 25 fps x 40: 1000 ticks a second, 500 ticks
        {0xE250, {0x81, 0x70}, 100'000},   // 30 fps x 80: 240 ticks
        {0xE350, {0x92, 0x5E}, 1'000'166},  // 29.97 fps x 80, 2398 ticks
    };
    for (const Case& c : cases) {
        const Bytes track = {c.delta[0], c.delta[1], 0xB0, 0x07, 0x64, 0x00, 0xFF, 0x2F, 0x00};
        const SmfStream stream = ReadSmf(Smf(0, c.division, {track}));
        ASSERT_TRUE(stream.ok()) << stream.error;
        ASSERT_EQ(stream.messages.size(), 1u);
        EXPECT_EQ(stream.messages[0].microseconds, c.microseconds) << "division " << c.division;
    }
}

TEST(SmfStream, SplitSystemExclusiveIsJoinedAndEscapedBytesKept) {
    const Bytes track = {0x00, 0xF0, 0x03, 0x01, 0x02, 0x03,  // no F7: more follows
                         0x60, 0xF7, 0x02, 0x04, 0xF7,        // the rest, a quarter later
                         0x00, 0xF7, 0x01, 0xFA,              // an escaped start byte
                         0x00, 0xFF, 0x2F, 0x00};
    const SmfStream stream = ReadSmf(Smf(0, 96, {track}));
    ASSERT_TRUE(stream.ok()) << stream.error;
    // The joined message gets the time of its last part, 96 ticks or 500,000 us in, not of its F0.
    // The escaped FA comes through alone, without the F7 that introduced it in the file.
    const std::vector<Timed> expected = {{500'000, {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}}, {500'000, {0xFA}}};
    EXPECT_EQ(Messages(stream), expected);
}

TEST(SmfStream, LongSystemExclusiveArrivesWhole) {
    // The length is 2 * 128 * 128 = 32768, made up of 32767 data bytes and the closing F7. With F0
    // in front the message has 32769 bytes.
    Bytes track = {0x00, 0xF0, 0x82, 0x80, 0x00};  // 32768 bytes after F0
    // The remainder keeps the data bytes below 0x80; a higher one would be a status inside the
    // system exclusive.
    for (int i = 0; i < 32767; ++i) track.push_back(static_cast<std::uint8_t>(i % 128));
    track.insert(track.end(), {0xF7, 0x00, 0xFF, 0x2F, 0x00});
    const SmfStream stream = ReadSmf(Smf(0, 96, {track}));
    ASSERT_TRUE(stream.ok()) << stream.error;
    ASSERT_EQ(stream.messages.size(), 1u);
    EXPECT_EQ(stream.messages[0].bytes.size(), 32769u);
    EXPECT_EQ(stream.messages[0].bytes.back(), 0xF7);
}

TEST(SmfStream, MalformedFilesAreRefusedWithAReason) {
    const Bytes end = {0x00, 0xFF, 0x2F, 0x00};
    const Bytes good = Smf(0, 96, {{0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00}});
    // The length bytes give 16 * 128 * 128 = 262,144, which matches the bytes added next, the last
    // of them turned into F7. The event is well formed apart from its size, so the size is what
    // gets it refused.
    Bytes tooLong = {0x00, 0xF0, 0x90, 0x80, 0x00};  // 256 KiB after F0
    tooLong.resize(tooLong.size() + (256 << 10), 0x01);
    tooLong.back() = 0xF7;
    struct Case {
        const char* name;
        Bytes file;
        const char* reason;  // part of the error text
    };
    const Case cases[] = {
        {"empty", {}, "EOF"},
        {"not a MIDI file", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "MThd"},
        {"header cut short", Bytes(good.begin(), good.begin() + 10), "EOF"},
        {"track cut short", Bytes(good.begin(), good.end() - 3), "EOF"},
        {"a track missing", [&] {
             Bytes file = Smf(1, 96, {end});
             // Only one track chunk follows the header, so the reader looks for a second "MTrk"
             // where the file ends.
             file[11] = 2;  // the header promises two
             return file;
         }(),
         "MTrk"},
        {"format 2", Smf(2, 96, {end}), "format 2"},
        {"division 0", Smf(0, 0, {end}), "division of 0"},
        {"SMPTE 27 fps", Smf(0, 0xE528, {end}), "27 frames"},
        {"status where data belongs", Smf(0, 96, {{0x00, 0x90, 0x3C, 0x90, 0x00, 0xFF, 0x2F, 0x00}}), "data byte"},
        {"running status without status", Smf(0, 96, {{0x00, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00}}), "running status"},
        {"empty tempo event first", Smf(0, 96, {{0x00, 0xFF, 0x51, 0x00, 0x00, 0xFF, 0x2F, 0x00}}), "tempo"},
        {"short tempo event", Smf(0, 96, {{0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1, 0x00, 0xFF, 0x2F, 0x00}}), "tempo"},
        {"sysex with a status inside", Smf(0, 96, {{0x00, 0xF0, 0x03, 0x01, 0x90, 0xF7, 0x00, 0xFF, 0x2F, 0x00}}),
         "system exclusive"},
        {"sysex continuation missing", Smf(0, 96, {{0x00, 0xF0, 0x01, 0x01, 0x00, 0x90, 0x3C, 0x64}}), "sysex"},
        {"system common byte in a file", Smf(0, 96, {{0x00, 0xF2, 0x00, 0x00, 0x00, 0xFF, 0x2F, 0x00}}), "0xf2"},
        {"message too long", Smf(0, 96, {tooLong}), "longer than"},
    };
    for (const Case& c : cases) {
        const SmfStream stream = ReadSmf(c.file);
        EXPECT_FALSE(stream.ok()) << c.name;
        // Only a part of the error text is compared, so its wording may change as long as the
        // named reason stays in it.
        EXPECT_NE(stream.error.find(c.reason), std::string::npos) << c.name << ": " << stream.error;
        // A refused file yields no messages at all, even when some could be read before the error,
        // as in the file whose track is cut short after a whole note.
        EXPECT_TRUE(stream.messages.empty()) << c.name;
    }
    // A good file still reads after all that.
    EXPECT_TRUE(ReadSmf(good).ok());
}

TEST(SmfStream, UnreadableFileSaysWhich) {
    // A file that cannot be opened is reported in the returned stream, like malformed content, so
    // a caller handles both through ok() and error.
    const SmfStream stream = ReadSmfFile("/nonexistent/quill/song.mid");
    EXPECT_FALSE(stream.ok());
    EXPECT_NE(stream.error.find("cannot open /nonexistent/quill/song.mid"), std::string::npos) << stream.error;
}

}  // namespace
}  // namespace quill::tools
