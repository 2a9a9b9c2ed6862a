// A Standard MIDI File as one timed byte stream for one MIDI port, for `quillsim midi` to
// play through the driver. The file is read with portsmf's SMF reader; this side only turns
// what it reports into messages and times:
//   - every track is merged into one stream in time order (equal times: earlier track first,
//     then file order);
//   - channel messages are written out with their status byte (no running status), note-on
//     with velocity 0 and note-off velocities kept as they are;
//   - a system exclusive message is kept whole, F0 ... F7, even when the file splits it into
//     packets (its time is that of its last packet, when it is complete); bytes the file
//     escapes with F7 to be sent as they are are kept as they are;
//   - meta events are dropped; tempo changes (from any track) set the times. Without one
//     the tempo is 120 quarter notes a minute. SMPTE divisions give times directly.
// Format 2 (independent patterns) has no single time line and is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quill::tools {

struct TimedMidiMessage {
    std::uint64_t microseconds = 0;  // from the start of the file
    std::vector<std::uint8_t> bytes;
};

struct SmfStream {
    std::string error;  // empty when the file was read; otherwise what is wrong with it
    int format = 0;
    int tracks = 0;
    std::vector<TimedMidiMessage> messages;  // in time order

    bool ok() const { return error.empty(); }
    std::size_t byteCount() const;
};

// The largest single message a file may hold; the reader's buffer grows by small steps, so
// larger ones would take long to collect.
constexpr std::size_t kSmfMaxMessageBytes = 256u << 10;
// Files larger than this are refused before they are read.
constexpr std::size_t kSmfMaxFileBytes = 16u << 20;

SmfStream ReadSmf(std::span<const std::uint8_t> file);
SmfStream ReadSmfFile(const std::string& path);

}  // namespace quill::tools
