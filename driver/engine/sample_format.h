// Sample conversions between the engine's internal form (32-bit float, -1.0 ... +1.0) and
// the device's USB frames and the clients' PCM formats. All arithmetic is single precision
// with exact power-of-two scale factors; float to integer truncates toward zero after
// clamping to the format's range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::engine {

// Device frames: two little-endian 32-bit containers per frame, the sample in the upper
// 24 bits (low byte zero on output, ignored on input).
inline constexpr std::uint32_t kDeviceChannels = 2;
inline constexpr std::uint32_t kDeviceFrameBytes = 8;

// Capture: converts `samples` device words (interleaved order kept) to floats.
void DeviceToFloat(const std::uint8_t* words, std::size_t samples, float* out);
// Capture: converts `frames` device frames into one buffer per channel.
void DeviceToFloatPlanar(const std::uint8_t* frames, std::size_t count, float* left, float* right);
// Playback: one channel's `frames` floats into the device frames at `channel` (stride 8 bytes).
void FloatToDeviceChannel(const float* in, std::size_t frames, std::uint32_t channel, std::uint8_t* deviceFrames);
// Playback: both channels into whole device frames in one pass; the same words as
// FloatToDeviceChannel for channel 0 and channel 1.
void FloatToDeviceFrames(const float* left, const float* right, std::size_t frames, std::uint8_t* deviceFrames);
// The 32-bit container conversion shared by the device and 4-byte clients.
std::int32_t FloatToInt32(float x);

// How a client stores one sample, chosen from bytes per sample and valid bits.
enum class ClientCodec : std::uint8_t {
    None,              // a size the engine does not convert: nothing is read or written
    Unsigned8,         // offset 128
    Signed16,
    Packed24,          // three bytes, little-endian
    Container32Of24,   // 32-bit container, 24 valid bits (low byte cleared)
    Signed32,
};

ClientCodec SelectClientCodec(std::uint32_t bytesPerSample, std::uint32_t validBits);

// One sample at `p`; ClientCodec::None reads as 0.0 and writes nothing.
float ReadClientSample(const std::uint8_t* p, ClientCodec codec);
void WriteClientSample(std::uint8_t* p, float x, ClientCodec codec);

// Whole runs of one client channel: `count` samples `strideBytes` apart from `samples`, with
// the same results as the one-sample functions and no decision per sample. A ring picks its
// set once when it is configured.
struct ClientRunConverters {
    // out[i] = sample i (Read) or out[i] += sample i (Add).
    void (*read)(const std::uint8_t* samples, std::uint32_t strideBytes, float* out, std::uint32_t count);
    void (*add)(const std::uint8_t* samples, std::uint32_t strideBytes, float* out, std::uint32_t count);
    // Sample i = the float sourceStrideBytes x i bytes after `source`.
    void (*write)(std::uint8_t* samples, std::uint32_t strideBytes, const float* source,
                  std::uint32_t sourceStrideBytes, std::uint32_t count);
};

// The converters for `codec`; `strideBytes` (the client frame size) picks a form built for
// that stride when it is one sample (a mono ring) or two (stereo), the general one otherwise.
const ClientRunConverters& SelectClientRunConverters(ClientCodec codec, std::uint32_t strideBytes);

}  // namespace quill::engine
