// Configuration descriptor sets straight into the driver's parsing of the streaming
// interfaces (the stream format record and each interface's alternate settings), without the
// simulated machine, so that it runs fast; configuration_descriptors sends the same kind of
// input through a whole device start.
//
// What must hold, whatever the bytes: no read outside the set, no undefined arithmetic; the
// default slot is never offered; a slot is offered with its packet size or not at all; the
// settings found are numbered 1, 2, ... on the interface asked for and each carries rates;
// the rate choice follows the playback side.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/core/stream_formats.h"
#include "platform/usb/descriptors.h"

namespace {

using namespace quill::driver;

void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "stream_formats: %s\n", what);
    std::abort();
}

void CheckDirection(const DirectionFormats& formats) {
    Check(formats.present == 1, "a direction that is not present");
    Check(formats.validSettings <= kMaximumAlternateSettings, "more settings than are parsed");
    Check(formats.rateFlags[0] == 0 && formats.maxPacketSizes[0] == 0,
          "the default slot is offered");
    for (std::size_t k = 0; k < kRateSlots; ++k) {
        Check(formats.rateFlags[k] <= 1, "a rate flag that is not 0 or 1");
        if (formats.rateFlags[k] == 0)
            Check(formats.maxPacketSizes[k] == 0, "a packet size for a rate not offered");
        if (formats.validSettings == 0)
            Check(formats.rateFlags[k] == 0, "rates without a valid setting");
    }
}

void CheckSettings(const std::uint8_t* set, std::size_t length, std::uint8_t interfaceNumber,
                   std::uint32_t expectedValid) {
    AlternateSettingRecord records[kMaximumAlternateSettings];
    const std::uint32_t valid = ParseAlternateSettings(set, length, interfaceNumber, records);
    Check(valid == expectedValid, "the record and the settings disagree");
    for (std::uint32_t i = 0; i < valid; ++i) {
        Check(records[i].valid == 1 && records[i].rateBitmap != 0, "a valid setting without rates");
        Check(records[i].interfaceNumber == interfaceNumber, "a setting of another interface");
        Check(records[i].alternateSetting == i + 1, "settings out of order");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the set's size, so that a read past its end is caught.
    const std::vector<std::uint8_t> set(data, data + size);
    StreamFormatRecord record;
    BuildStreamFormats(set.data(), set.size(), &record);
    CheckDirection(record.playback);
    CheckDirection(record.capture);
    for (std::size_t k = 0; k < kRateSlots; ++k)
        Check(record.alternateForRate[k] == record.playback.rateFlags[k],
              "the rate choice does not follow playback");
    CheckSettings(set.data(), set.size(), kPlaybackInterface, record.playback.validSettings);
    CheckSettings(set.data(), set.size(), kCaptureInterface, record.capture.validSettings);

    // The bus's descriptor walk, as the driver's other readers use it.
    quill::usb::DescriptorWalker walk(set.data(), set.size());
    quill::usb::DescriptorView d;
    std::size_t walked = 0;
    while (walk.Next(&d)) {
        Check(d.data == set.data() + walked && d.length >= 2 && walked + d.length <= set.size(),
              "a descriptor outside the set or out of step");
        walked += d.length;
        quill::usb::InterfaceDescriptor in;
        quill::usb::EndpointDescriptor ep;
        (void)quill::usb::ParseInterfaceDescriptor(d, &in);
        (void)quill::usb::ParseEndpointDescriptor(d, &ep);
    }
    return 0;
}
