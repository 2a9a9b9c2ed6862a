// Conversions between float and the device and client sample formats, at their edges.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "driver/engine/sample_format.h"

namespace quill::engine {
namespace {

struct ReadCase {
    const char* name;
    std::uint32_t bytesPerSample, validBits;
    std::array<std::uint8_t, 4> bytes;
    float expected;
};

TEST(ClientSampleTest, ReadsEachFormatAtItsEdges) {
    const ReadCase cases[] = {
        {"8-bit 0x80 is zero", 1, 8, {0x80}, 0.0f},
        {"8-bit 0x00 is -1", 1, 8, {0x00}, -1.0f},
        {"8-bit 0xFF", 1, 8, {0xFF}, 127.0f / 128.0f},
        {"16-bit 0x8000 is -1", 2, 16, {0x00, 0x80}, -1.0f},
        {"16-bit 0x4000 is 0.5", 2, 16, {0x00, 0x40}, 0.5f},
        {"24-bit 0x800000 is -1", 3, 24, {0x00, 0x00, 0x80}, -1.0f},
        {"24-bit 0x7FFFFF", 3, 24, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f},
        {"24 in 32: low byte ignored", 4, 24, {0xFF, 0x00, 0x00, 0x40}, 0.5f},
        {"32-bit keeps the low byte", 4, 32, {0x80, 0x00, 0x00, 0x40}, 0.5f + 128.0f / 2147483648.0f},
        {"other sizes read nothing", 5, 40, {0x12, 0x34, 0x56, 0x78}, 0.0f},
    };
    for (const ReadCase& c : cases)
        EXPECT_EQ(ReadClientSample(c.bytes.data(), SelectClientCodec(c.bytesPerSample, c.validBits)), c.expected) << c.name;
}

struct WriteCase {
    const char* name;
    std::uint32_t bytesPerSample, validBits;
    float value;
    std::array<std::uint8_t, 4> expected;  // bytes beyond the sample stay 0xEE
};

TEST(ClientSampleTest, WritesClampAndTruncateTowardZero) {
    constexpr std::uint8_t E = 0xEE;
    const WriteCase cases[] = {
        {"8-bit -1 writes 0x00", 1, 8, -1.0f, {0x00, E, E, E}},
        {"8-bit 0 writes 0x80", 1, 8, 0.0f, {0x80, E, E, E}},
        {"8-bit +1 clamps to 0xFF", 1, 8, 1.0f, {0xFF, E, E, E}},
        {"8-bit -0.5/128 truncates to 0x80", 1, 8, -0.5f / 128.0f, {0x80, E, E, E}},
        {"16-bit -1 writes -32768", 2, 16, -1.0f, {0x00, 0x80, E, E}},
        {"16-bit +1 clamps to 32767", 2, 16, 1.0f, {0xFF, 0x7F, E, E}},
        {"16-bit 0.5 writes 16384", 2, 16, 0.5f, {0x00, 0x40, E, E}},
        {"16-bit -1.5/32768 truncates to -1", 2, 16, -1.5f / 32768.0f, {0xFF, 0xFF, E, E}},
        {"16-bit beyond -1 clamps", 2, 16, -3.0f, {0x00, 0x80, E, E}},
        {"24-bit +1 writes 0x7FFFFF", 3, 24, 1.0f, {0xFF, 0xFF, 0x7F, E}},
        {"24-bit -1 writes 0x800000", 3, 24, -1.0f, {0x00, 0x00, 0x80, E}},
        {"24 in 32: 0.5 writes 0x40000000", 4, 24, 0.5f, {0x00, 0x00, 0x00, 0x40}},
        {"24 in 32: +1 clamps, low byte cleared", 4, 24, 1.0f, {0x00, 0xFF, 0xFF, 0x7F}},
        {"32-bit +1 clamps to 0x7FFFFFFF", 4, 32, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"32-bit -1 writes 0x80000000", 4, 32, -1.0f, {0x00, 0x00, 0x00, 0x80}},
        {"other sizes write nothing", 6, 48, 0.5f, {E, E, E, E}},
    };
    for (const WriteCase& c : cases) {
        std::array<std::uint8_t, 4> bytes;
        bytes.fill(E);
        WriteClientSample(bytes.data(), c.value, SelectClientCodec(c.bytesPerSample, c.validBits));
        EXPECT_EQ(bytes, c.expected) << c.name;
    }
}

TEST(DeviceSampleTest, CaptureIgnoresTheLowByteAndKeepsTheOrder) {
    const std::vector<std::uint8_t> words = {0xFF, 0x00, 0x00, 0x00,   // low byte only: 0.0
                                             0x00, 0x00, 0x00, 0x80,   // -1.0
                                             0x7F, 0x00, 0x00, 0x40,   // 0.5, low byte ignored
                                             0x00, 0xFF, 0xFF, 0x7F};  // largest
    float interleaved[4];
    DeviceToFloat(words.data(), 4, interleaved);
    float left[2], right[2];
    DeviceToFloatPlanar(words.data(), 2, left, right);
    const float expected[4] = {0.0f, -1.0f, 0.5f, 2147483392.0f / 2147483648.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(interleaved[i], expected[i]) << i;
    EXPECT_EQ(left[0], expected[0]);
    EXPECT_EQ(right[0], expected[1]);
    EXPECT_EQ(left[1], expected[2]);
    EXPECT_EQ(right[1], expected[3]);
}

TEST(DeviceSampleTest, PlaybackClampsClearsTheLowByteAndStridesByFrame) {
    const float samples[3] = {1.0f, 0.5f, -2.0f};
    std::vector<std::uint8_t> frames(3 * kDeviceFrameBytes, 0xEE);
    FloatToDeviceChannel(samples, 3, 1, frames.data());
    const std::vector<std::uint8_t> expected = {0xEE, 0xEE, 0xEE, 0xEE, 0x00, 0xFF, 0xFF, 0x7F,
                                                0xEE, 0xEE, 0xEE, 0xEE, 0x00, 0x00, 0x00, 0x40,
                                                0xEE, 0xEE, 0xEE, 0xEE, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(frames, expected);
}

}  // namespace
}  // namespace quill::engine
