// The system's own sound through the virtual QZ-7K's loopback: a tone rendered through
// WaveOut1-1 comes back through WaveIn1-1 at every offered rate and every format.
#include <cmath>

#include "tests/ports/ports_fixture.h"

namespace quill::testing {
namespace {

using sim::audio::ClientFormat;

// loop opens a render and a capture client with the same format, runs both for some virtual time
// and returns the recorded level, which the callers compare with that of the tone. On the way it
// checks the statistics of both clients and the device's gap counter. The device must be plugged
// and set to the format's rate beforehand.
class EndToEndTest : public PortsTest {
protected:
    // Plays and records for ms of virtual time; returns the recorded level (RMS) after the
    // first 100 ms.
    double loop(const ClientFormat& format, std::uint64_t ms) {
        auto& render = renderTone(format);
        auto& capture = client(true, format);
        EXPECT_EQ(render.open(), kernel::STATUS_SUCCESS);
        EXPECT_EQ(capture.open(), kernel::STATUS_SUCCESS);
        // EXPECT lets the function go on after a failed open; 0.0 then fails the caller's level
        // check as well.
        if (!render.isOpen() || !capture.isOpen()) return 0.0;
        render.run();
        capture.run();
        machine().sleepForMs(ms);
        const auto r = render.stats();
        const auto c = capture.stats();
        EXPECT_EQ(r.glitches, 0u) << "render stalls " << r.stalls << " underruns " << r.underruns;
        EXPECT_EQ(c.glitches, 0u) << "capture stalls " << c.stalls << " jumps " << c.jumps;
        // Allows 100 ms for the start: at 48000 Hz and 300 ms, more than 9600 frames must have
        // moved.
        EXPECT_GT(r.framesMoved, format.rate * (ms - 100) / 1000);
        EXPECT_GT(c.notifications, 0u);
        const std::vector<float> recorded = capture.recorded();
        // Counts samples, not frames: 48000 / 10 * 2 channels = 9600 values, which keeps the start
        // of the stream out of the level.
        const std::size_t skip = format.rate / 10 * format.channels;
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t i = skip; i < recorded.size(); ++i, ++n) sum += recorded[i] * recorded[i];
        render.close();
        capture.close();
        EXPECT_EQ(device_->counters().playbackGaps, 0u);
        return n != 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
    }
};

TEST_F(EndToEndTest, EveryOfferedRateLoopsBackWithoutGlitches) {
    plugDevice();
    // 352800 is left out here, because that rate has no wave port to open; the last test covers
    // it.
    for (std::uint32_t rate : {32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u, 384000u}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(setRate(rate));
        // A 0.5 full-scale sine has an RMS of about 0.354.
        EXPECT_NEAR(loop({rate, 2, 16, 0, false}, 400), 0.354, 0.03);
    }
}

TEST_F(EndToEndTest, EverySupportedFormatLoopsBack) {
    plugDevice(RateBits({44100, 48000, 96000}));
    ASSERT_TRUE(setRate(48000));
    for (const ClientFormat& f : {ClientFormat{48000, 2, 16, 0, false}, ClientFormat{48000, 2, 24, 0, false},
                                  ClientFormat{48000, 2, 32, 0, false}, ClientFormat{48000, 2, 16, 16, true},
                                  ClientFormat{48000, 2, 24, 24, true}, ClientFormat{48000, 2, 32, 24, true},
                                  ClientFormat{48000, 2, 32, 32, true}}) {
        SCOPED_TRACE(::testing::Message() << f.bits << "/" << f.validBits << (f.extensible ? " extensible" : " pcm"));
        EXPECT_NEAR(loop(f, 300), 0.354, 0.03);
    }
}

TEST_F(EndToEndTest, At352800TheSystemHasNoWavePortToOpen) {
    plugDevice();
    ASSERT_TRUE(setRate(352800));
    sim::audio::SystemAudioClient::Options o;
    o.format = {352800, 2, 16, 0, false};
    sim::audio::SystemAudioClient stream(adapter(), o);
    EXPECT_EQ(stream.open(), kernel::STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace quill::testing
