// What the DAW concludes from the positions, time stamps and samples a driver gives it,
// without a driver: progress of the sample position, jitter, and the round trip of impulses
// through a loopback of known delay.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "sim/clients/asio_stream_meter.h"

namespace quill::clients {
namespace {

// Feeds AsioStreamMeter hand-made buffer switches and checks what it counts. For each switch
// beginPeriod takes whether the position could be read, the position, the time stamp and the
// buffer half; it returns the frame at which to write an impulse, or a negative number for none.
// The first tests stop there, while the impulse tests go through RunLoopback, which also hands
// over the input of each buffer and calls finish before reading the statistics.
constexpr std::uint32_t kFrames = 256;
constexpr double kRate = 48000;
constexpr std::uint64_t kPeriodNs = 5'333'333;  // 256 frames at 48 kHz

AsioStreamMeterConfig Config() {
    AsioStreamMeterConfig c;
    c.bufferFrames = kFrames;
    c.sampleRate = kRate;
    c.impulseAfterBuffers = 4;
    return c;
}

struct PositionCase {
    const char* what;
    std::vector<std::int64_t> positions;
    std::vector<int> indices;
    std::uint64_t missed, errors, repeats;
};

// The expected step is one buffer of 256 frames. From 512 to 1280 is three buffers, so two were
// missed; a step back, a step of 144 or no step at all is an error instead and counts no missed
// period. A repeated half is counted by itself, as the position may still be right.
TEST(AsioStreamMeter, JudgesHowThePositionMovesOn) {
    const PositionCase cases[] = {
        {"one buffer each time", {256, 512, 768, 1024}, {0, 1, 0, 1}, 0, 0, 0},
        {"two periods missed", {256, 512, 1280}, {0, 1, 0}, 2, 0, 0},
        {"went back", {256, 512, 256}, {0, 1, 0}, 0, 1, 0},
        {"part of a buffer", {256, 400}, {0, 1}, 0, 1, 0},
        {"stood still", {256, 256}, {0, 1}, 0, 1, 0},
        {"same half twice", {256, 512, 768}, {0, 0, 1}, 0, 0, 1},
    };
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.what);
        AsioStreamMeter meter(Config(), 0);
        for (std::size_t k = 0; k < c.positions.size(); ++k)
            meter.beginPeriod(true, c.positions[k], (k + 1) * kPeriodNs, c.indices[k]);
        EXPECT_EQ(meter.stats().missedPeriods, c.missed);
        EXPECT_EQ(meter.stats().positionErrors, c.errors);
        EXPECT_EQ(meter.stats().indexRepeats, c.repeats);
        EXPECT_EQ(meter.stats().lastPosition, c.positions.back());
    }
}

// The 14 ms between the first two stamps go into startupMs, so four switches leave only two jitter
// values.
TEST(AsioStreamMeter, JitterLeavesOutTheStartUpAndMeasuresLateStamps) {
    AsioStreamMeter meter(Config(), 0);
    const std::uint64_t startup = 14'000'000;
    meter.beginPeriod(true, 256, 1'000'000, 0);  // the priming buffer, handed out in start()
    meter.beginPeriod(true, 512, 1'000'000 + startup, 1);
    meter.beginPeriod(true, 768, 1'000'000 + startup + kPeriodNs, 0);
    meter.beginPeriod(true, 1024, 1'000'000 + startup + 2 * kPeriodNs + 1'000'000, 1);  // 1 ms late
    const AsioStreamStats& s = meter.stats();
    EXPECT_DOUBLE_EQ(s.startupMs, 14.0);
    ASSERT_EQ(s.jitterMs.size(), 2u);
    EXPECT_NEAR(s.jitterMs[0], 0.0, 0.001);
    EXPECT_NEAR(s.jitterMs[1], 1.0, 0.001);
}

TEST(AsioStreamMeter, TimeThatPassesWithoutThePositionIsAGap) {
    AsioStreamMeter meter(Config(), 0);
    std::uint64_t t = 1'000'000;
    meter.beginPeriod(true, 256, t, 0);
    meter.beginPeriod(true, 512, t += kPeriodNs, 1);
    meter.beginPeriod(true, 768, t += kPeriodNs, 0);
    // The position moves by one buffer, so no period counts as missed, but 20 ms are 3.75 periods
    // and three whole ones count as lost.
    meter.beginPeriod(true, 1024, t += kPeriodNs + 20'000'000, 1);  // 20 ms more for one buffer
    meter.beginPeriod(true, 1280, t += kPeriodNs + 1'500'000, 0);   // late, within a stamp's step
    EXPECT_EQ(meter.stats().missedPeriods, 0u);
    EXPECT_EQ(meter.stats().timeGaps, 1u);
    EXPECT_EQ(meter.stats().periodsLostInGaps, 3u);
}

TEST(AsioStreamMeter, AFailedPositionReadTakesTheBufferToFollowThePreviousOne) {
    AsioStreamMeter meter(Config(), 0);
    meter.beginPeriod(true, 256, kPeriodNs, 0);
    // The zeros that come with the failed read must not be taken for a position. The next good one
    // is compared with 256, the last that was read.
    meter.beginPeriod(false, 0, 0, 1);
    meter.beginPeriod(true, 768, 3 * kPeriodNs, 0);
    EXPECT_EQ(meter.stats().positionFailures, 1u);
    EXPECT_EQ(meter.stats().bufferSwitches, 3u);
    EXPECT_EQ(meter.stats().missedPeriods, 1u);  // 512 frames since the last position it saw
}

// A stream whose input is its output `delay` frames later, scaled by `gain`, as the host sees
// it: input read first, output written after, in every buffer switch.
AsioStreamStats RunLoopback(AsioStreamMeterConfig config, std::int64_t delay, float gain, int periods) {
    AsioStreamMeter meter(config, 0);
    std::map<std::int64_t, float> output;
    std::vector<float> input(kFrames);
    for (int k = 0; k < periods; ++k) {
        // The position is that of the buffer's end: the first switch reports 256 and covers frames
        // 0 to 255.
        const std::int64_t position = static_cast<std::int64_t>(k + 1) * kFrames;
        const int index = meter.beginPeriod(true, position, static_cast<std::uint64_t>(k + 1) * kPeriodNs, k & 1);
        const std::int64_t start = position - kFrames;
        // The input is made before this switch's output is stored, so an echo can only come from
        // an earlier buffer. That needs a delay of at least kFrames, which the callers keep to;
        // 256 is the shortest.
        for (std::uint32_t j = 0; j < kFrames; ++j) {
            const auto echo = output.find(start + j - delay);
            input[j] = echo != output.end() ? gain * echo->second : 0.0f;
        }
        meter.input(input.data(), kFrames);
        if (index >= 0) output[start + index] = 1.0f;
    }
    meter.finish();
    return meter.stats();
}

TEST(AsioStreamMeter, MeasuresTheLoopbackDelayOfEveryImpulse) {
    for (const std::int64_t delay : {256, 300, 1377, 5000}) {
        SCOPED_TRACE(delay);
        AsioStreamMeterConfig config = Config();
        config.reportedInputLatency = 300;
        config.reportedOutputLatency = static_cast<std::int32_t>(delay) - 300;
        const AsioStreamStats s = RunLoopback(config, delay, 0.8f, 400);
        ASSERT_GE(s.impulses.size(), 2u);
        std::set<std::int64_t> places;
        for (const AsioImpulse& i : s.impulses) {
            EXPECT_TRUE(i.wasFound());
            EXPECT_EQ(i.measured, delay);
            EXPECT_EQ(i.reported(), delay);
            EXPECT_FLOAT_EQ(static_cast<float>(i.peak), 0.8f);
            places.insert(i.written % kFrames);
        }
        EXPECT_GT(places.size(), 1u) << "impulses sit at different places in their buffers";
    }
}

TEST(AsioStreamMeter, AnEchoBelowTheThresholdIsNotFound) {
    const AsioStreamStats s = RunLoopback(Config(), 600, 0.05f, 200);
    ASSERT_FALSE(s.impulses.empty());
    for (const AsioImpulse& i : s.impulses) EXPECT_FALSE(i.wasFound());
}

TEST(AsioStreamMeter, AWindowCutShortCountsOnlyIfItsEchoWasSeen) {
    AsioStreamMeterConfig config = Config();
    config.impulseSpacingBuffers = 100;  // the window outlasts the stream
    // The first impulse goes out in period 4 and its echo arrives 600 frames later.
    EXPECT_EQ(RunLoopback(config, 600, 1.0f, 10).impulses.size(), 1u);
    // Five periods end at frame 1280, before the echo is due, so the open window is dropped. Ten
    // end at 2560, past it.
    EXPECT_TRUE(RunLoopback(config, 600, 1.0f, 5).impulses.empty());
}

TEST(AsioStreamMeter, WaitsHalfASecondOfBuffersBeforeTheFirstImpulse) {
    AsioStreamMeterConfig config;
    config.sampleRate = kRate;
    // Half a second is 24000 frames: 375 buffers of 64 are held to 50, 23.4 buffers of 1024 round
    // up to 24, and 3 buffers of 8192 are raised to 8.
    for (const auto& [frames, settle] : {std::pair{64u, 50u}, std::pair{1024u, 24u}, std::pair{8192u, 8u}}) {
        config.bufferFrames = frames;
        EXPECT_EQ(AsioStreamMeter(config, 0).settleBuffers(), settle) << frames;
    }
}

}  // namespace
}  // namespace quill::clients
