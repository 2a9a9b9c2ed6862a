// The input and output latencies reported to the ASIO driver, and the converter delays they
// are computed with.
#include <gtest/gtest.h>

#include "driver/engine/profile_filter_delay.h"
#include "profile/names.h"
#include "shared/profile_latency.h"

namespace quill {
namespace {

struct LatencyCase {
    const char* what;
    AsioLatencyInputs in;
    std::uint32_t input;
    std::uint32_t output;
};

class AsioLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(AsioLatency, InputAndOutput) {
    const LatencyCase& c = GetParam();
    EXPECT_EQ(AsioInputLatency(c.in), c.input) << c.what;
    EXPECT_EQ(AsioOutputLatency(c.in), c.output) << c.what;
}

// Worked by hand from the formulas:
// output = Dren + floor(Rc floor(vd/2) / Rd) + (T_n T_ms Rc + 500) / 1000
// input  = f + g/100 + (g mod 100 > 0), f = a(c+Dcap)/b, g = a(c+Dcap+e)100/b - (f + ae/b)100
INSTANTIATE_TEST_SUITE_P(
    Cases, AsioLatency,
    ::testing::Values(
        // Equal rates, identity filters: f = 50, g = 0; output 3 + 47 + 529.
        LatencyCase{"44100 level 5", {44100, 44100, 94, 3, 3, 5}, 50, 579},
        // a = 480, b = 441: f = 30720/441 = 69, g = 12081 - (69 + 51)100 = 81 -> 70;
        // output 17 + 2256000/44100 = 51 + 576500/1000 = 576.
        LatencyCase{"48000 level 5", {48000, 44100, 94, 17, 17, 5}, 70, 644},
        // Level 0 at 96000: a = 960, f = 960 x 64 / 441 = 139, g = 24163 - (139 + 102)100 = 63
        // -> 140; output 33 + 96000 x 47 / 44100 (102) + (2 x 96000 + 500) / 1000 (192).
        LatencyCase{"96000 level 0", {96000, 44100, 94, 17, 33, 0}, 140, 327},
        // A device rate below 100 Hz has no hundreds: input 0 rather than a division by zero.
        LatencyCase{"device rate 50", {44100, 50, 94, 3, 3, 5}, 0, 3 + 44100 * 47 / 50 + 529},
        LatencyCase{"device rate 0", {44100, 0, 94, 3, 3, 5}, 0, 0}),
    testing::NameFromWhat{});

TEST(ConverterDelay, PerClientRate) {
    struct Case {
        std::uint32_t clientRate;
        std::uint32_t capture;  // 44100 -> client rate
        std::uint32_t render;   // client rate -> 44100
    };
    // Every client rate has real filters both ways; the two highest run two stages.
    const Case cases[] = {{44100, 3, 3},     {48000, 17, 17},  {88200, 17, 33},  {96000, 17, 33},
                          {192000, 17, 49},  {32000, 21, 17},  {176400, 17, 49}, {384000, 22, 149}};
    for (const Case& c : cases) {
        EXPECT_EQ(driver::ConverterDelay(44100, c.clientRate), c.capture) << c.clientRate;
        EXPECT_EQ(driver::ConverterDelay(c.clientRate, 44100), c.render) << c.clientRate;
    }
}

TEST(ConverterDelay, LatencyInputsFromTheSettingsBlock) {
    ProfileSettings settings = DefaultProfileSettings();
    settings.bufferLevel = 12;
    const AsioLatencyInputs in = driver::MakeAsioLatencyInputs(settings, 48000, 44100, 48000);
    EXPECT_EQ(in.deviceLatencySamples, 94);
    EXPECT_EQ(in.captureFilterDelay, 17u);
    EXPECT_EQ(in.renderFilterDelay, 17u);
    EXPECT_EQ(in.level, 9u);
    // A device rate missing from the table contributes no converter latency.
    EXPECT_EQ(driver::MakeAsioLatencyInputs(settings, 48000, 22050, 48000).deviceLatencySamples, 0);
}

}  // namespace
}  // namespace quill
