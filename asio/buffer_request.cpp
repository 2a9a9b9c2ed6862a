/*
 * Vets a host's buffer list, then gives each entry two neighbouring addresses in the sample block
 * of the slot that carries its channel. Both passes derive the direction in the same way.
 * Placement lets the channel walk choose slot and index, which go into the tables and drive the
 * address arithmetic.
 */
#include "asio/buffer_request.h"

#include "asio/shared_blocks.h"

namespace quill::asio {
namespace {

Direction DirectionOf(const ASIOBufferInfo& info) {
    return info.isInput != ASIOFalse ? Direction::Input : Direction::Output;
}

}  // namespace

ASIOError CheckBufferRequest(const ASIOBufferInfo* infos, ASIOLong count,
                             const DeviceChannels& device) {
    std::int32_t inputs = 0;
    std::int32_t outputs = 0;
    for (ASIOLong i = 0; i < count; ++i) {
        const ASIOBufferInfo& info = infos[i];
        const Direction direction = DirectionOf(info);
        if (!device.IsHostChannel(direction, info.channelNum)) return ASE_InvalidParameter;
        ++(direction == Direction::Input ? inputs : outputs);
    }
    // Each number has already passed the range check, so only repeats can push a total past its
    // limit. With 2 inputs, the list 0, 1, 1 counts 3 and is refused, while 0, 0 counts 2 and
    // passes.
    if (inputs > device.ChannelCount(Direction::Input) ||
        outputs > device.ChannelCount(Direction::Output))
        return ASE_InvalidParameter;
    return ASE_OK;
}

void PlaceHostBuffers(ASIOBufferInfo* infos, ASIOLong count, const DeviceChannels& device,
                      const SampleBlockStarts& starts, std::size_t periodBytes,
                      BufferTables& tables) {
    for (ASIOLong i = 0; i < count; ++i) {
        ASIOBufferInfo& info = infos[i];
        const Direction direction = DirectionOf(info);
        const ChannelLocation location = WalkChannel(device, direction, info.channelNum);
        // Recorded before the null test, so an entry that ends up without addresses still takes
        // its place in the map and sets its flag.
        tables.Record(direction, info.channelNum, location);
        std::byte* const start =
            location.Found() ? starts[static_cast<std::size_t>(location.slot)] : nullptr;
        if (start == nullptr) {
            info.buffers[0] = nullptr;
            info.buffers[1] = nullptr;
            continue;
        }
        const std::int32_t groupInputs = device.GroupCount(location.slot, Direction::Input);
        std::byte* const half0 =
            start + HostBufferOffset(direction, location.index, groupInputs, periodBytes);
        info.buffers[0] = half0;
        info.buffers[1] = half0 + periodBytes;
    }
}

}  // namespace quill::asio
