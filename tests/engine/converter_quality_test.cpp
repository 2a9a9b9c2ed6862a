// Quality of every conversion, measured through the Mixer as quillsim convert does: a
// broken table, index or step falls far below these floors. And a long sweep through each
// converter shows no discontinuity at the engine's block boundaries.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/engine/conversion_plan.h"
#include "support/sim_fixture.h"
#include "tools/quillsim/converter_quality.h"
#include "tools/quillsim/converter_run.h"

namespace quill::tools {
namespace {

struct Direction {
    std::uint32_t from, to;
};

std::vector<Direction> AllDirections() {
    std::vector<Direction> all;
    for (std::uint32_t rate : engine::kClientRates) {
        all.push_back({rate, engine::kDeviceStreamingRate});
        if (rate != engine::kDeviceStreamingRate) all.push_back({engine::kDeviceStreamingRate, rate});
    }
    return all;
}

std::string Name(const ::testing::TestParamInfo<Direction>& info) {
    return std::to_string(info.param.from) + "_to_" + std::to_string(info.param.to);
}

class ConverterQualityTest : public quill::testing::SimTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(ConverterQualityTest, MeetsItsFloorsAndItsDelay) {
    ConverterQuality q;
    std::string error;
    ASSERT_TRUE(MeasureConverter(GetParam().from, GetParam().to, &q, &error)) << error;
    for (const std::string& missed : CheckFloors(q)) ADD_FAILURE() << missed;
    // The measured delay agrees with the one reported for latencies within a frame.
    EXPECT_NEAR(q.delayInputFrames, q.filterDelay, 1.0);
}

// A logarithmic sweep at -6 dBFS through the converter, 1 ms render steps and microframe
// capture packets: the second difference of the output never exceeds what a sine at the
// sweep's local frequency allows, so no frame was dropped, repeated or mixed up.
TEST_P(ConverterQualityTest, ALongSweepHasNoDiscontinuities) {
    const Direction d = GetParam();
    const double top = 0.4 * std::min(d.from, d.to);
    const double seconds = 3.0, low = 20.0;
    StereoSignal in;
    in.rate = d.from;
    const auto frames = static_cast<std::size_t>(seconds * d.from);
    const double k = std::log(top / low) / seconds;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / d.from;
        const auto x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * low * (std::exp(k * t) - 1.0) / k));
        in.left.push_back(x);
        in.right.push_back(-x);
    }
    StereoSignal out;
    std::string error;
    const bool ok = d.to == engine::kDeviceStreamingRate ? RunRender(in, &out, &error) : RunCapture(in, d.to, &out, &error);
    ASSERT_TRUE(ok) << error;
    const std::size_t guard = 4 * engine::FilterDelay(d.from, d.to) * d.to / d.from + 64;
    ASSERT_GT(out.frames(), 2 * guard);
    std::size_t worst = 0;
    double worstRatio = 0;
    for (std::size_t j = guard; j + guard < out.frames(); ++j) {
        // The sweep's frequency a few milliseconds later bounds the local curvature.
        const double t = static_cast<double>(j) / d.to + 0.005;
        const double w = 2.0 * M_PI * std::min(top, low * std::exp(k * t)) / d.to;
        // Plus what the spread of the phase gains (up to 6e-4 of the level) adds from one
        // output to the next; a dropped or repeated frame above 100 Hz is well beyond both.
        const double bound = 0.5 * 1.02 * w * w + 4 * 6e-4 * 0.5 + 2e-6;
        const double second = std::fabs(out.left[j + 1] - 2.0 * out.left[j] + out.left[j - 1]);
        if (second / bound > worstRatio) {
            worstRatio = second / bound;
            worst = j;
        }
        // A 24-bit step apart at most (the device format clears the low byte), filtered.
        ASSERT_NEAR(out.left[j], -out.right[j], 1e-6) << "channels stay apart at frame " << j;
    }
    EXPECT_LE(worstRatio, 1.0) << "discontinuity at output frame " << worst;
}

INSTANTIATE_TEST_SUITE_P(EveryRate, ConverterQualityTest, ::testing::ValuesIn(AllDirections()), Name);

}  // namespace
}  // namespace quill::tools
