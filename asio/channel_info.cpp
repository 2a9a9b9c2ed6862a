/*
 * Answers the host's questions about channel counts and single channels from the device's channel
 * layout and the buffer tables. Activity is looked up by host channel number, whereas the name
 * depends on the slot and index that the channel walk finds.
 */
#include "asio/channel_info.h"

#include <cstdio>

namespace quill::asio {
namespace {

// Names the first two channels of a slot; a channel that was not found counts as slot -1
// and is numbered 0.
void NameChannel(Direction direction, ChannelLocation location, char (&name)[32]) {
    if (location.index != 0 && location.index != 1) return;
    const char* const stem = direction == Direction::Input ? "IN" : "OUT";
    const char* const side = location.index == 1 ? "(R)" : "";
    // Slot 0 goes without a number and the others count from 1 upwards: input index 1 of slot 2
    // becomes "IN(R) (3)".
    if (location.slot == 0)
        std::snprintf(name, sizeof name, "%s%s", stem, side);
    else
        std::snprintf(name, sizeof name, "%s%s (%d)", stem, side, location.slot + 1);
}

}  // namespace

ASIOSampleType SampleTypeFor(std::int32_t bytesPerSample) {
    // Samples of 3 bytes share the 32-bit type with those of 4; any other width, 0 included, falls
    // back to 16-bit.
    return bytesPerSample == 3 || bytesPerSample == 4 ? ASIOSTInt32LSB : ASIOSTInt16LSB;
}

ASIOError ReportChannels(const DeviceChannels& device, ASIOLong* numInputChannels,
                         ASIOLong* numOutputChannels) {
    *numInputChannels = device.ChannelCount(Direction::Input);  // 0 and 0 without a device
    *numOutputChannels = device.ChannelCount(Direction::Output);
    return device.DevicePresent() ? ASE_OK : ASE_NotPresent;
}

ASIOError FillChannelInfo(const DeviceChannels& device, const BufferTables& tables,
                          std::int32_t bytesPerSample, ASIOChannelInfo* info) {
    if (!device.DevicePresent()) return ASE_NotPresent;
    const Direction direction = info->isInput != ASIOFalse ? Direction::Input : Direction::Output;
    const std::int32_t channel = info->channel;
    // Both refusals come before the first write, so a failed call leaves the host's record as it
    // was.
    if (!device.IsHostChannel(direction, channel)) return ASE_InvalidParameter;
    info->isActive = tables.IsActive(direction, channel) ? ASIOTrue : ASIOFalse;
    info->channelGroup = 0;
    info->type = SampleTypeFor(bytesPerSample);
    // With two inputs in each of the open slots 0 and 1, host channel 2 walks to slot 1, index 0,
    // and is named "IN (2)".
    NameChannel(direction, WalkChannel(device, direction, channel), info->name);
    return ASE_OK;
}

}  // namespace quill::asio
