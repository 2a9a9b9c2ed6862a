// The MIDI filter: three fixed descriptors, one for each set of pipes a device can have
// (output and input, output only, input only). Each direction has a streaming pin that
// applications open and a bridge pin standing for the physical MIDI jack.
#pragma once

#include <cstdint>

#include "platform/audio/descriptors.h"
#include "platform/audio/ks.h"

namespace quill::driver::ports {

// The technology of a music range served by a hardware port.
inline constexpr audio::Guid kMusicTechnologyPort = {
    0x86C92E60, 0x62E8, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// A data range of the music format (the kernel-streaming music range layout).
struct alignas(8) MusicDataRange {
    audio::KsDataRange dataRange;
    audio::Guid technology;
    std::uint32_t channels;
    std::uint32_t notes;
    std::uint32_t channelMask;
};
static_assert(sizeof(MusicDataRange) == 96);

// No limit on the pin instances of a streaming pin.
inline constexpr std::uint32_t kUnlimitedInstances = 0xFFFFFFFFu;

// Pins of the output-and-input filter; the input-only filter has its input streaming pin at
// 0 and its bridge at 1.
inline constexpr std::uint32_t kMidiOutStreamingPin = 0;
inline constexpr std::uint32_t kMidiOutBridgePin = 1;
inline constexpr std::uint32_t kMidiInStreamingPin = 2;
inline constexpr std::uint32_t kMidiInBridgePin = 3;

// The descriptor for the pipes present; nullptr with neither.
const audio::PcFilterDescriptor* MidiFilterDescriptor(bool output, bool input);

}  // namespace quill::driver::ports
