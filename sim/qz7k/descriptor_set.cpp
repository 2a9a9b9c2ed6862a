/*
 * Turns DescriptorOptions into the raw bytes a USB host reads when it enumerates the device. The
 * builders write descriptors front to back into one byte vector through Append, with Interface,
 * StreamingSetting and MidiSetting each adding a run of them. Total lengths that depend on later
 * content go in as 0 and are patched once that content is in place. A malformation changes single
 * steps of this path, so the rest of the set keeps its normal layout.
 */
#include "sim/qz7k/descriptor_set.h"

#include <algorithm>

namespace quill::qz7k {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t Lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFFu); }
std::uint8_t Hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFFu); }

// Keeps just the low byte of each value, so anything wider must be split with Lo and Hi first:
// 0x01FF goes in as 0xFF, 0x01, the little-endian order USB uses.
void Append(Bytes& out, std::initializer_list<unsigned> bytes) {
    for (unsigned b : bytes) out.push_back(Lo(b));
}

void Interface(Bytes& out, unsigned number, unsigned alternate, unsigned endpoints,
               unsigned subclass) {
    Append(out, {9, 0x04, number, alternate, endpoints, 0x01, subclass, 0, 0});
}

// One streaming setting: general, format type, endpoint, class endpoint, vendor rates.
void StreamingSetting(Bytes& out, const DescriptorOptions& o, unsigned number, unsigned alternate,
                      std::uint8_t endpoint, std::uint16_t packetSize) {
    Interface(out, number, alternate, 1, 0x02);
    Append(out, {7, 0x24, 0x01, number == 1 ? 1u : 3u, 1, 0x01, 0x00});
    if (!(o.malformation == Malformation::NoFormat && number == 1)) {
        // Sent as three bytes, low first: 44100 is 0xAC44, giving 0x44, 0xAC, 0x00.
        constexpr unsigned kRate = 44100;
        Append(out, {11, 0x24, 0x02, 0x01, 2, 4, 24, 1, kRate & 0xFF, (kRate >> 8) & 0xFF,
                     (kRate >> 16) & 0xFF});
    }
    Append(out, {9, 0x05, endpoint, 0x05, Lo(packetSize), Hi(packetSize), 1, 0, 0});
    Append(out, {7, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00});
    if (o.malformation != Malformation::NoRateDescriptor)
        Append(out, {6, 0x24, kVendorRateSubtype, 4, Lo(o.rateBitmap), Hi(o.rateBitmap)});
}

void MidiSetting(Bytes& out, unsigned number, unsigned alternate, std::uint16_t packetSize, int endpoints) {
    Interface(out, number, alternate, static_cast<unsigned>(endpoints), 0x03);
    const std::size_t header = out.size();
    Append(out, {7, 0x24, 0x01, 0x00, 0x01, 0, 0});
    Append(out, {6, 0x24, 0x02, 0x01, 0x01, 0});              // embedded IN jack 1
    Append(out, {6, 0x24, 0x02, 0x02, 0x02, 0});              // external IN jack 2
    Append(out, {9, 0x24, 0x03, 0x01, 0x03, 1, 0x02, 1, 0});  // embedded OUT jack 3
    Append(out, {9, 0x24, 0x03, 0x02, 0x04, 1, 0x01, 1, 0});  // external OUT jack 4
    // Covers the header and the four jacks but not the endpoints below: 7 + 6 + 6 + 9 + 9 = 37,
    // patched into bytes 5 and 6 of the header.
    const std::size_t total = out.size() - header;
    out[header + 5] = Lo(static_cast<unsigned>(total));
    out[header + 6] = Hi(static_cast<unsigned>(total));
    if (endpoints < 1) return;
    Append(out, {9, 0x05, kMidiOutEndpoint, 0x02, Lo(packetSize), Hi(packetSize), 0, 0, 0});
    Append(out, {5, 0x25, 0x01, 1, 0x01});
    if (endpoints < 2) return;
    Append(out, {9, 0x05, kMidiInEndpoint, 0x02, Lo(packetSize), Hi(packetSize), 0, 0, 0});
    Append(out, {5, 0x25, 0x01, 1, 0x03});
}

// Indexed by the enum's value, so the order must match Malformation; a new enumerator needs its
// name at the same place.
constexpr const char* kNames[] = {"none",       "zero-length", "length-past-end",
                                  "no-rate-descriptor", "no-format", "no-capture",
                                  "many-alternates", "high-interface"};

}  // namespace

const char* MalformationName(Malformation m) { return kNames[static_cast<int>(m)]; }

// The match is exact and case-sensitive. An unknown name gives nullopt rather than None, so a typo
// does not pass for a well-formed set.
std::optional<Malformation> ParseMalformation(const std::string& name) {
    for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i)
        if (name == kNames[i]) return static_cast<Malformation>(i);
    return std::nullopt;
}

std::vector<std::string> MalformationNames() { return {std::begin(kNames), std::end(kNames)}; }

Bytes BuildDeviceDescriptor(const DescriptorOptions& o) {
    Bytes out;
    Append(out, {18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64, Lo(o.idVendor), Hi(o.idVendor),
                 Lo(o.idProduct), Hi(o.idProduct), Lo(o.bcdDevice), Hi(o.bcdDevice), 0, 0, 0, 1});
    return out;
}

Bytes BuildConfigurationDescriptor(const DescriptorOptions& o) {
    const bool capture = o.malformation != Malformation::NoCapture;
    const bool high = o.malformation == Malformation::HighInterface;
    // Clamped because the alternate number takes one byte in the descriptor; 0 leaves the
    // streaming interfaces with just their empty setting 0.
    const int alternates =
        o.malformation == Malformation::ManyAlternates ? 12 : std::clamp(o.alternateSettings, 0, 255);
    const std::uint16_t midiPacket =
        o.midiPacketSize != 0 ? o.midiPacketSize : (o.speed == quill::usb::Speed::High ? 512 : 64);

    Bytes out;
    // Gives 4 normally, 3 with NoCapture and 5 with HighInterface.
    const unsigned interfaces = 3u + (capture ? 1u : 0u) + (high ? 1u : 0u);
    Append(out, {9, 0x02, 0, 0, interfaces, 1, 0, 0x80, 0xFA});
    // Audio control with its class header naming the two streaming interfaces.
    Interface(out, 0, 0, 0, 0x01);
    Append(out, {10, 0x24, 0x01, 0x00, 0x01, 10, 0, 2, 1, 2});
    for (unsigned number : {1u, 2u}) {
        if (number == 2 && !capture) continue;
        Interface(out, number, 0, 0, 0x02);
        if (number == 2 && o.malformation == Malformation::ZeroLength) Append(out, {0, 0x24});
        for (int alt = 1; alt <= alternates; ++alt)
            StreamingSetting(out, o, number, static_cast<unsigned>(alt),
                             number == 1 ? kPlaybackEndpoint : kCaptureEndpoint,
                             number == 1 ? o.playbackPacketSize : o.capturePacketSize);
    }
    MidiSetting(out, 3, 0, midiPacket, 2);
    MidiSetting(out, 3, 1, o.midiLitePacketSize != 0 ? o.midiLitePacketSize : midiPacket,
                std::clamp(o.midiLiteEndpoints, 0, 2));
    if (high) Interface(out, 8, 0, 0, 0x01);
    // Added before the total is taken, so the configuration's total matches the bytes present and
    // the false length is this descriptor's own.
    if (o.malformation == Malformation::LengthPastEnd) out.push_back(40);  // claims 40 bytes
    if (o.malformation == Malformation::LengthPastEnd) out.push_back(0x24);
    const auto total = static_cast<unsigned>(out.size());
    out[2] = Lo(total);
    out[3] = Hi(total);
    return out;
}

}  // namespace quill::qz7k
