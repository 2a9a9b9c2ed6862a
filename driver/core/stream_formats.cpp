/*
 * Turns a USB configuration's descriptors into rate tables for playback and capture. Each
 * interface's alternate settings are parsed into records, and the first record alone fills that
 * direction's rate flags and packet sizes. The tables share one index, the rate slot, where slot 0
 * stands for no rate. Everything is written to the caller's records or to locals.
 */
#include "driver/core/stream_formats.h"

#include "platform/usb/descriptors.h"
#include "platform/usb/usb_types.h"

namespace quill::driver {

using usb::DescriptorView;
using usb::DescriptorWalker;

namespace {

constexpr std::uint8_t kFormatTypeSubtype = 0x02;
// Eight fixed bytes plus one 3-byte frequency make 11; a descriptor that lists two frequencies has
// 14 and is not matched.
constexpr std::uint8_t kFormatTypeLength = 11;
constexpr std::uint8_t kVendorRateSubtype = 0xF1;
// The 16-bit rate bitmap starts at offset 4, so it ends exactly at byte 6.
constexpr std::uint8_t kVendorRateLength = 6;
constexpr std::uint8_t kVendorRateKind = 4;

// Fills one alternate setting's record from the descriptors that follow its interface
// descriptor; false when the setting is not in the set.
bool ParseSetting(const std::uint8_t* set, std::size_t length, std::uint8_t interfaceNumber,
                  std::uint8_t alternate, AlternateSettingRecord* r) {
    DescriptorWalker walk(set, length);
    DescriptorView d;
    bool inside = false;
    bool found = false;
    bool haveFormat = false, haveEndpoint = false;
    while (walk.Next(&d)) {
        if (d.type == usb::kInterfaceDescriptorType) {
            usb::InterfaceDescriptor in;
            // Descriptors belong to the interface descriptor before them, so the next one of any
            // interface closes this setting.
            if (inside) break;  // the next setting begins
            if (usb::ParseInterfaceDescriptor(d, &in) && in.interfaceNumber == interfaceNumber &&
                in.alternateSetting == alternate) {
                inside = found = true;
                r->interfaceNumber = in.interfaceNumber;
                r->alternateSetting = in.alternateSetting;
            }
            continue;
        }
        if (!inside) continue;
        // The exact length is tested before the bytes are read, which keeps offsets up to 10
        // inside the descriptor. Only the first match counts.
        if (!haveFormat && d.type == usb::kClassInterfaceDescriptorType &&
            d.length == kFormatTypeLength && d.data[2] == kFormatTypeSubtype) {
            haveFormat = true;
            r->formatType = d.data[3];
            r->channels = d.data[4];
            r->bitResolution = d.data[6];
            r->frequencyCount = d.data[7];
            // The frequency is 24-bit little-endian: bytes 44 AC 00 in hex give 0xAC44, which is
            // 44100.
            r->firstFrequency = static_cast<std::uint32_t>(d.data[8]) |
                                static_cast<std::uint32_t>(d.data[9]) << 8 |
                                static_cast<std::uint32_t>(d.data[10]) << 16;
            if (r->firstFrequency != 0) r->rate = r->firstFrequency;
        } else if (!haveEndpoint && d.type == usb::kEndpointDescriptorType) {
            usb::EndpointDescriptor ep;
            if (usb::ParseEndpointDescriptor(d, &ep)) {
                haveEndpoint = true;
                r->direction = usb::EndpointIsIn(ep.endpointAddress) ? 1 : 0;
                // The low two bits hold the transfer type and 1 is isochronous; attributes of 0x05
                // therefore count, as 5 & 3 is 1.
                r->isochronous = (ep.attributes & 3u) == 1u ? 1 : 0;
                r->maxPacketSize = ep.maxPacketSize;
            }
        } else if (d.type == usb::kClassInterfaceDescriptorType && d.length == kVendorRateLength &&
                   d.data[2] == kVendorRateSubtype && d.data[3] == kVendorRateKind) {
            r->rateBitmap = usb::ReadLe16(d.data + 4);
        }
    }
    // Only a nonzero bitmap makes a record valid, so a setting can be found and still be invalid.
    r->valid = r->rateBitmap != 0 ? 1 : 0;
    return found;
}

// Bit k of the bitmap describes slot k + 1, which leaves slot 0 untouched: if the mask keeps both
// bits, 0x0005 marks slots 1 and 3. An invalid first record leaves the whole direction without
// rates.
void FillDirection(const AlternateSettingRecord& first, DirectionFormats* formats) {
    if (first.valid == 0) return;
    for (std::size_t k = 0; k + 1 < kRateSlots; ++k) {
        const bool offered = (first.rateBitmap & kRateBitmapMask & (1u << k)) != 0;
        formats->rateFlags[k + 1] = offered ? 1 : 0;
        formats->maxPacketSizes[k + 1] = offered ? first.maxPacketSize : 0;
    }
}

}  // namespace

std::uint32_t ParseAlternateSettings(const std::uint8_t* set, std::size_t length,
                                     std::uint8_t interfaceNumber,
                                     AlternateSettingRecord (&records)[kMaximumAlternateSettings]) {
    std::uint32_t valid = 0;
    for (std::uint8_t i = 0; i < kMaximumAlternateSettings; ++i) {
        records[i] = AlternateSettingRecord{};
        // Numbering starts at alternate setting 1. The first missing or invalid setting ends the
        // count, so with 1 and 2 valid and 3 invalid the result is 2, whatever 4 holds.
        if (!ParseSetting(set, length, interfaceNumber, static_cast<std::uint8_t>(i + 1), &records[i]) ||
            records[i].valid == 0)
            break;
        ++valid;
    }
    return valid;
}

void BuildStreamFormats(const std::uint8_t* set, std::size_t length, StreamFormatRecord* record) {
    *record = StreamFormatRecord{};
    record->playback.present = 1;
    record->capture.present = 1;
    AlternateSettingRecord settings[kMaximumAlternateSettings];
    record->playback.validSettings = ParseAlternateSettings(set, length, kPlaybackInterface, settings);
    FillDirection(settings[0], &record->playback);
    // The array is reused, but its first record is always reset before parsing, so no playback
    // data reaches the capture formats.
    record->capture.validSettings = ParseAlternateSettings(set, length, kCaptureInterface, settings);
    FillDirection(settings[0], &record->capture);
    // A playback flag of 1 doubles as the number of the alternate setting it came from, since the
    // first record is setting 1; rates not offered get 0.
    for (std::size_t k = 0; k < kRateSlots; ++k) record->alternateForRate[k] = record->playback.rateFlags[k];
}

std::size_t RateSlot(std::uint32_t rate) {
    for (std::size_t k = 1; k < kRateSlots; ++k)
        if (kSlotRates[k] == rate) return k;
    // Slot 0 is never searched, so it can only mean that the rate is unknown.
    return 0;
}

}  // namespace quill::driver
