// The QZ-7K's descriptors: device descriptor and the one configuration with interface 0
// (audio control), 1 (playback streaming), 2 (capture streaming) and 3 (MIDI streaming),
// built from options, including deliberately malformed sets for robustness tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/usb_types.h"

namespace quill::qz7k {

enum class Malformation {
    None,
    ZeroLength,        // a descriptor with bLength 0 inside interface 2
    LengthPastEnd,     // the last descriptor claims more bytes than the set holds
    NoRateDescriptor,  // streaming settings without the vendor rate descriptor
    NoFormat,          // playback settings without the format type descriptor
    NoCapture,         // interface 2 is missing
    ManyAlternates,    // twelve alternate settings per streaming interface
    HighInterface,     // an extra interface numbered 8
};

const char* MalformationName(Malformation m);
std::optional<Malformation> ParseMalformation(const std::string& name);
std::vector<std::string> MalformationNames();

struct DescriptorOptions {
    std::uint16_t idVendor = 0xFFFE;
    std::uint16_t idProduct = 0x0007;
    std::uint16_t bcdDevice = 0x0102;
    std::uint16_t rateBitmap = 0x01FF;  // bit k: 32000, 44100, 48000, ... 384000 Hz
    quill::usb::Speed speed = quill::usb::Speed::High;
    std::uint16_t playbackPacketSize = 64;  // bytes per microframe
    std::uint16_t capturePacketSize = 64;
    std::uint16_t midiPacketSize = 0;  // 0: 512 at high speed, 64 at full speed
    // Alternate setting 1 of the MIDI interface: its packet size (0: as setting 0's) and how
    // many of its two bulk endpoints it has, OUT first.
    std::uint16_t midiLitePacketSize = 0;
    int midiLiteEndpoints = 2;
    int alternateSettings = 1;         // streaming settings with an endpoint (after 0)
    Malformation malformation = Malformation::None;
};

inline constexpr std::uint8_t kPlaybackEndpoint = 0x01;
inline constexpr std::uint8_t kCaptureEndpoint = 0x82;
inline constexpr std::uint8_t kMidiOutEndpoint = 0x03;
inline constexpr std::uint8_t kMidiInEndpoint = 0x84;
inline constexpr std::uint8_t kVendorRateSubtype = 0xF1;

std::vector<std::uint8_t> BuildDeviceDescriptor(const DescriptorOptions& options);
std::vector<std::uint8_t> BuildConfigurationDescriptor(const DescriptorOptions& options);

}  // namespace quill::qz7k
