/*
 * Keeps, for each direction, a list of buffer locations in recording order and a separate set of
 * flags looked up by channel number.
 */
#include "asio/buffer_tables.h"

namespace quill::asio {
namespace {

bool InTable(std::int32_t channel) {
    return channel >= 0 && channel < kMaxHostChannels;
}

}  // namespace

void BufferTables::Clear() {
    for (Table* table : {&input_, &output_}) {
        table->map.fill(ChannelLocation{});
        table->active.fill(0);
        table->used = 0;
    }
}

void BufferTables::Record(Direction direction, std::int32_t channel, ChannelLocation location) {
    Table& table = Of(direction);
    // A repeated channel takes a second map entry but shares one flag, so the entry count can
    // exceed the number of flags set.
    if (table.used < table.map.size()) table.map[table.used++] = location;
    if (InTable(channel)) table.active[static_cast<std::size_t>(channel)] = 1;
}

bool BufferTables::IsActive(Direction direction, std::int32_t channel) const {
    return InTable(channel) && Of(direction).active[static_cast<std::size_t>(channel)] != 0;
}

std::span<const ChannelLocation> BufferTables::Created(Direction direction) const {
    const Table& table = Of(direction);
    // The span views the table itself with the length of this moment, so entries recorded later
    // are not in it.
    return {table.map.data(), table.used};
}

}  // namespace quill::asio
