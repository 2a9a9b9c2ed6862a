// How host channel numbers map onto the eight device slots. Inputs and outputs are numbered
// separately; the numbers run over the open slots of the main group (0 to 3), then over those
// of the extension group (4 to 7), each slot contributing its group's per-device count.
#pragma once

#include <array>
#include <cstdint>

namespace quill::asio {

enum class Direction { Input, Output };

inline constexpr int kSlotCount = 8;
inline constexpr int kMainSlotCount = 4;  // slots 0 to 3; slots 4 to 7 form the extension group
// The buffer tables hold this many channel numbers per direction; no host channel lies beyond.
inline constexpr std::int32_t kMaxHostChannels = 512;

// The device values the channel operations work from, as the device link set them up.
struct DeviceChannels {
    std::array<bool, kSlotCount> openFlags{};  // which slots had an open device at set-up
    std::int32_t mainDevCount = 0;
    std::int32_t mainInputs = 0;  // per device in slots 0 to 3
    std::int32_t mainOutputs = 0;
    std::int32_t extDevCount = 0;
    std::int32_t extInputs = 0;  // per device in slots 4 to 7
    std::int32_t extOutputs = 0;

    bool DevicePresent() const { return mainDevCount > 0 || extDevCount > 0; }
    // Per-device count of the slot's group in one direction.
    std::int32_t GroupCount(int slot, Direction direction) const;
    // Inputs plus outputs of one device in the slot's group.
    std::int32_t SlotChannels(int slot) const {
        return GroupCount(slot, Direction::Input) + GroupCount(slot, Direction::Output);
    }
    // What getChannels reports: mainInputs x mainDevCount + extInputs x extDevCount, likewise
    // for outputs.
    std::int32_t ChannelCount(Direction direction) const;
    // A channel number the host may name: 0 <= channel < min(ChannelCount, kMaxHostChannels).
    bool IsHostChannel(Direction direction, std::int32_t channel) const;
};

// Where a host channel lies: a slot and the channel index within it; slot -1 when no slot
// takes the number.
struct ChannelLocation {
    std::int32_t slot = -1;
    std::int32_t index = -1;

    bool Found() const { return slot >= 0; }
    friend bool operator==(const ChannelLocation&, const ChannelLocation&) = default;
};

// The channel walk. A negative number is found nowhere.
ChannelLocation WalkChannel(const DeviceChannels& device, Direction direction,
                            std::int32_t channel);

}  // namespace quill::asio
