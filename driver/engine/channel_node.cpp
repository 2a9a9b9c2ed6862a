/*
 * Moves one channel's samples between float buffers and a client's interleaved ring. Configure
 * checks the geometry and picks the run converters for the sample format; Read and Write then
 * convert in straight runs that stop at the ring's end and go on from 0. Neither stores a
 * position: each returns the one to pass to the next call.
 */
#include "driver/engine/channel_node.h"

namespace quill::engine {

kernel::NtStatus ClientChannelRing::Configure(std::uint8_t* ringBase, std::uint32_t ringBytes,
                                              std::uint32_t frameBytes, std::uint32_t channel,
                                              std::uint32_t bytesPerSample, std::uint32_t validBits) {
    // Cleared before the checks, so after a failed call Read and Write return without touching
    // memory.
    base_ = nullptr;
    if (ringBase == nullptr || frameBytes == 0 || bytesPerSample == 0 || ringBytes == 0 ||
        ringBytes % frameBytes != 0 || static_cast<std::uint64_t>(channel + 1) * bytesPerSample > frameBytes)
        return kernel::STATUS_INVALID_PARAMETER;
    // With 8-byte frames of 4-byte samples, channel 1 starts at byte 4, and positions 0, 8 and 16
    // address its samples.
    base_ = ringBase + static_cast<std::size_t>(channel) * bytesPerSample;
    ringBytes_ = ringBytes;
    frameBytes_ = frameBytes;
    channel_ = channel;
    bytesPerSample_ = bytesPerSample;
    validBits_ = validBits;
    codec_ = SelectClientCodec(bytesPerSample, validBits);
    runs_ = &SelectClientRunConverters(codec_, frameBytes);
    return kernel::STATUS_SUCCESS;
}

std::uint32_t ClientChannelRing::Read(std::uint32_t position, float* destination, std::uint32_t frames,
                                      bool add) const {
    if (base_ == nullptr || frames == 0) return position;
    const auto convert = add ? runs_->add : runs_->read;
    position = OnGrid(position);
    while (frames > 0) {
        // At least 1, since the position is on the grid inside the ring. With 32 bytes of 8-byte
        // frames, 3 frames from 24 run as 1, then 2 from 0, and 16 is returned.
        const std::uint32_t room = (ringBytes_ - position) / frameBytes_;
        const std::uint32_t run = frames < room ? frames : room;
        convert(base_ + position, frameBytes_, destination, run);
        destination += run;
        frames -= run;
        position += run * frameBytes_;
        if (position >= ringBytes_) position = 0;
    }
    return position;
}

std::uint32_t ClientChannelRing::Write(std::uint32_t position, const float* source, std::uint32_t frames,
                                       std::uint32_t strideBytes) const {
    if (base_ == nullptr || frames == 0) return position;
    position = OnGrid(position);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source);
    while (frames > 0) {
        const std::uint32_t room = (ringBytes_ - position) / frameBytes_;
        const std::uint32_t run = frames < room ? frames : room;
        runs_->write(base_ + position, frameBytes_, reinterpret_cast<const float*>(bytes), strideBytes, run);
        bytes += static_cast<std::size_t>(run) * strideBytes;
        frames -= run;
        position += run * frameBytes_;
        if (position >= ringBytes_) position = 0;
    }
    return position;
}

}  // namespace quill::engine
