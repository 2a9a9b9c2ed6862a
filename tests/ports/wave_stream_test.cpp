// Wave streams on the pins: formats refused at creation, buffer and notification sizes,
// position arithmetic, one stream per direction, how the rest of the driver sees a
// running stream (query-remove, the rate requests), the capture start delay, and state
// switches while the completions run.
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "driver/ports/wave_miniport.h"
#include "shared/profile_settings.h"
#include "tests/ports/ports_fixture.h"

namespace quill::testing {
namespace {

using namespace quill::audio;
using sim::audio::ClientFormat;

class WaveStreamTest : public PortsTest {
protected:
    void SetUp() override {
        PortsTest::SetUp();
        plugDevice(RateBits({44100, 48000, 96000}));
        ASSERT_TRUE(setRate(48000));
    }
};

TEST_F(WaveStreamTest, StreamsOutsideTheFormatRulesAreRefusedAtCreation) {
    struct Case {
        const char* what;
        ClientFormat format;
        bool capture;
    };
    const Case cases[] = {
        {"another supported rate", {96000, 2, 16, 0, false}, false},
        {"one channel", {48000, 1, 16, 0, false}, false},
        {"three channels", {48000, 3, 16, 0, false}, true},
        {"8 bits", {48000, 2, 8, 0, false}, false},
        {"20 valid bits", {48000, 2, 24, 20, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::audio::PinHandle pin;
        const auto format = sim::audio::MakeWaveFormat(c.format);
        EXPECT_EQ(pin.open(adapter(), c.capture ? "WaveIn1-1" : "WaveOut1-1", c.capture ? 0 : 1,
                           reinterpret_cast<const KsDataFormat*>(format.data())),
                  kernel::STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(pin.isOpen());
    }
    // Float samples and an inconsistent block align.
    auto format = sim::audio::MakeWaveFormat({48000, 2, 32, 32, true});
    auto* x = reinterpret_cast<KsDataFormatWaveFormatExtensible*>(format.data());
    x->waveFormatExt.subFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    sim::audio::PinHandle pin;
    EXPECT_EQ(pin.open(adapter(), "WaveOut1-1", 1, &x->dataFormat), kernel::STATUS_INVALID_PARAMETER);
    x->waveFormatExt.subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    x->waveFormatExt.format.blockAlign = 4;
    EXPECT_EQ(pin.open(adapter(), "WaveOut1-1", 1, &x->dataFormat), kernel::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(context(0)->waves.ActiveCount(), 0u);
}

TEST_F(WaveStreamTest, BufferHoldsOneHundredMillisecondsOfTheStreamFormat) {
    struct Case {
        std::uint32_t rate;
        ClientFormat format;
        std::uint32_t bytes;
    };
    for (const Case& c : {Case{48000, {48000, 2, 16, 0, false}, 19'200}, Case{96000, {96000, 2, 24, 24, true}, 57'600}}) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(setRate(c.rate));
        auto& stream = client(false, c.format);
        ASSERT_EQ(stream.open(), kernel::STATUS_SUCCESS);
        EXPECT_EQ(stream.bufferBytes(), c.bytes);
        stream.close();
    }
}

TEST_F(WaveStreamTest, NotificationIntervalIsTheTransferLengthOfTheBufferLevel) {
    auto& stream = client(false, {48000, 2, 16, 0, false});
    ASSERT_EQ(stream.open(), kernel::STATUS_SUCCESS);
    std::uint32_t framing = 0;
    EXPECT_EQ(stream.pin().setNotificationFreq(10, &framing), 3u);  // level 5
    EXPECT_EQ(framing, 3u * 48u * 4u);
}

TEST_F(WaveStreamTest, NormalizePhysicalPositionTurnsBytesIntoHundredNanoseconds) {
    auto& stream = client(false, {48000, 2, 16, 0, false});
    ASSERT_EQ(stream.open(), kernel::STATUS_SUCCESS);
    struct Case {
        std::int64_t bytes, units;
    };
    for (const Case& c : {Case{19'200, 1'000'000}, Case{0, 0}, Case{4, 208}, Case{192'000, 10'000'000}}) {
        std::int64_t position = c.bytes;
        ASSERT_EQ(stream.pin().normalize(&position), kernel::STATUS_SUCCESS);
        EXPECT_EQ(position, c.units) << c.bytes;
    }
}

TEST_F(WaveStreamTest, ASecondStreamOnOneDirectionIsRefused) {
    auto& first = client(true, {48000, 2, 16, 0, false});
    ASSERT_EQ(first.open(), kernel::STATUS_SUCCESS);
    auto& second = client(true, {48000, 2, 16, 0, false});
    EXPECT_EQ(second.open(), kernel::STATUS_DEVICE_BUSY);  // the pin allows one instance
    // Past the pin's limit, the miniport's stream record refuses a second attach itself.
    driver::ports::WaveSubdevice& capture = context(0)->waves.subdevices[1];
    ASSERT_NE(capture.liveMiniport, nullptr);
    const auto format = sim::audio::MakeWaveFormat({48000, 2, 16, 0, false});
    IMiniportWaveCyclicStream* stream = nullptr;
    IDmaChannel* dma = nullptr;
    IServiceGroup* group = nullptr;
    EXPECT_EQ(capture.liveMiniport->NewStream(&stream, nullptr, kernel::PoolType::NonPagedNx, 0, true,
                                              reinterpret_cast<const KsDataFormat*>(format.data()), &dma, &group),
              kernel::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(context(0)->waves.ActiveCount(), 1u);
    first.close();
    auto& third = client(true, {48000, 2, 16, 0, false});
    EXPECT_EQ(third.open(), kernel::STATUS_SUCCESS);
}

TEST_F(WaveStreamTest, QueryRemoveIsRefusedWhileAWaveStreamRunsAndPassesOnceItClosed) {
    auto& stream = client(false, {48000, 2, 16, 0, false});
    ASSERT_EQ(stream.open(), kernel::STATUS_SUCCESS);
    ASSERT_EQ(stream.run(), kernel::STATUS_SUCCESS);
    machine().sleepForMs(50);
    EXPECT_EQ(pnp_->remove(0), kernel::STATUS_DEVICE_BUSY);
    ASSERT_NE(context(0), nullptr);
    stream.close();
    EXPECT_EQ(pnp_->remove(0), kernel::STATUS_SUCCESS);
}

TEST_F(WaveStreamTest, RateRequestsSeeTheWaveStream) {
    user::Handle h = open(1);
    ASSERT_NE(h, user::kInvalidHandle);
    auto ask = [&](std::uint32_t code, std::uint32_t size, std::uint32_t rate) {
        std::vector<std::uint8_t> record(size, 0);
        if (size >= 8) std::memcpy(record.data() + 4, &rate, 4);
        EXPECT_TRUE(request(h, code, record));
        return record;
    };
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_WAVE_ACTIVE, 4, 0), 0), 0u);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_CAN_SAMPLE_RATE, 12, 96000), 8), 1u);
    auto& stream = client(false, {48000, 2, 16, 0, false});
    ASSERT_EQ(stream.open(), kernel::STATUS_SUCCESS);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_WAVE_ACTIVE, 4, 0), 0), 1u);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_CAN_SAMPLE_RATE, 12, 96000), 8), 0u);
    EXPECT_EQ(Word(ask(IOCTL_QDRV_CAN_SAMPLE_RATE, 12, 48000), 8), 1u);
    // The panel cannot move the rate under the stream.
    EXPECT_FALSE(setRate(96000));
    stream.close();
    EXPECT_EQ(Word(ask(IOCTL_QDRV_GET_WAVE_ACTIVE, 4, 0), 0), 0u);
    close(h);
}

// The rate row's latency and extra columns come from the user's settings record: whatever
// they hold, the capture start delay is their sum plus the queued transfers, clamped to the
// microframes of the 100 ms ring.
TEST_F(WaveStreamTest, CaptureStartDelayStaysWithinTheRingForAnyRateRowFromTheSettings) {
    constexpr std::uint32_t kQueued = 8 * 12;  // level 5: 4 transfers of 3 ms, in microframes
    constexpr std::uint32_t kRing = 8 * driver::ports::kBufferMs;
    struct Case {
        std::int32_t latency, extra;
        std::uint32_t delay;
    };
    const Case cases[] = {
        {16, 0, kQueued + 16},  // the built-in row
        {-50, 0, kQueued - 50},
        {INT32_MAX, 1, kRing},
        {INT32_MAX, INT32_MAX, kRing},
        {INT32_MIN, -1, 0},
        {INT32_MIN, INT32_MIN, 0},
        {-200, 0, 0},
    };
    user::Handle h = open(1);
    ASSERT_NE(h, user::kInvalidHandle);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.latency << " + " << c.extra);
        std::vector<std::uint8_t> record(kSettingsRecordBytes, 0);
        ASSERT_TRUE(request(h, IOCTL_QDRV_GET_SETTINGS, record));
        ProfileSettings settings;
        std::memcpy(&settings, record.data(), sizeof settings);
        RateRow* row = FindRateRow(settings.rateTable, 48000);
        ASSERT_NE(row, nullptr);
        row->latencyMicroframes = c.latency;
        row->extraMicroframes = c.extra;
        std::memcpy(record.data(), &settings, sizeof settings);
        // Nothing streams: the settings apply at once.
        ASSERT_TRUE(request(h, IOCTL_QDRV_SET_SETTINGS, record));

        auto& stream = client(true, {48000, 2, 16, 0, false});
        ASSERT_EQ(stream.open(), kernel::STATUS_SUCCESS);
        EXPECT_EQ(context(0)->waves.subdevices[1].records[1].StartDelay(), c.delay);
        stream.close();
    }
    close(h);
}

// The port switches a stream's state and reads its position on a thread of its own while
// the completions deliver, render and move the position: the port side and the nodes meet
// under the Mixer's lock (the thread sanitizer build reports any access that does not), and
// the position stays a whole frame inside the buffer.
TEST_F(WaveStreamTest, StateSwitchesAndPositionReadsRaceNothingWhileStreaming) {
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        sim::audio::PinHandle pin;
        const auto format = sim::audio::MakeWaveFormat({48000, 2, 16, 0, false});
        ASSERT_EQ(pin.open(adapter(), capture ? "WaveIn1-1" : "WaveOut1-1", capture ? 0 : 1,
                           reinterpret_cast<const KsDataFormat*>(format.data())),
                  kernel::STATUS_SUCCESS);
        const std::uint32_t bytes = pin.bufferSize();
        ASSERT_EQ(pin.setState(KsState::Run), kernel::STATUS_SUCCESS);
        machine().sleepForMs(30);

        std::atomic<bool> done{false};
        std::atomic<int> badPositions{0};
        // A thread the machine did not start: it runs alongside the completions.
        std::thread port([&] {
            for (int i = 0; i < 500; ++i) {
                for (KsState state : {KsState::Pause, KsState::Run, KsState::Stop, KsState::Run}) {
                    pin.setState(state);
                    std::uint32_t position = 0;
                    pin.position(&position);
                    if (position >= bytes || position % 4 != 0) ++badPositions;
                }
            }
            done = true;
        });
        while (!done) machine().sleepForMs(1);
        port.join();
        EXPECT_EQ(badPositions, 0);

        // Still running: the position moves.
        std::uint32_t before = 0, after = 0;
        ASSERT_EQ(pin.position(&before), kernel::STATUS_SUCCESS);
        machine().sleepForMs(50);  // past the capture start delay
        ASSERT_EQ(pin.position(&after), kernel::STATUS_SUCCESS);
        EXPECT_NE(before, after);
        pin.close();
    }
}

}  // namespace
}  // namespace quill::testing
