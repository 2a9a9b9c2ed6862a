// Conversions between float and the device and client sample formats, at their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver/engine/channel_node.h"
#include "driver/engine/sample_format.h"

namespace quill::engine {
namespace {

// Pins the sample conversions in two steps. Tables of literal bytes and floats first fix what
// reading and writing a single client sample gives; the ring tests then take those one-sample
// functions as their reference and require a ring's Read and Write to match them exactly, also
// across the ring's end. Device words follow the same plan: literal words first, then the
// two-channel pass against the one-channel pass. The ring tests and the two-channel test share one
// list of edge values, whose length also sets the ring length.
struct ReadCase {
    const char* name;
    // Container size and bits in use are separate, because a 4-byte sample may carry 24 or 32
    // valid bits and the two read differently.
    std::uint32_t bytesPerSample, validBits;
    // In memory order, lowest byte first; a shorter list leaves the remaining bytes zero.
    std::array<std::uint8_t, 4> bytes;
    float expected;
};

// The signed integer is divided by its full scale: {0x00, 0x40} is 0x4000, and 16384 / 32768 =
// 0.5. The 8-bit format is offset by 128 instead, so 0xFF gives (255 - 128) / 128. Each expected
// value fits a float exactly, so the comparison needs no tolerance.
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

// One float and the four-byte buffer it must leave behind, with the sample at the front, lowest
// byte first.
struct WriteCase {
    const char* name;
    std::uint32_t bytesPerSample, validBits;
    float value;
    std::array<std::uint8_t, 4> expected;  // bytes beyond the sample stay 0xEE
};

// Truncation shows just below zero: -1.5 / 32768 scales to -1.5 and must become -1 (0xFFFF), where
// rounding down would give -2 (0xFFFE). Clamping matters at +1.0, which scales to 32768, one more
// than 16 bits can hold.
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
        // Refilled for each case, so a byte that the write leaves alone still reads 0xEE.
        bytes.fill(E);
        WriteClientSample(bytes.data(), c.value, SelectClientCodec(c.bytesPerSample, c.validBits));
        // All four bytes are compared, so a 3-byte write that spills into the fourth fails too.
        EXPECT_EQ(bytes, c.expected) << c.name;
    }
}

// Device words hold 24 bits in the upper three bytes of a 32-bit word. The third word is
// 0x4000007F and must still read as exactly 0.5.
TEST(DeviceSampleTest, CaptureIgnoresTheLowByteAndKeepsTheOrder) {
    const std::vector<std::uint8_t> words = {0xFF, 0x00, 0x00, 0x00,   // low byte only: 0.0
                                             0x00, 0x00, 0x00, 0x80,   // -1.0
                                             0x7F, 0x00, 0x00, 0x40,   // 0.5, low byte ignored
                                             0x00, 0xFF, 0xFF, 0x7F};  // largest
    float interleaved[4];
    DeviceToFloat(words.data(), 4, interleaved);
    float left[2], right[2];
    // The same 16 bytes, counted here as two stereo frames instead of four samples: words 0 and 2
    // go left, words 1 and 3 go right.
    DeviceToFloatPlanar(words.data(), 2, left, right);
    // The largest word is 0x7FFFFF00, or 2147483392, which a float holds without rounding.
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
    // Channel 1 is the second word of each 8-byte frame. The first word must keep its 0xEE filler,
    // which shows that the write steps over the other channel.
    FloatToDeviceChannel(samples, 3, 1, frames.data());
    const std::vector<std::uint8_t> expected = {0xEE, 0xEE, 0xEE, 0xEE, 0x00, 0xFF, 0xFF, 0x7F,
                                                0xEE, 0xEE, 0xEE, 0xEE, 0x00, 0x00, 0x00, 0x40,
                                                0xEE, 0xEE, 0xEE, 0xEE, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(frames, expected);
}


// Values at every format's edges: full scale both ways, the clamps, truncation toward zero
// just inside a step, the infinities, signed zero, denormals and the largest below +1.
constexpr float kInf = std::numeric_limits<float>::infinity();
// For example, -0.99999994 scales to about -32767.998 in 16 bits and must give -32767, not -32768.
const float kEdgeValues[] = {
    0.0f,          -0.0f,           1.0f,           -1.0f,          0.5f,
    -0.5f,         1.5f,            -3.0f,          kInf,           -kInf,
    1e-40f,        -1e-40f,         0.99999994f,    -0.99999994f,   -1.5f / 32768.0f,
    -0.5f / 128.0f, 8388607.5f / 8388608.0f, 127.5f / 128.0f, 32767.5f / 32768.0f, 1.0f / 2147483648.0f,
};
// This is 20, a multiple of four. The two-channel test depends on that: 20 frames are whole groups
// of four, and 19 leave three over.
constexpr std::uint32_t kEdgeCount = sizeof kEdgeValues / sizeof kEdgeValues[0];

// Compares representations, because == would accept -0.0 where 0.0 is due.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every codec, in a ring laid out three ways (mono, the second channel of a stereo frame,
// the last channel of a three-channel frame), so that each stride form of the runs is used.
struct RunCase {
    std::uint32_t bytesPerSample, validBits, channels, channel;
};

// Six formats times three layouts give 18 cases. The 5-byte format is one that the codecs do not
// convert, so the runs must handle it as the one-sample functions do.
std::vector<RunCase> RunCases() {
    const std::uint32_t formats[][2] = {{1, 8}, {2, 16}, {3, 24}, {4, 24}, {4, 32}, {5, 40}};
    std::vector<RunCase> cases;
    for (const auto& f : formats)
        for (const auto& layout : {std::array<std::uint32_t, 2>{1, 0}, {2, 1}, {3, 2}})
            cases.push_back({f[0], f[1], layout[0], layout[1]});
    return cases;
}

// The channel is printed as its zero-based index: "channel 1 of 2" is the second one.
std::string Name(const RunCase& c) {
    return std::to_string(c.bytesPerSample) + " bytes, " + std::to_string(c.validBits) + " valid bits, channel " +
           std::to_string(c.channel) + " of " + std::to_string(c.channels);
}

// The ring has 20 frames and the read starts at frame 17 for 45 samples, so it wraps three times
// and ends at (17 + 45) % 20 = frame 2.
TEST(ClientRunTest, ReadsAndAddsWhatTheOneSampleReadGivesAcrossTheRingEnd) {
    constexpr std::uint32_t kRingFrames = kEdgeCount;
    for (const RunCase& c : RunCases()) {
        const std::uint32_t frameBytes = c.bytesPerSample * c.channels;
        std::vector<std::uint8_t> ring(kRingFrames * frameBytes);
        // The multiplier is odd, so the byte values repeat only after 256 bytes, and a wrong
        // stride or channel meets different data.
        for (std::size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<std::uint8_t>(i * 151 + 7);
        // Full-scale patterns in the first frames: most negative, most positive, zero.
        std::memset(ring.data(), 0, frameBytes);
        // The top byte is the last one, since samples are stored lowest byte first.
        ring[frameBytes + c.channel * c.bytesPerSample + c.bytesPerSample - 1] = 0x80;
        std::memset(ring.data() + 2 * frameBytes + c.channel * c.bytesPerSample, 0xFF, c.bytesPerSample);
        ring[2 * frameBytes + c.channel * c.bytesPerSample + c.bytesPerSample - 1] = 0x7F;
        ClientChannelRing r;
        ASSERT_TRUE(kernel::NtSuccess(r.Configure(ring.data(), static_cast<std::uint32_t>(ring.size()), frameBytes,
                                                  c.channel, c.bytesPerSample, c.validBits)));
        const ClientCodec codec = SelectClientCodec(c.bytesPerSample, c.validBits);
        // From 3 frames before the end, more than twice round the ring.
        const std::uint32_t start = kRingFrames - 3, count = 2 * kRingFrames + 5;
        // Finds each frame by modulo and converts it alone, with none of the run splitting under
        // test.
        auto reference = [&](std::uint32_t i) {
            const std::size_t frame = (start + i) % kRingFrames;
            return ReadClientSample(ring.data() + frame * frameBytes + c.channel * c.bytesPerSample, codec);
        };
        // The 9.0 filler exposes samples that were never stored. Even the unsupported format has
        // to store 0.0 in each place.
        std::vector<float> read(count, 9.0f), added(count);
        for (std::uint32_t i = 0; i < count; ++i) added[i] = kEdgeValues[i % kEdgeCount];
        const std::vector<float> before = added;
        EXPECT_EQ(r.Read(start * frameBytes, read.data(), count, false), (start + count) % kRingFrames * frameBytes)
            << Name(c);
        // The last argument makes Read add to the destination instead of replacing it.
        r.Read(start * frameBytes, added.data(), count, true);
        for (std::uint32_t i = 0; i < count; ++i) {
            EXPECT_TRUE(SameBits(read[i], reference(i))) << Name(c) << ", sample " << i;
            // The addition must really happen, even for a zero sample: -0.0 + 0.0 is +0.0, which
            // differs in its bits from an untouched -0.0.
            EXPECT_TRUE(SameBits(added[i], before[i] + reference(i))) << Name(c) << ", sample " << i;
        }
    }
}

// Twenty samples fill the ring exactly, so the returned byte position equals the starting one: (17
// + 20) % 20 is 17 again.
TEST(ClientRunTest, WritesWhatTheOneSampleWriteGivesAcrossTheRingEndFromAnySourceStride) {
    constexpr std::uint32_t kRingFrames = kEdgeCount;
    for (const RunCase& c : RunCases()) {
        const std::uint32_t frameBytes = c.bytesPerSample * c.channels;
        const ClientCodec codec = SelectClientCodec(c.bytesPerSample, c.validBits);
        // Planar source (stride 4) and every other float of an interleaved one (stride 8).
        for (const std::uint32_t sourceStride : {4u, 8u}) {
            // At stride 8 the floats in between hold 7.0. Reading one by mistake would write a
            // full-scale sample.
            std::vector<float> source(kEdgeCount * sourceStride / sizeof(float), 7.0f);
            for (std::uint32_t i = 0; i < kEdgeCount; ++i) source[i * sourceStride / sizeof(float)] = kEdgeValues[i];
            // From the start (one run), and from 3 frames before the end (two runs whose
            // lengths are not multiples of four).
            for (const std::uint32_t start : {0u, kRingFrames - 3}) {
                // Both buffers start as 0xEE, so bytes of the other channels have to match as
                // well.
                std::vector<std::uint8_t> ring(kRingFrames * frameBytes, 0xEE), expected = ring;
                for (std::uint32_t i = 0; i < kEdgeCount; ++i) {
                    const std::size_t frame = (start + i) % kRingFrames;
                    WriteClientSample(expected.data() + frame * frameBytes + c.channel * c.bytesPerSample,
                                      kEdgeValues[i], codec);
                }
                ClientChannelRing r;
                ASSERT_TRUE(kernel::NtSuccess(r.Configure(ring.data(), static_cast<std::uint32_t>(ring.size()),
                                                          frameBytes, c.channel, c.bytesPerSample, c.validBits)));
                EXPECT_EQ(r.Write(start * frameBytes, source.data(), kEdgeCount, sourceStride),
                          (start + kEdgeCount) % kRingFrames * frameBytes)
                    << Name(c);
                EXPECT_EQ(ring, expected) << Name(c) << ", source stride " << sourceStride << ", from frame " << start;
            }
        }
    }
}

TEST(DeviceSampleTest, BothChannelsInOnePassMatchTheChannelByChannelWords) {
    // Reversed, so that the two channels carry different values in each frame and a swap is
    // noticed.
    std::vector<float> right(kEdgeValues, kEdgeValues + kEdgeCount);
    std::reverse(right.begin(), right.end());
    // Whole groups of four frames, and a count that leaves three over.
    for (const std::uint32_t frames : {kEdgeCount, kEdgeCount - 1}) {
        // Sized for 20 frames in both rounds; with 19, the last frame must stay 0xEE.
        std::vector<std::uint8_t> together(kEdgeCount * kDeviceFrameBytes, 0xEE), apart = together;
        FloatToDeviceFrames(kEdgeValues, right.data(), frames, together.data());
        FloatToDeviceChannel(kEdgeValues, frames, 0, apart.data());
        FloatToDeviceChannel(right.data(), frames, 1, apart.data());
        EXPECT_EQ(together, apart) << frames << " frames";
    }
}

}  // namespace
}  // namespace quill::engine
