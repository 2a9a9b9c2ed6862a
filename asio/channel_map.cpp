/*
 * Translates between the flat channel numbers a host uses and the slot and index behind them.
 * Counts come from per-group channel numbers times device counts, while the walk goes by the open
 * flags.
 */
#include "asio/channel_map.h"

#include <algorithm>

namespace quill::asio {

std::int32_t DeviceChannels::GroupCount(int slot, Direction direction) const {
    const bool main = slot < kMainSlotCount;
    if (direction == Direction::Input) return main ? mainInputs : extInputs;
    return main ? mainOutputs : extOutputs;
}

std::int32_t DeviceChannels::ChannelCount(Direction direction) const {
    if (direction == Direction::Input) return mainInputs * mainDevCount + extInputs * extDevCount;
    return mainOutputs * mainDevCount + extOutputs * extDevCount;
}

bool DeviceChannels::IsHostChannel(Direction direction, std::int32_t channel) const {
    return channel >= 0 && channel < std::min(ChannelCount(direction), kMaxHostChannels);
}

ChannelLocation WalkChannel(const DeviceChannels& device, Direction direction,
                            std::int32_t channel) {
    // A negative number would otherwise pass the comparison below at the first open slot with any
    // channels.
    if (channel < 0) return {};
    std::int32_t rest = channel;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        // Closed slots use up no channel numbers, so later slots move down.
        if (!device.openFlags[slot]) continue;
        const std::int32_t count = device.GroupCount(slot, direction);
        // With 2 channels per slot and only slots 0 and 2 open, channel 3 leaves 1 after slot 0
        // and lands at slot 2, index 1.
        if (rest < count) return {slot, rest};
        rest -= count;
    }
    return {};
}

}  // namespace quill::asio
