// getLatencies: the buffer, the kernel's latencies and the ring offsets both sides compute.
#include "asio/latencies.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::asio {
namespace {

struct LatencyCase {
    const char* name;
    KernelLatencies kernel;
    LatencyInputs in;
    ASIOLong input;
    ASIOLong output;
};

void PrintTo(const LatencyCase& c, std::ostream* os) {
    *os << c.name;
}

class Latencies : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(Latencies, BufferPlusKernelAndRingOffsets) {
    const LatencyCase& c = GetParam();
    ASIOLong input = -1;
    ASIOLong output = -1;
    ComputeLatencies(c.kernel, c.in, &input, &output);
    EXPECT_EQ(input, c.input);
    EXPECT_EQ(output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Latencies,
    ::testing::Values(
        // 256 frames at 44100 Hz, level 5: start offset 252, extra latency 143.
        LatencyCase{"AfterCreateBuffers", {200, 300}, {256, 512, 44100, 5}, 456, 300 + 252 + 143},
        LatencyCase{
            "BeforeCreateBuffersThePreferredSize", {200, 300}, {0, 256, 44100, 5}, 456, 695},
        // Level 9 at 44100 Hz: 2048 frames give (1898, 604); a stored level above 9 counts as 9.
        LatencyCase{
            "LevelAboveNineCountsAsNine", {200, 300}, {2048, 0, 44100, 12}, 2248, 300 + 1898 + 604},
        LatencyCase{
            "NegativeStoredLevelCountsAsNine", {0, 0}, {2048, 0, 44100, -1}, 2048, 1898 + 604},
        // Level 3 at 48000 Hz with its guard: (52, 111).
        LatencyCase{"Guard", {10, 20}, {96, 0, 48000, 3}, 106, 20 + 52 + 111},
        // Failed requests leave zeros: no buffer size means no ring offsets.
        LatencyCase{"NoSizeNoOffsets", {200, 300}, {0, 0, 44100, 5}, 200, 300},
        LatencyCase{"NoRateNoOffsets", {200, 300}, {256, 0, 0, 5}, 456, 300}),
    [](const ::testing::TestParamInfo<LatencyCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

TEST(RingOffsets, TheStartSequencesFigures) {
    const AsioOffsets offsets = RingOffsets(256, 44100, 5);
    EXPECT_EQ(offsets.startOffset, 252);
    EXPECT_EQ(offsets.extraLatency, 143);
}

}  // namespace
}  // namespace quill::asio
