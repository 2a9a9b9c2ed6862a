// The buffer tables of the created buffers: per direction, the (slot, index) of each buffer in
// the order of the host's list, and an activity flag per host channel number. The period copies
// walk the maps; getChannelInfo reads the flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "asio/channel_map.h"

namespace quill::asio {

class BufferTables {
public:
    BufferTables() { Clear(); }

    // Maps back to (-1, -1), flags to 0; done when buffers are created and when released.
    void Clear();

    // Records one created buffer: its location in the next free map entry (entries beyond the
    // 512th are not kept) and the activity flag of its channel number. A channel number
    // outside 0..511 sets no flag.
    void Record(Direction direction, std::int32_t channel, ChannelLocation location);

    // Whether the host's channel number got a buffer; false for any number outside 0..511.
    bool IsActive(Direction direction, std::int32_t channel) const;

    // The recorded buffers of one direction, in the order of the host's list.
    std::span<const ChannelLocation> Created(Direction direction) const;

private:
    struct Table {
        std::array<ChannelLocation, kMaxHostChannels> map;
        std::array<std::int32_t, kMaxHostChannels> active;
        std::size_t used;
    };
    Table& Of(Direction direction) { return direction == Direction::Input ? input_ : output_; }
    const Table& Of(Direction direction) const {
        return direction == Direction::Input ? input_ : output_;
    }

    Table input_;
    Table output_;
};

}  // namespace quill::asio
