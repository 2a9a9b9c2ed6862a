// Streams that must never gap: every level at the common rates, and a long run with the
// device clock far off nominal. The device counts a gap for every microframe in which a
// streaming endpoint had no transfer; the markers the client plays measure the loopback
// delay, which must not move when playback follows the device clock exactly.
#include <cstdlib>
#include <string>

#include "driver/engine/stream_engine.h"
#include "tests/streaming/streaming_fixture.h"

namespace quill {
namespace {

using testing::StreamingTest;

void ExpectSteadyStream(const qz7k::VirtualQz7k& device, const clients::DiagnosticClient& client,
                        std::uint64_t minimumMarkers) {
    const qz7k::DeviceCounters counters = device.counters();
    EXPECT_EQ(counters.playbackGaps, 0u);
    EXPECT_EQ(counters.captureOverruns, 0u);
    EXPECT_EQ(counters.underrunFrames, 0u);
    EXPECT_EQ(counters.malformedPackets, 0u);
    const clients::DelayStats delay = client.delay();
    EXPECT_GE(delay.markers, minimumMarkers);
    EXPECT_EQ(delay.missed, 0u);
    EXPECT_LT(delay.maximum - delay.minimum, 0.5) << "loopback delay " << delay.minimum << " .. " << delay.maximum;
}

TEST_F(StreamingTest, EveryLevelStreamsWithoutGapsAtTheCommonRates) {
    for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
        for (std::uint32_t level = 0; level <= 9; ++level) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, level " + std::to_string(level));
            clients::DiagnosticClient& client = start(0, rate, level);
            machine().sleepForMs(1500);
            EXPECT_EQ(captureState(0), driver::kSyncRunning);
            EXPECT_EQ(streaming(0).counters().starts.load(), 1u);
            ExpectSteadyStream(device(0), client, 2);
            detach(0);
            pnp_->unplug(0);
        }
    }
}

// One virtual hour at each of the two levels takes about half a minute of wall time in the
// optimised build; the sanitizer builds run two minutes instead (QUILL_SOAK_SECONDS
// overrides both). `quillsim run --seconds 3600 --drift 500` runs the hour as well.
std::uint64_t SoakSeconds() {
    const char* text = std::getenv("QUILL_SOAK_SECONDS");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : QUILL_SOAK_DEFAULT_SECONDS;
}

TEST_F(StreamingTest, SoakWithTheDeviceClockFiveHundredPpmOffAtTwoLevels) {
    const std::uint64_t seconds = SoakSeconds();
    struct Case {
        double ppm;
        std::uint32_t level;
    };
    for (const Case c : {Case{+500, 5}, Case{-500, 1}}) {
        SCOPED_TRACE(std::to_string(c.ppm) + " ppm, level " + std::to_string(c.level));
        qz7k::DeviceOptions options;
        options.clockPpm = c.ppm;
        clients::DiagnosticClient& client = start(0, 48000, c.level, options);
        machine().sleepForMs(seconds * 1000);
        EXPECT_EQ(streaming(0).counters().starts.load(), 1u);
        // Two markers a second of client time, which runs slow with the device clock.
        ExpectSteadyStream(device(0), client, seconds * 2 * 999 / 1000 - 2);
        // Playback follows the device clock: what was queued is what the device produced.
        const auto& counters = streaming(0).counters();
        const double produced = 44100.0 * (1 + c.ppm * 1e-6) * static_cast<double>(seconds);
        EXPECT_NEAR(static_cast<double>(counters.captureFrames.load()), produced, 44100 * 0.2);
        detach(0);
        pnp_->unplug(0);
    }
}

}  // namespace
}  // namespace quill
