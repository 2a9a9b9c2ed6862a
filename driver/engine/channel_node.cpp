#include "driver/engine/channel_node.h"

#include <cstring>

namespace quill::engine {

kernel::NtStatus ClientChannelRing::Configure(std::uint8_t* ringBase, std::uint32_t ringBytes,
                                              std::uint32_t frameBytes, std::uint32_t channel,
                                              std::uint32_t bytesPerSample, std::uint32_t validBits) {
    base_ = nullptr;
    if (ringBase == nullptr || frameBytes == 0 || bytesPerSample == 0 || ringBytes == 0 ||
        ringBytes % frameBytes != 0 || static_cast<std::uint64_t>(channel + 1) * bytesPerSample > frameBytes)
        return kernel::STATUS_INVALID_PARAMETER;
    base_ = ringBase + static_cast<std::size_t>(channel) * bytesPerSample;
    ringBytes_ = ringBytes;
    frameBytes_ = frameBytes;
    channel_ = channel;
    bytesPerSample_ = bytesPerSample;
    validBits_ = validBits;
    codec_ = SelectClientCodec(bytesPerSample, validBits);
    return kernel::STATUS_SUCCESS;
}

std::uint32_t ClientChannelRing::Read(std::uint32_t position, float* destination, std::uint32_t frames,
                                      bool add) const {
    if (add) {
        for (std::uint32_t i = 0; i < frames; ++i, position = Next(position))
            destination[i] += ReadClientSample(base_ + position, codec_);
    } else {
        for (std::uint32_t i = 0; i < frames; ++i, position = Next(position))
            destination[i] = ReadClientSample(base_ + position, codec_);
    }
    return position;
}

std::uint32_t ClientChannelRing::Write(std::uint32_t position, const float* source, std::uint32_t frames,
                                       std::uint32_t strideBytes) const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source);
    for (std::uint32_t i = 0; i < frames; ++i, position = Next(position)) {
        float x;
        std::memcpy(&x, bytes + static_cast<std::size_t>(i) * strideBytes, sizeof x);
        WriteClientSample(base_ + position, x, codec_);
    }
    return position;
}

}  // namespace quill::engine
