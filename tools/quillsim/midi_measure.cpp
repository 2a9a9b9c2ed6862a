/*
 * Turns stamped byte sequences into MIDI messages, then compares one received sequence with the
 * sent one. Bytes go through a stateful splitter in stream order; the resulting messages are
 * referred to by index from then on. Index lists go to the pairing step, and the pairs yield the
 * reorder count and the latencies, while whatever stays unpaired becomes loss or extra. Throughput
 * comes from the raw byte stamps instead. No state outlives a call, so streams are measured
 * independently.
 */
#include "tools/quillsim/midi_measure.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace quill::tools {
namespace {

// Data bytes that follow a status byte.
std::size_t DataBytesOf(std::uint8_t status) {
    // Channel statuses carry the channel in the low nibble, so 0x93 is looked up as 0x90 and gets
    // two data bytes. The 0xF0 group has no channel and needs the whole byte.
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0:
            return 1;
        case 0xF0:
            return status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
        default:
            return 2;
    }
}

// Holds at most one open message, in bytes_, with pending_ telling its kind. For 90 3C 40 3E 40 it
// emits 90 3C 40, then rebuilds the second message as 90 3E 40 from running_.
class MessageSplitter {
public:
    void Add(const StampedByte& b) {
        // Comes before any look at pending_, so the open message and running status stay
        // untouched: 90 F8 3C 40 yields F8 first, then 90 3C 40.
        if (b.value >= 0xF8) {
            messages_.push_back({{b.value}, b.time, true});
            return;
        }
        if (pending_ == Pending::SystemExclusive) {
            if (b.value < 0x80 || b.value == 0xF7) {
                Append(b);
                if (b.value == 0xF7) Emit(true);
                return;
            }
            // Emit resets pending_, and control falls through so that the interrupting byte is
            // still handled as a status of its own.
            Emit(false);  // another status cuts it short
        }
        if (b.value >= 0x80) {
            Status(b);
            return;
        }
        // Begin leaves pending_ at Channel, so the next test fails and its else branch appends b.
        // The restored status borrows b's time, which that append then sets again.
        if (pending_ == Pending::None && running_ != 0) Begin(Pending::Channel, {running_, b.time});
        if (pending_ == Pending::None) Begin(Pending::Stray, b);
        else Append(b);
        // System common messages are opened as Channel too, so F2 completes here at three bytes.
        // Stray data has no length to reach and grows until a status byte or the end of input.
        if (pending_ == Pending::Channel && bytes_.size() == 1 + DataBytesOf(bytes_[0])) Emit(true);
    }

    // Call once, after the last Add: it closes whatever is still open as incomplete and moves the
    // list out.
    std::vector<MidiMessage> Finish() {
        if (pending_ != Pending::None) Emit(false);
        return std::move(messages_);
    }

private:
    enum class Pending { None, Channel, SystemExclusive, Stray };

    void Status(const StampedByte& b) {
        if (pending_ != Pending::None) Emit(false);
        running_ = b.value < 0xF0 ? b.value : 0;  // system messages end running status
        // A lone F7 and the undefined F4 and F5 are no message a receiver can get.
        if (b.value == 0xF7 || b.value == 0xF4 || b.value == 0xF5) {
            Begin(Pending::Stray, b);
            Emit(false);
            return;
        }
        Begin(b.value == 0xF0 ? Pending::SystemExclusive : Pending::Channel, b);
        // A status without data, such as F6, must be emitted now, because the length check in Add
        // runs only after a data byte.
        if (pending_ == Pending::Channel && DataBytesOf(b.value) == 0) Emit(true);
    }

    void Begin(Pending kind, const StampedByte& first) {
        pending_ = kind;
        bytes_.clear();
        Append(first);
    }
    void Append(const StampedByte& b) {
        bytes_.push_back(b.value);
        lastTime_ = b.time;
    }
    void Emit(bool complete) {
        messages_.push_back({std::move(bytes_), lastTime_, complete});
        // A moved-from vector has no guaranteed content, so it is emptied explicitly. running_ is
        // left alone, which lets the next data byte start a message.
        bytes_.clear();
        pending_ = Pending::None;
    }

    Pending pending_ = Pending::None;
    std::uint8_t running_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t lastTime_ = 0;
    std::vector<MidiMessage> messages_;
};

struct Pair {
    std::size_t sent;
    std::size_t received;
};

// Orders messages by their bytes. Written out because the -O3 build of std::less on byte
// vectors trips a false out-of-bounds warning in the standard library's memcmp path.
struct BytesLess {
    bool operator()(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
        const std::size_t common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return a.size() < b.size();
    }
};

// Pairs equal messages, in received order (see the header). `sent` and `received` index
// into the full message lists and hold only the messages to pair.
std::vector<Pair> PairMessages(const std::vector<MidiMessage>& sentMessages, const std::vector<std::size_t>& sent,
                               const std::vector<MidiMessage>& receivedMessages,
                               const std::vector<std::size_t>& received) {
    // Sets keep the sent indices of identical messages ascending, so begin() is the earliest one
    // left.
    std::map<std::vector<std::uint8_t>, std::set<std::size_t>, BytesLess> unpaired;
    for (std::size_t s : sent) unpaired[sentMessages[s].bytes].insert(s);
    std::vector<Pair> pairs;
    std::optional<std::size_t> last;
    for (std::size_t r : received) {
        const auto found = unpaired.find(receivedMessages[r].bytes);
        if (found == unpaired.end() || found->second.empty()) continue;
        std::set<std::size_t>& candidates = found->second;
        // With A B A sent and B A A received, B takes index 1, the next A takes 2, and the last A
        // finds nothing later and wraps to 0.
        auto next = last ? candidates.upper_bound(*last) : candidates.begin();
        if (next == candidates.end()) next = candidates.begin();
        pairs.push_back({*next, r});
        // last only moves forward, so one late message does not pull later pairings back. It must
        // be read before the erase, which invalidates next.
        if (!last || *next > *last) last = *next;
        candidates.erase(next);
    }
    return pairs;
}

// Pairs out of sent order: all of them but the longest run whose sent indices rise.
std::size_t Reordered(const std::vector<Pair>& pairs) {
    std::vector<std::size_t> tails;  // smallest last sent index of a rising run of each length
    for (const Pair& p : pairs) {
        // Sent indices 1, 2, 0 take tails through [1], [1, 2] and [0, 2]. Its size, 2, is the
        // longest rising run even though its contents need not be one, so one pair counts as
        // reordered.
        const auto at = std::lower_bound(tails.begin(), tails.end(), p.sent);
        if (at == tails.end()) tails.push_back(p.sent);
        else *at = p.sent;
    }
    return pairs.size() - tails.size();
}

LatencySummary Summarize(std::vector<double> microseconds) {
    LatencySummary summary;
    summary.count = microseconds.size();
    if (microseconds.empty()) return summary;
    std::sort(microseconds.begin(), microseconds.end());
    const std::size_t middle = microseconds.size() / 2;
    summary.minMicroseconds = microseconds.front();
    summary.maxMicroseconds = microseconds.back();
    // An even count averages the two middle values: 10, 20, 30, 50 gives 25. This relies on the
    // sort above.
    summary.medianMicroseconds = microseconds.size() % 2 == 1
                                     ? microseconds[middle]
                                     : (microseconds[middle - 1] + microseconds[middle]) / 2;
    return summary;
}

std::string Shown(const MidiMessage& m) {
    constexpr std::size_t kShownBytes = 16;
    const std::size_t shown = std::min(m.bytes.size(), kShownBytes);
    std::string text = HexBytes(std::span<const std::uint8_t>(m.bytes.data(), shown));
    if (shown < m.bytes.size()) text += " ... (" + std::to_string(m.bytes.size()) + " bytes)";
    return text;
}

}  // namespace

std::vector<MidiMessage> SplitMessages(std::span<const StampedByte> bytes) {
    MessageSplitter splitter;
    for (const StampedByte& b : bytes) splitter.Add(b);
    return splitter.Finish();
}

StreamMeasurement MeasureStream(std::span<const StampedByte> sentBytes, std::span<const StampedByte> receivedBytes) {
    const std::vector<MidiMessage> sent = SplitMessages(sentBytes);
    const std::vector<MidiMessage> received = SplitMessages(receivedBytes);
    StreamMeasurement m;
    m.sentBytes = sentBytes.size();
    m.receivedBytes = receivedBytes.size();
    m.receivedMessages = received.size();

    // Indices to pair, real-time and the rest apart; incomplete sent messages are not owed.
    std::vector<std::size_t> sentLists[2], receivedLists[2];
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!sent[i].complete) {
            ++m.sentIncomplete;
            continue;
        }
        ++m.sentMessages;
        sentLists[sent[i].realTime() ? 1 : 0].push_back(i);
    }
    // Incomplete received messages are left out of pairing, so they stay unpaired and are counted
    // as extra below.
    for (std::size_t i = 0; i < received.size(); ++i)
        if (received[i].complete) receivedLists[received[i].realTime() ? 1 : 0].push_back(i);

    std::vector<bool> sentPaired(sent.size(), false), receivedPaired(received.size(), false);
    std::vector<double> latencies;
    std::string reorderedExample;
    for (int kind = 0; kind < 2; ++kind) {
        const std::vector<Pair> pairs = PairMessages(sent, sentLists[kind], received, receivedLists[kind]);
        m.reordered += Reordered(pairs);
        std::optional<std::size_t> highest;
        for (const Pair& p : pairs) {
            sentPaired[p.sent] = receivedPaired[p.received] = true;
            // The unsigned difference is reinterpreted as signed, so an arrival stamped 10 units
            // before acceptance becomes -1.0 microseconds rather than a huge number.
            const auto delta = static_cast<std::int64_t>(received[p.received].lastByteTime - sent[p.sent].lastByteTime);
            latencies.push_back(static_cast<double>(delta) / 10.0);
            if (highest && p.sent < *highest && reorderedExample.empty())
                reorderedExample = "sent message " + std::to_string(p.sent + 1) + " (" + Shown(sent[p.sent]) +
                                   ") arrived after a later one";
            if (!highest || p.sent > *highest) highest = p.sent;
        }
    }
    m.latency = Summarize(std::move(latencies));

    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!sent[i].complete || sentPaired[i]) continue;
        // The post-increment lets only the first loss write the text. Losses take precedence over
        // extras, and both over the reordering example.
        if (m.lost++ == 0)
            m.firstProblem = "sent message " + std::to_string(i + 1) + " (" + Shown(sent[i]) + ") never arrived";
    }
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (receivedPaired[i]) continue;
        if (m.extra++ == 0 && m.firstProblem.empty())
            m.firstProblem = "received message " + std::to_string(i + 1) + " (" + Shown(received[i]) + ")" +
                             (received[i].complete ? " was never sent" : " is incomplete");
    }
    if (m.firstProblem.empty()) m.firstProblem = reorderedExample;

    if (!sentBytes.empty() && !receivedBytes.empty()) {
        std::uint64_t first = sentBytes.front().time;
        // Scans for the extremes, so the span does not depend on the stamps being in order.
        for (const StampedByte& b : sentBytes) first = std::min(first, b.time);
        std::uint64_t lastArrival = receivedBytes.front().time;
        for (const StampedByte& b : receivedBytes) lastArrival = std::max(lastArrival, b.time);
        // Guards the unsigned subtraction against wrapping and the rate against division by zero;
        // otherwise both results stay 0.
        if (lastArrival > first) {
            m.seconds = static_cast<double>(lastArrival - first) / 1e7;
            m.bytesPerSecond = static_cast<double>(m.receivedBytes) / m.seconds;
        }
    }
    return m;
}

std::vector<StreamMeasurement> MeasureStreams(std::span<const StampedByte> sent,
                                              std::span<const std::vector<StampedByte>> received) {
    std::vector<StreamMeasurement> measurements;
    measurements.reserve(received.size());
    for (const std::vector<StampedByte>& stream : received) measurements.push_back(MeasureStream(sent, stream));
    return measurements;
}

double UsbMidiBulkCeiling(std::uint32_t maxPacketBytes, double bytesPerEvent) {
    constexpr double kMicroframesPerSecond = 8000;
    // The integer division drops a partial event: 512-byte packets hold 128 events, and at 3 bytes
    // each that makes 3,072,000 bytes per second.
    return static_cast<double>(maxPacketBytes / 4) * bytesPerEvent * kMicroframesPerSecond;
}

double MeanBytesPerUsbMidiEvent(std::span<const MidiMessage> messages) {
    std::size_t bytes = 0;
    std::size_t events = 0;
    for (const MidiMessage& m : messages) {
        if (!m.complete) continue;
        bytes += m.bytes.size();
        // Adding 2 rounds the division up: 7 bytes take 3 events, 6 take 2. Reading bytes[0]
        // requires complete messages to be non-empty, as SplitMessages makes them.
        events += m.bytes[0] == 0xF0 ? (m.bytes.size() + 2) / 3 : 1;
    }
    return events == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(events);
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Room for a space, two digits and the terminator.
    char byte[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += byte;
    }
    return text;
}

}  // namespace quill::tools
