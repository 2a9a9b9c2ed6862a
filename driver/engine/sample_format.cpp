#include "driver/engine/sample_format.h"

#include <limits>

namespace quill::engine {
namespace {

constexpr float kTwoPow7 = 128.0f;
constexpr float kTwoPow15 = 32768.0f;
constexpr float kTwoPow23 = 8388608.0f;
constexpr float kTwoPow31 = 2147483648.0f;

// Bytes are assembled explicitly so the result does not depend on the host's byte order.
std::int32_t LoadLe32(const std::uint8_t* p) {
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<std::int32_t>(v);
}

void StoreLe32(std::uint8_t* p, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

std::int32_t FloatToInt32(float x) {
    const float v = x * kTwoPow31;
    if (v >= kTwoPow31) return std::numeric_limits<std::int32_t>::max();
    if (v <= -kTwoPow31) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

void DeviceToFloat(const std::uint8_t* words, std::size_t samples, float* out) {
    for (std::size_t i = 0; i < samples; ++i) {
        const std::int32_t word = static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLe32(words + 4 * i)) & 0xFFFFFF00u);
        out[i] = static_cast<float>(word) * (1.0f / kTwoPow31);
    }
}

void DeviceToFloatPlanar(const std::uint8_t* frames, std::size_t count, float* left, float* right) {
    for (std::size_t i = 0; i < count; ++i, frames += kDeviceFrameBytes) {
        const auto l = static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLe32(frames)) & 0xFFFFFF00u);
        const auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLe32(frames + 4)) & 0xFFFFFF00u);
        left[i] = static_cast<float>(l) * (1.0f / kTwoPow31);
        right[i] = static_cast<float>(r) * (1.0f / kTwoPow31);
    }
}

void FloatToDeviceChannel(const float* in, std::size_t frames, std::uint32_t channel, std::uint8_t* deviceFrames) {
    std::uint8_t* p = deviceFrames + 4 * channel;
    for (std::size_t i = 0; i < frames; ++i, p += kDeviceFrameBytes) {
        const auto word = static_cast<std::uint32_t>(FloatToInt32(in[i])) & 0xFFFFFF00u;
        StoreLe32(p, static_cast<std::int32_t>(word));
    }
}

ClientCodec SelectClientCodec(std::uint32_t bytesPerSample, std::uint32_t validBits) {
    switch (bytesPerSample) {
        case 1: return ClientCodec::Unsigned8;
        case 2: return ClientCodec::Signed16;
        case 3: return ClientCodec::Packed24;
        case 4: return validBits == 24 ? ClientCodec::Container32Of24 : ClientCodec::Signed32;
        default: return ClientCodec::None;
    }
}

float ReadClientSample(const std::uint8_t* p, ClientCodec codec) {
    switch (codec) {
        case ClientCodec::Unsigned8:
            return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / kTwoPow7);
        case ClientCodec::Signed16: {
            const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
            return static_cast<float>(s) * (1.0f / kTwoPow15);
        }
        case ClientCodec::Packed24: {
            // Sign-extend by placing the three bytes at the top of a 32-bit word.
            const std::uint32_t top = static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                                      static_cast<std::uint32_t>(p[2]) << 24;
            return static_cast<float>(static_cast<std::int32_t>(top) >> 8) * (1.0f / kTwoPow23);
        }
        case ClientCodec::Container32Of24: {
            const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLe32(p)) & 0xFFFFFF00u);
            return static_cast<float>(s) * (1.0f / kTwoPow31);
        }
        case ClientCodec::Signed32:
            return static_cast<float>(LoadLe32(p)) * (1.0f / kTwoPow31);
        case ClientCodec::None:
            break;
    }
    return 0.0f;
}

void WriteClientSample(std::uint8_t* p, float x, ClientCodec codec) {
    switch (codec) {
        case ClientCodec::Unsigned8: {
            const float v = x * kTwoPow7;
            const int s = v >= 127.0f ? 127 : v <= -128.0f ? -128 : static_cast<int>(v);
            p[0] = static_cast<std::uint8_t>(s + 128);
            return;
        }
        case ClientCodec::Signed16: {
            const float v = x * kTwoPow15;
            const int s = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : static_cast<int>(v);
            p[0] = static_cast<std::uint8_t>(s);
            p[1] = static_cast<std::uint8_t>(s >> 8);
            return;
        }
        case ClientCodec::Packed24: {
            const float v = x * kTwoPow23;
            const std::int32_t s = v >= 8388607.0f ? 0x7FFFFF : v <= -kTwoPow23 ? -8388608 : static_cast<std::int32_t>(v);
            const auto u = static_cast<std::uint32_t>(s);
            p[0] = static_cast<std::uint8_t>(u);
            p[1] = static_cast<std::uint8_t>(u >> 8);
            p[2] = static_cast<std::uint8_t>(u >> 16);
            return;
        }
        case ClientCodec::Container32Of24:
            StoreLe32(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(FloatToInt32(x)) & 0xFFFFFF00u));
            return;
        case ClientCodec::Signed32:
            StoreLe32(p, FloatToInt32(x));
            return;
        case ClientCodec::None:
            return;
    }
}

}  // namespace quill::engine
