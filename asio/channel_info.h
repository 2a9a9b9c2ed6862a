// getChannels and getChannelInfo: what the host learns about each channel.
#pragma once

#include <cstdint>

#include "asio/asio_contract.h"
#include "asio/buffer_tables.h"
#include "asio/channel_map.h"

namespace quill::asio {

// The sample type of the shared blocks: 32-bit little-endian integers for 3 or 4 bytes per
// sample, 16-bit otherwise.
ASIOSampleType SampleTypeFor(std::int32_t bytesPerSample);

// getChannels: the channel counts of both directions; without a device 0 and 0 and
// ASE_NotPresent.
ASIOError ReportChannels(const DeviceChannels& device, ASIOLong* numInputChannels,
                         ASIOLong* numOutputChannels);

// getChannelInfo for the channel and direction the host set in *info. Without a device
// ASE_NotPresent. A channel number that
// is not a host channel of its direction gives ASE_InvalidParameter and writes nothing.
// Otherwise fills isActive, channelGroup 0, type and, for the first two channels of a slot,
// the name: "IN"/"IN(R)" ("OUT"/"OUT(R)") in slot 0, "IN (n)"/"IN(R) (n)" with n = slot + 1
// elsewhere. Other channels keep the name the host passed.
ASIOError FillChannelInfo(const DeviceChannels& device, const BufferTables& tables,
                          std::int32_t bytesPerSample, ASIOChannelInfo* info);

}  // namespace quill::asio
