#include "tools/quillsim/smf_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

// portsmf's reader header has no include guard and expects size_t to be declared.
#include <cstddef>
#include <mfmidi.h>

namespace quill::tools {
namespace {

// Ticks beyond this (about 12 days at 10,000 ticks a second) are refused: times stay exact
// in 64-bit arithmetic below it.
constexpr std::int64_t kMaxTick = std::int64_t{1} << 32;
constexpr std::uint32_t kDefaultTempo = 500'000;  // microseconds per quarter note

struct TickedMessage {
    std::int64_t tick = 0;
    int track = 0;
    std::vector<std::uint8_t> bytes;
};

struct TempoChange {
    std::int64_t tick = 0;
    std::uint32_t microsecondsPerQuarter = kDefaultTempo;
};

// Stops the reader from inside one of its callbacks; caught in Read().
struct StopReading {};

// Collects what portsmf's reader finds, with ticks; times are set once every track is in.
class SmfCollector final : private Midifile_reader {
public:
    SmfCollector() { Mf_nomerge = 1; }  // system exclusive packets are joined into one message
    virtual ~SmfCollector() { finalize(); }
    SmfCollector(const SmfCollector&) = delete;
    SmfCollector& operator=(const SmfCollector&) = delete;

    // The reader keeps one message buffer between files and hands it, unchecked, to the
    // callbacks of meta events even when the event is too short or the buffer was never
    // allocated (a file starting with an empty tempo event crashes it). Reading a small
    // well-formed file first makes the buffer exist: a short event then reads leftover bytes,
    // harmless for the events dropped here; a short tempo event is refused in Mf_tempo.
    bool Prime() {
        static constexpr std::uint8_t kPrimer[] = {
            'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,                        //
            'M', 'T', 'r', 'k', 0, 0, 0, 16,                                          //
            0, 0xFF, 0x01, 8, 'p', 'r', 'i', 'm', 'e', 'r', '.', '.', 0, 0xFF, 0x2F, 0,  //
        };
        priming_ = true;
        const bool primed = Read(kPrimer) && error_.empty();
        priming_ = false;
        track_ = -1;
        error_.clear();
        return primed;
    }

    bool Read(std::span<const std::uint8_t> file) {
        file_ = file;
        position_ = 0;
        try {
            midifile();
        } catch (const StopReading&) {
            return false;
        } catch (const std::exception& e) {
            Fail(e.what());
            return false;
        }
        if (midifile_error != 0 && error_.empty()) Fail("the file is malformed");
        return error_.empty();
    }

    const std::string& error() const { return error_; }
    int format() const { return format_; }
    int tracks() const { return track_ + 1; }
    int division() const { return division_; }
    std::vector<TickedMessage>& messages() { return messages_; }
    std::vector<TempoChange>& tempos() { return tempos_; }

protected:
    void* Mf_malloc(size_t size) override {
        if (size > kSmfMaxMessageBytes) Stop("a message longer than " + std::to_string(kSmfMaxMessageBytes) + " bytes");
        void* memory = std::malloc(size);
        if (memory == nullptr) Stop("out of memory");
        return memory;
    }
    void Mf_free(void* memory, size_t) override { std::free(memory); }

    int Mf_getc() override {
        if (position_ >= file_.size()) return EOF;
        const std::uint8_t byte = file_[position_++];
        std::copy(recent_.begin() + 1, recent_.end(), recent_.begin());
        recent_.back() = byte;
        return byte;
    }

    void Mf_error(char* message) override { Fail(message); }

    void Mf_header(int format, int, int division) override {
        if (priming_) return;
        format_ = format;
        division_ = division;
        if (format == 2) Stop("format 2 (independent patterns) has no single time line");
        if (format > 2) Stop("unknown format " + std::to_string(format));
        if (division == 0) Stop("a division of 0 ticks");
        if ((division & 0x8000) != 0) {
            const int framesPerSecond = 256 - (division >> 8);
            if (framesPerSecond != 24 && framesPerSecond != 25 && framesPerSecond != 29 && framesPerSecond != 30)
                Stop("an SMPTE division of " + std::to_string(framesPerSecond) + " frames a second");
            if ((division & 0xFF) == 0) Stop("an SMPTE division of 0 ticks a frame");
        }
    }
    void Mf_starttrack() override { ++track_; }
    void Mf_endtrack() override {}
    void Mf_eot() override {}

    void Mf_on(int channel, int key, int velocity) override { Channel(0x90, channel, key, velocity); }
    void Mf_off(int channel, int key, int velocity) override { Channel(0x80, channel, key, velocity); }
    void Mf_pressure(int channel, int key, int value) override { Channel(0xA0, channel, key, value); }
    void Mf_controller(int channel, int control, int value) override { Channel(0xB0, channel, control, value); }
    void Mf_pitchbend(int channel, int low, int high) override { Channel(0xE0, channel, low, high); }
    void Mf_program(int channel, int program) override { Channel(0xC0, channel, program, -1); }
    void Mf_chanpressure(int channel, int value) override { Channel(0xD0, channel, value, -1); }

    void Mf_sysex(int length, unsigned char* bytes) override {
        if (priming_) return;
        const std::span<const std::uint8_t> message(bytes, static_cast<std::size_t>(length));
        const bool whole = message.size() >= 2 && message.front() == 0xF0 && message.back() == 0xF7 &&
                           std::all_of(message.begin() + 1, message.end() - 1, [](std::uint8_t b) { return b < 0x80; });
        if (!whole) Stop("a system exclusive message that is not F0, data bytes, F7");
        Add(message);
    }
    // Bytes the file escapes with F7 are sent as they are.
    void Mf_arbitrary(int length, unsigned char* bytes) override {
        if (priming_ || length <= 0) return;
        Add(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length)));
    }

    void Mf_tempo(int microsecondsPerQuarter) override {
        if (priming_) return;
        // The reader takes the tempo from the event's first three bytes whatever its length;
        // only a three-byte event (FF 51 03 tt tt tt, the last bytes read) is a tempo.
        const std::array<std::uint8_t, 6> expected = {0xFF,
                                                      0x51,
                                                      0x03,
                                                      static_cast<std::uint8_t>(microsecondsPerQuarter >> 16),
                                                      static_cast<std::uint8_t>(microsecondsPerQuarter >> 8),
                                                      static_cast<std::uint8_t>(microsecondsPerQuarter)};
        if (recent_ != expected) Stop("a tempo event that is not three bytes long");
        tempos_.push_back({CheckedTick(), static_cast<std::uint32_t>(microsecondsPerQuarter)});
    }

    // Meta events other than tempo are dropped.
    void Mf_chanprefix(int) override {}
    void Mf_portprefix(int) override {}
    void Mf_metamisc(int, int, unsigned char*) override {}
    void Mf_seqnum(int) override {}
    void Mf_smpte(int, int, int, int, int) override {}
    void Mf_timesig(int, int, int, int) override {}
    void Mf_keysig(int, int) override {}
    void Mf_sqspecific(int, unsigned char*) override {}
    void Mf_text(int, int, unsigned char*) override {}

private:
    void Fail(const std::string& what) {
        if (error_.empty()) error_ = "malformed MIDI file at byte " + std::to_string(position_) + ": " + what;
    }
    [[noreturn]] void Stop(const std::string& what) {
        Fail(what);
        throw StopReading{};
    }

    std::int64_t CheckedTick() {
        if (Mf_currtime < 0 || Mf_currtime > kMaxTick) Stop("an event time beyond 2^32 ticks");
        return Mf_currtime;
    }

    void Channel(int kind, int channel, int first, int second) {
        if (priming_) return;
        if (first < 0 || first > 0x7F || second > 0x7F) Stop("a status byte where a data byte belongs");
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(kind | channel), static_cast<std::uint8_t>(first)};
        if (second >= 0) bytes.push_back(static_cast<std::uint8_t>(second));
        messages_.push_back({CheckedTick(), track_, std::move(bytes)});
    }

    void Add(std::span<const std::uint8_t> bytes) {
        messages_.push_back({CheckedTick(), track_, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }

    std::span<const std::uint8_t> file_;
    std::size_t position_ = 0;
    std::array<std::uint8_t, 6> recent_{};  // the last bytes read, oldest first
    bool priming_ = false;
    int format_ = 0;
    int division_ = 0;
    int track_ = -1;
    std::vector<TickedMessage> messages_;
    std::vector<TempoChange> tempos_;
    std::string error_;
};

// Ticks to microseconds through the tempo changes (ticks per quarter note) or the frame
// rate (SMPTE division). `messages` and `tempos` are in tick order.
class TickClock {
public:
    TickClock(int division, std::vector<TempoChange> tempos) : division_(division), tempos_(std::move(tempos)) {}

    std::uint64_t Microseconds(std::int64_t tick) {
        if ((division_ & 0x8000) != 0) return SmpteMicroseconds(static_cast<std::uint64_t>(tick));
        // Quarter-note microseconds accumulated up to `tick`, divided once so no rounding adds up.
        while (next_ < tempos_.size() && tempos_[next_].tick <= tick) {
            sum_ += static_cast<std::uint64_t>(tempos_[next_].tick - sumTick_) * tempo_;
            sumTick_ = tempos_[next_].tick;
            tempo_ = tempos_[next_].microsecondsPerQuarter;
            ++next_;
        }
        const std::uint64_t total = sum_ + static_cast<std::uint64_t>(tick - sumTick_) * tempo_;
        const auto ticksPerQuarter = static_cast<std::uint64_t>(division_);
        return (total + ticksPerQuarter / 2) / ticksPerQuarter;
    }

private:
    std::uint64_t SmpteMicroseconds(std::uint64_t tick) const {
        const int framesPerSecond = 256 - (division_ >> 8);
        const std::uint64_t ticksPerFrame = static_cast<std::uint64_t>(division_ & 0xFF);
        // 29 stands for 30 drop-frame: 30000/1001 frames a second.
        const std::uint64_t numerator = framesPerSecond == 29 ? 30000 : static_cast<std::uint64_t>(framesPerSecond);
        const std::uint64_t denominator = framesPerSecond == 29 ? 1001 : 1;
        const std::uint64_t ticksPerSecondTimesDenominator = numerator * ticksPerFrame;
        return (tick * 1'000'000 * denominator + ticksPerSecondTimesDenominator / 2) / ticksPerSecondTimesDenominator;
    }

    int division_;
    std::vector<TempoChange> tempos_;
    std::size_t next_ = 0;
    std::uint64_t sum_ = 0;
    std::int64_t sumTick_ = 0;
    std::uint64_t tempo_ = kDefaultTempo;
};

}  // namespace

std::size_t SmfStream::byteCount() const {
    std::size_t count = 0;
    for (const TimedMidiMessage& m : messages) count += m.bytes.size();
    return count;
}

SmfStream ReadSmf(std::span<const std::uint8_t> file) {
    SmfStream stream;
    if (file.size() > kSmfMaxFileBytes) {
        stream.error = "a MIDI file larger than " + std::to_string(kSmfMaxFileBytes) + " bytes";
        return stream;
    }
    SmfCollector collector;
    if (!collector.Prime()) {
        stream.error = "the MIDI file reader does not work: " + collector.error();
        return stream;
    }
    if (!collector.Read(file)) {
        stream.error = collector.error();
        return stream;
    }
    stream.format = collector.format();
    stream.tracks = collector.tracks();

    std::vector<TickedMessage>& messages = collector.messages();
    std::stable_sort(messages.begin(), messages.end(), [](const TickedMessage& a, const TickedMessage& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    });
    std::vector<TempoChange>& tempos = collector.tempos();
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
    TickClock clock(collector.division(), std::move(tempos));
    stream.messages.reserve(messages.size());
    for (TickedMessage& m : messages) stream.messages.push_back({clock.Microseconds(m.tick), std::move(m.bytes)});
    return stream;
}

SmfStream ReadSmfFile(const std::string& path) {
    SmfStream stream;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        stream.error = "cannot open " + path + ": " + std::strerror(errno);
        return stream;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && bytes.size() <= kSmfMaxFileBytes)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        stream.error = "cannot read " + path;
        return stream;
    }
    stream = ReadSmf(bytes);
    if (!stream.ok()) stream.error = path + ": " + stream.error;
    return stream;
}

}  // namespace quill::tools
