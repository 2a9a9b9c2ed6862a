// A DAW through the real ASIO driver, end to end: installed and registered as the installer
// does, discovered in the registry, created through COM, streaming over the virtual QZ-7K's
// loopback. It plays and records at every rate and buffer level without missing a period,
// finds its impulses again, lives through reset requests whichever way it answers them, and a
// DAW that dies mid-stream leaves the device to the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>

#include "driver/driver_fixture.h"
#include "shared/control_codes.h"
#include "shared/profile_settings.h"
#include "sim/asio_driver_install.h"
#include "sim/clients/asio_host.h"

namespace quill::testing {
namespace {

using clients::AsioHost;
using clients::AsioHostOptions;
using clients::AsioHostReport;
using clients::AsioResetBehaviour;

// Runs a simulated DAW against the ASIO driver and judges it by the report the host leaves behind.
// SetUp installs and registers both the 32-bit driver and the other one before each test. A test
// then usually plugs the device, starts a host, sleeps in virtual time, stops the host and reads
// its report; streaming tests end in ExpectCleanStream. Settings written while a host streams
// reach it as a reset request, and the onReset option decides whether it recreates the driver,
// streams on or dies.
class AsioHostTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        for (const bool is32Bit : {false, true}) {
            clients::InstallAsioDriver(machine(), is32Bit);
            ASSERT_EQ(clients::RegisterAsioDriver(machine(), is32Bit), com::S_OK);
        }
    }

    // The panel's settings: read, optionally a new buffer level, written back. Writing them
    // makes the driver ask every ASIO host to reset.
    void writeSettings(int level = -1) {
        const user::Handle h = open(1);
        ASSERT_NE(h, user::kInvalidHandle);
        std::vector<std::uint8_t> record(kSettingsRecordBytes);
        ASSERT_TRUE(request(h, IOCTL_QDRV_GET_SETTINGS, record));
        // With the default of -1 the record goes back unchanged, which still counts as a new
        // setting: the tests that call this without a level expect a reset request.
        if (level >= 0) {
            const auto value = static_cast<std::int32_t>(level);
            std::memcpy(record.data() + offsetof(ProfileSettings, bufferLevel), &value, sizeof value);
        }
        ASSERT_TRUE(request(h, IOCTL_QDRV_SET_SETTINGS, record));
        close(h);
    }

    std::unique_ptr<AsioHost> startHost(AsioHostOptions options) {
        auto host = std::make_unique<AsioHost>(machine(), std::move(options));
        host->Start();
        // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns
        // void. A host that never gets to stream is therefore still returned, and its test goes
        // on. Waiting here also means that the sleeps in the tests count streaming time, not
        // start-up.
        EXPECT_TRUE(host->WaitStreaming(2000)) << host->report().stoppedBecause;
        return host;
    }

    static AsioHostOptions Daw(double rate = 48000, bool is32Bit = false) {
        AsioHostOptions o;
        o.sampleRate = rate;
        o.is32Bit = is32Bit;
        return o;
    }

    // What a fault-free stream must show.
    static void ExpectCleanStream(const AsioHostReport& r) {
        EXPECT_EQ(r.stoppedBecause, "");
        for (const clients::AsioCallFailure& f : r.failures) {
            if (r.startAnsweredByReset(f)) continue;
            ADD_FAILURE() << f.call << " failed with " << f.result << " on instance " << f.instance;
        }
        EXPECT_TRUE(r.streamed());
        EXPECT_GT(r.stream.bufferSwitches, 0u);
        EXPECT_EQ(r.stream.missedPeriods, 0u);
        EXPECT_EQ(r.stream.timeGaps, 0u);
        EXPECT_EQ(r.stream.positionErrors, 0u);
        EXPECT_EQ(r.stream.positionFailures, 0u);
        EXPECT_EQ(r.transportBackwards, 0u);
        // Without an impulse the loop below would check nothing and pass. The ASSERT leaves only
        // this helper, so the calling test still runs on.
        ASSERT_FALSE(r.stream.impulses.empty());
        for (const clients::AsioImpulse& i : r.stream.impulses) EXPECT_TRUE(i.wasFound()) << "written at " << i.written;
    }
};

// ---- every rate and level -------------------------------------------------------------------

class AsioHostRateLevelTest : public AsioHostTest,
                              public ::testing::WithParamInterface<std::tuple<double, int>> {};

TEST_P(AsioHostRateLevelTest, PlaysAndRecordsWithoutMissingAPeriod) {
    const auto [rate, level] = GetParam();
    plug(0);
    // Written before the host exists, so the driver is created with this level and no host has to
    // be reset for it.
    writeSettings(level);
    AsioHostOptions options = Daw(rate);
    // Two seconds of samples, for example 96000 frames at 48 kHz; the 2500 ms of streaming below
    // leave half a second to spare.
    options.recordFrames = static_cast<std::uint32_t>(2 * rate);
    auto host = startHost(options);
    machine().sleepForMs(2500);
    host->Stop();
    const AsioHostReport& r = host->report();
    ExpectCleanStream(r);
    ASSERT_FALSE(r.instances.empty());
    const clients::AsioDriverProbe& p = r.instances.front();
    EXPECT_EQ(p.rate, rate);
    EXPECT_GT(p.inputLatency, p.bufferFrames - 1) << "the input latency holds at least one buffer";
    std::int64_t lo = 0, hi = 0;
    bool first = true;
    for (const clients::AsioImpulse& i : r.stream.impulses) {
        if (!i.wasFound()) continue;
        lo = first ? i.measured : std::min(lo, i.measured);
        hi = first ? i.measured : std::max(hi, i.measured);
        first = false;
    }
    // The table the lead reads: reported against measured.
    std::printf("[ round trip ] %6.0f Hz level %d: buffer %5d, reported %d + %d = %d, measured %lld..%lld, "
                "difference %+lld..%+lld frames, jitter max %.3f ms, reset requests %llu\n",
                rate, level, p.bufferFrames, p.inputLatency, p.outputLatency, p.inputLatency + p.outputLatency,
                static_cast<long long>(lo), static_cast<long long>(hi),
                static_cast<long long>(lo - (p.inputLatency + p.outputLatency)),
                static_cast<long long>(hi - (p.inputLatency + p.outputLatency)),
                r.stream.jitterMs.empty() ? 0.0 : *std::max_element(r.stream.jitterMs.begin(), r.stream.jitterMs.end()),
                static_cast<unsigned long long>(r.resetRequests));
    // Both stay 0 if no impulse was found, which would pass here, but ExpectCleanStream has
    // already reported that case.
    EXPECT_EQ(lo, hi) << "the round trip stays the same from impulse to impulse";
    // The tone written on output 1 (half of full scale) comes back on input 1.
    const std::vector<float>& tone = r.recorded[1];
    // More than one second recorded also keeps the index below from wrapping around, as it
    // subtracts half a second from an unsigned size.
    ASSERT_GT(tone.size(), static_cast<std::size_t>(rate));
    double power = 0;
    // Only the last half second counts, 24000 samples at 48 kHz, so silence at the start does not
    // pull the mean down.
    for (std::size_t i = tone.size() - static_cast<std::size_t>(rate / 2); i < tone.size(); ++i) power += tone[i] * tone[i];
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so readings from about
    // 0.334 to 0.374 pass.
    EXPECT_NEAR(std::sqrt(power / (rate / 2)), 0.5 / std::sqrt(2.0), 0.02);
}

INSTANTIATE_TEST_SUITE_P(RatesAndLevels, AsioHostRateLevelTest,
                         ::testing::Combine(::testing::Values(32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0,
                                                                              352800.0, 384000.0),
                                            ::testing::Values(0, 5, 9)),
                         [](const auto& param) {
                             // The rate is cast to int because a test name may hold only letters,
                             // digits and underscores, and to_string of a double would bring in a
                             // decimal point: 44100.0 at level 5 becomes 44100Hz_level5.
                             return std::to_string(static_cast<int>(std::get<0>(param.param))) + "Hz_level" +
                                    std::to_string(std::get<1>(param.param));
                         });

// ---- reset requests -------------------------------------------------------------------------

TEST_F(AsioHostTest, ANewSettingOfThePanelMakesTheHostRecreateTheDriverAndStreamOn) {
    plug(0);
    auto host = startHost(Daw());
    machine().sleepForMs(1000);
    writeSettings(7);  // the user picks another buffer level in the panel
    machine().sleepForMs(1500);
    host->Stop();
    const AsioHostReport& r = host->report();
    EXPECT_EQ(r.resetRequests, 1u);
    EXPECT_EQ(r.recreations, 1u);
    ASSERT_EQ(r.instances.size(), 2u);
    EXPECT_TRUE(r.instances[1].started);
    EXPECT_NE(r.instances[1].bufferFrames, r.instances[0].bufferFrames) << "the new instance uses the new level's size";
    ExpectCleanStream(r);
    // ExpectCleanStream would be content with impulses of the first instance alone, so one found
    // by the second is asked for separately.
    EXPECT_TRUE(std::any_of(r.stream.impulses.begin(), r.stream.impulses.end(),
                            [](const clients::AsioImpulse& i) { return i.instance == 1 && i.wasFound(); }))
        << "the recreated driver carries impulses too";
}

TEST_F(AsioHostTest, AHostThatIgnoresTheResetRequestStreamsOnWithItsDriver) {
    plug(0);
    AsioHostOptions options = Daw();
    options.onReset = AsioResetBehaviour::Ignore;
    auto host = startHost(options);
    machine().sleepForMs(1000);
    writeSettings();
    machine().sleepForMs(1000);
    host->Stop();
    const AsioHostReport& r = host->report();
    EXPECT_EQ(r.resetRequests, 1u);
    EXPECT_EQ(r.recreations, 0u);
    EXPECT_EQ(r.instances.size(), 1u);
    // Two virtual seconds of 256-frame buffers at 48 kHz, without a gap around the request.
    EXPECT_GE(r.stream.bufferSwitches, 370u);
    ExpectCleanStream(r);
}

// ---- a host that dies -----------------------------------------------------------------------

TEST_F(AsioHostTest, AHostKilledMidStreamLeavesTheDeviceToTheNextOne) {
    plug(0);
    auto dying = startHost(Daw());
    machine().sleepForMs(1000);
    // Kill takes the place of Stop, so this host never goes through the orderly end the other
    // tests use. Its object stays alive to the end of the test, so destroying it cannot be what
    // frees the device.
    dying->Kill();
    EXPECT_TRUE(dying->Dead());
    EXPECT_GT(dying->report().stream.bufferSwitches, 100u);

    auto next = startHost(Daw(44100));
    machine().sleepForMs(1500);
    next->Stop();
    ExpectCleanStream(next->report());
}

TEST_F(AsioHostTest, AHostThatDiesOnTheResetRequestLeavesTheDeviceToTheNextOne) {
    plug(0);
    AsioHostOptions options = Daw();
    options.onReset = AsioResetBehaviour::Die;
    auto dying = startHost(options);
    machine().sleepForMs(1000);
    writeSettings();
    machine().sleepForMs(50);
    // Dead is asked before Stop, so the reset request, not the Stop, must have ended the host.
    EXPECT_TRUE(dying->Dead());
    dying->Stop();
    EXPECT_TRUE(dying->report().killed);

    auto next = startHost(Daw());
    machine().sleepForMs(1500);
    next->Stop();
    ExpectCleanStream(next->report());
}

// ---- the 32-bit host ------------------------------------------------------------------------

TEST_F(AsioHostTest, A32BitHostFindsThe32BitDriverAndStreams) {
    plug(0);
    auto host = startHost(Daw(48000, true));
    machine().sleepForMs(2000);
    host->Stop();
    const AsioHostReport& r = host->report();
    // Both drivers are registered, yet the host must list one only: the one registered for its own
    // bitness.
    ASSERT_EQ(r.drivers.size(), 1u);
    EXPECT_NE(r.drivers[0].server.find("Quillasio32.dll"), std::string::npos) << r.drivers[0].server;
    ExpectCleanStream(r);
}

// ---- what the settings page shows -----------------------------------------------------------

TEST_F(AsioHostTest, TheDriverDescribesItselfAsADawAsksIt) {
    plug(0);
    AsioHostOptions options;
    options.stream = false;
    options.probeRates = {44100, 48000, 96000};
    AsioHost host(machine(), options);
    host.Start();
    // With stream off the host ends by itself after probing, so the test waits for the end;
    // startHost would wait for a stream that never comes.
    ASSERT_TRUE(host.WaitEnded(2000));
    host.Stop();
    const AsioHostReport& r = host.report();
    ASSERT_EQ(r.instances.size(), 1u);
    const clients::AsioDriverProbe& p = r.instances[0];
    EXPECT_EQ(p.init, asio::ASIOTrue);
    EXPECT_EQ(p.name, r.chosen);
    ASSERT_EQ(p.channels.size(), static_cast<std::size_t>(p.inputs + p.outputs));
    for (const clients::AsioChannelReport& c : p.channels) {
        EXPECT_FALSE(c.name.empty());
        EXPECT_TRUE(c.type == asio::ASIOSTInt32LSB || c.type == asio::ASIOSTInt16LSB) << c.type;
        EXPECT_FALSE(c.activeBeforeBuffers);
    }
    for (const auto& [rate, result] : p.canSampleRate) EXPECT_EQ(result, asio::ASE_OK) << rate;
    EXPECT_TRUE(r.failures.empty());
}

// No plug here, so init has to fail while the driver object itself is still created and can answer
// for its name and its error text. The host is built directly because startHost expects a stream.
// Its reason for stopping has to contain the driver's own error message.
TEST_F(AsioHostTest, WithoutADeviceTheDriverSaysSoAndTheHostGoesNoFurther) {
    AsioHost host(machine(), Daw());
    host.Start();
    ASSERT_TRUE(host.WaitEnded(2000));
    host.Stop();
    const AsioHostReport& r = host.report();
    ASSERT_EQ(r.instances.size(), 1u);
    EXPECT_EQ(r.instances[0].init, asio::ASIOFalse);
    EXPECT_EQ(r.instances[0].name, r.chosen) << "the name needs no device";
    EXPECT_FALSE(r.instances[0].errorMessage.empty());
    EXPECT_NE(r.stoppedBecause.find(r.instances[0].errorMessage), std::string::npos) << r.stoppedBecause;
    EXPECT_FALSE(r.streamed());
}

}  // namespace
}  // namespace quill::testing
