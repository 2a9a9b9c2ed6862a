// The driver object's contract with its host: what it answers without a device, its states,
// rates, clock sources and future() selectors, discovery over the control devices, channels and
// buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "asio/driver_factory.h"
#include "asio/trace.h"
#include "asio_object_fixture.h"
#include "platform/sim/audio/system_audio_client.h"
#include "platform/user/events.h"

namespace quill::testing {
namespace {

TEST_F(AsioObjectTest, WithoutADeviceOnlyTheDeviceFreeOperationsAnswer) {
    AsioOurs& driver = create();
    EXPECT_EQ(host([&] { return driver.init(nullptr); }), ASIOFalse);
    char text[124];
    // The fill leaves no zero byte in the buffer, so the string comparison also proves that the
    // driver terminates its message.
    std::memset(text, 'x', sizeof text);
    host([&] { driver.getErrorMessage(text); });
    EXPECT_STREQ(text, "Can not found a device. Please connect the device.");
    char name[32] = {};
    host([&] { driver.getDriverName(name); });
    EXPECT_STREQ(name, "QZ-7K");
    EXPECT_EQ(driver.future(kAsioSetInputMonitor, nullptr), ASE_SUCCESS);
    // The rate and the channel counts follow different rules on failure: the rate variable keeps
    // its -1, while both channel counts are cleared from 7 to 0.
    ASIOSampleRate rate = -1;
    EXPECT_EQ(host([&] { return driver.getSampleRate(&rate); }), ASE_NotPresent);
    EXPECT_EQ(rate, -1);
    ASIOLong inputs = 7, outputs = 7;
    EXPECT_EQ(host([&] { return driver.getChannels(&inputs, &outputs); }), ASE_NotPresent);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 0);
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_NotPresent);
    // The size is given explicitly because createAll(0) would first ask getBufferSize for the
    // offered size, and the test wants createBuffers itself to answer without a device.
    EXPECT_EQ(createAll(256), ASE_NotPresent);
    // Nothing of the failed open stays behind: no device handle, no event, no thread.
    EXPECT_EQ(hostHandles(), 0u);
}

TEST_F(AsioObjectTest, FutureSelectorsAndClockSources) {
    plug(1);
    AsioOurs& driver = create();
    // The loop runs past both ends of the range 1 to 16: -1, 0, 17 and 18 are invalid parameters.
    // Inside it, 3 and 9 succeed and the others report that the feature is not present, even
    // though a device is plugged in.
    for (ASIOLong selector = -1; selector <= 18; ++selector) {
        const ASIOError expected = selector < 1 || selector > 16 ? ASE_InvalidParameter
                                   : selector == 3 || selector == 9 ? ASE_SUCCESS
                                                                    : ASE_NotPresent;
        EXPECT_EQ(driver.future(selector, nullptr), expected) << "selector " << selector;
    }
    ASIOClockSource clocks[4];
    // The byte pattern shows which entries the driver touches: index reads 0x55555555 wherever
    // nothing was written.
    std::memset(clocks, 0x55, sizeof clocks);
    // The count works in both directions: the host passes the room in its array, here 4, and gets
    // back the number of entries filled, here 1.
    ASIOLong count = 4;
    EXPECT_EQ(host([&] { return driver.getClockSources(clocks, &count); }), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Device");
    EXPECT_EQ(clocks[1].index, 0x55555555) << "only one entry is written";
    // A host array without room gets nothing.
    ASIOClockSource none;
    std::memset(&none, 0x55, sizeof none);
    count = 0;
    EXPECT_EQ(host([&] { return driver.getClockSources(&none, &count); }), ASE_InvalidParameter);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(none.index, 0x55555555);
    EXPECT_EQ(host([&] { return driver.setClockSource(0); }), ASE_OK);
    // The single clock source has index 0, so 1 is the first index out of range.
    EXPECT_EQ(host([&] { return driver.setClockSource(1); }), ASE_InvalidParameter);
}

TEST_F(AsioObjectTest, OpensTheFirstReadyDeviceAndNamesItsChannels) {
    plug(1);
    AsioOurs& driver = create();
    EXPECT_EQ(host([&] { return driver.init(nullptr); }), ASIOTrue);
    ASIOLong inputs = 0, outputs = 0;
    EXPECT_EQ(host([&] { return driver.getChannels(&inputs, &outputs); }), ASE_OK);
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 2);
    // The row is picked by isInput, so ASIOFalse (0) selects the output names and ASIOTrue (1) the
    // input names.
    const char* names[2][2] = {{"OUT", "OUT(R)"}, {"IN", "IN(R)"}};
    for (ASIOBool isInput : {ASIOFalse, ASIOTrue}) {
        for (ASIOLong channel : {0, 1}) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = isInput;
            EXPECT_EQ(host([&] { return driver.getChannelInfo(&info); }), ASE_OK);
            EXPECT_STREQ(info.name, names[isInput][channel]);
            // No buffers have been created yet, so no channel may report itself active. The sample
            // block test below checks the opposite state.
            EXPECT_EQ(info.isActive, ASIOFalse);
        }
    }
    // Channel numbers that are not the device's are refused and nothing is written.
    for (ASIOLong channel : {-1, 2, 512, 0x7FFFFFFF}) {
        ASIOChannelInfo info;
        // The pattern must go in before channel and isInput are set, as it would overwrite them.
        // isActive still holding 0x55555555 afterwards shows that the refusal came before any
        // result was stored.
        std::memset(&info, 0x55, sizeof info);
        info.channel = channel;
        info.isInput = ASIOTrue;
        EXPECT_EQ(host([&] { return driver.getChannelInfo(&info); }), ASE_InvalidParameter) << channel;
        EXPECT_EQ(info.isActive, 0x55555555);
    }
}

TEST_F(AsioObjectTest, ADeviceOnTheSecondControlDeviceTakesSlotOne) {
    // The first control device belongs to a device that is not ready: unplug it after both
    // are up, so the second keeps its number.
    plug(1);
    plug(2);
    pnp_->unplug(1);
    AsioOurs& driver = create();
    ASSERT_EQ(host([&] { return driver.init(nullptr); }), ASIOTrue);
    // The slot follows the number of the control device and not the order of discovery: with the
    // first device gone, slot 0 stays unused and the primary is slot 1. The channel names below
    // carry the suffix (2) for the same reason.
    EXPECT_EQ(driver.Thread().Primary(), &driver.Thread().Slot(1));
    ASIOChannelInfo info{};
    info.channel = 1;
    info.isInput = ASIOTrue;
    EXPECT_EQ(host([&] { return driver.getChannelInfo(&info); }), ASE_OK);
    EXPECT_STREQ(info.name, "IN(R) (2)");
    info.channel = 0;
    info.isInput = ASIOFalse;
    host([&] { return driver.getChannelInfo(&info); });
    EXPECT_STREQ(info.name, "OUT (2)");
}

TEST_F(AsioObjectTest, ADeviceThatRefusesTheAsioOpenLeavesNoHandleAndNoFurtherSlotIsTried) {
    plug(1);
    // Device 2 is free and ready, which gives the failed init below its meaning: the second
    // instance stops at the refusal of device 1 instead of moving on to device 2.
    plug(2);
    AsioOurs& first = create();
    ASSERT_EQ(host([&] { return first.init(nullptr); }), ASIOTrue);
    // This is taken after the first instance has opened its device, so the handles it keeps are
    // part of the baseline and a leak of the second instance shows as a difference.
    const std::size_t handlesOfFirst = hostHandles();
    // A second instance finds device 1 ready but already serving an ASIO client.
    AsioOurs* second = host([] { return new AsioOurs(nullptr); });
    host([&] { return second->NonDelegatingAddRef(); });
    EXPECT_EQ(host([&] { return second->init(nullptr); }), ASIOFalse);
    EXPECT_EQ(hostHandles(), handlesOfFirst);
    host([&] { return second->NonDelegatingRelease(); });
}

TEST_F(AsioObjectTest, StartAndStopNeedBuffersAndBuffersNeedAValidList) {
    plug(1);
    AsioOurs& driver = create();
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_InvalidMode);
    EXPECT_EQ(host([&] { return driver.stop(); }), ASE_InvalidMode);
    EXPECT_EQ(host([&] { return driver.disposeBuffers(); }), ASE_InvalidMode);

    ASIOLong minimum, maximum, preferred, granularity;
    ASSERT_EQ(host([&] { return driver.getBufferSize(&minimum, &maximum, &preferred, &granularity); }), ASE_OK);
    // The driver offers exactly one size: minimum, maximum and preferred are equal, and the
    // granularity of 0 leaves no steps between them.
    EXPECT_EQ(minimum, preferred);
    EXPECT_EQ(maximum, preferred);
    EXPECT_EQ(granularity, 0);

    struct Case {
        const char* what;
        std::vector<ASIOBufferInfo> list;
        ASIOLong frames;
        ASIOError expected;
    };
    // The first case uses only channel numbers that exist but lists three inputs for a device with
    // two. Channel 2 is the first number beyond the device, and 16385 is one frame more than a
    // slot holds. Bad lists are invalid parameters, while bad frame counts report no memory.
    const Case cases[] = {
        {"three inputs", {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOTrue, 1, {}}}, preferred, ASE_InvalidParameter},
        {"negative channel", {{ASIOTrue, -1, {}}}, preferred, ASE_InvalidParameter},
        {"channel 512", {{ASIOFalse, 512, {}}}, preferred, ASE_InvalidParameter},
        {"beyond the device", {{ASIOFalse, 2, {}}}, preferred, ASE_InvalidParameter},
        {"more frames than a slot holds", {{ASIOTrue, 0, {}}}, 16385, ASE_NoMemory},
        {"no frames", {{ASIOTrue, 0, {}}}, 0, ASE_NoMemory},
    };
    for (const Case& c : cases) {
        // The driver writes buffer pointers into the list it is given, so each case passes a copy
        // and leaves the constant table alone.
        std::vector<ASIOBufferInfo> list = c.list;
        EXPECT_EQ(host([&] {
                      return driver.createBuffers(list.data(), static_cast<ASIOLong>(list.size()), c.frames,
                                                  &callbacks_);
                  }),
                  c.expected)
            << c.what;
        // A refused call must leave no pointers behind, which a host could otherwise take for
        // usable buffers.
        for (const ASIOBufferInfo& info : list) EXPECT_EQ(info.buffers[0], nullptr) << c.what;
    }
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_InvalidMode) << "no buffers were made";
}

TEST_F(AsioObjectTest, BuffersLieInTheSampleBlockChannelByChannel) {
    plug(1);
    AsioOurs& driver = create();
    ASSERT_EQ(createAll(256), ASE_OK);
    // The layout is counted in bytes of one half. With 4-byte samples that is 256 * 4 = 1,024, so
    // the first output (i = 2) has its halves at 4,096 and 5,120 from the start.
    const std::size_t period = 256 * static_cast<std::size_t>(driver.Thread().BytesPerSample());
    auto* start = static_cast<std::byte*>(infos_[0].buffers[0]);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % 64, 0u);
    // Inputs first, each with its two halves, then the outputs.
    for (std::size_t i = 0; i < infos_.size(); ++i) {
        // The loop index can stand for the place in the block only because createAll lists both
        // inputs before both outputs, in channel order.
        EXPECT_EQ(infos_[i].buffers[0], start + 2 * i * period) << i;
        EXPECT_EQ(infos_[i].buffers[1], start + (2 * i + 1) * period) << i;
    }
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    host([&] { return driver.getChannelInfo(&info); });
    EXPECT_EQ(info.isActive, ASIOTrue);
    // The sample type follows the width the device runs at, so the test accepts 32-bit or 16-bit
    // samples as long as type and width agree.
    EXPECT_EQ(info.type, driver.Thread().BytesPerSample() == 4 ? ASIOSTInt32LSB : ASIOSTInt16LSB);
    // A second createBuffers without disposeBuffers is refused; after it, buffers can be made.
    EXPECT_EQ(createAll(256), ASE_InvalidMode);
    EXPECT_EQ(host([&] { return driver.disposeBuffers(); }), ASE_OK);
    EXPECT_EQ(createAll(256), ASE_OK);
}

TEST_F(AsioObjectTest, LatenciesAddTheBufferAndTheRingOffsets) {
    plug(1);
    AsioOurs& driver = create();
    ASIOLong before[2] = {};
    // This call is made before createAll on purpose, while the driver has no buffer size of its
    // own to use.
    ASSERT_EQ(host([&] { return driver.getLatencies(&before[0], &before[1]); }), ASE_OK);
    ASIOLong minimum, maximum, preferred, granularity;
    host([&] { return driver.getBufferSize(&minimum, &maximum, &preferred, &granularity); });
    ASSERT_EQ(createAll(preferred), ASE_OK);
    ASIOLong after[2] = {};
    ASSERT_EQ(host([&] { return driver.getLatencies(&after[0], &after[1]); }), ASE_OK);
    // Before buffers exist the preferred size stands in for them, so nothing changes.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    // The input latency is the buffer plus what the kernel reports, so it can't be smaller than
    // the buffer.
    EXPECT_GE(after[0], preferred);
    EXPECT_GT(after[1], 0);
}

TEST_F(AsioObjectTest, RatesRoundToWholeHertzWithinATenth) {
    plug(1);
    AsioOurs& driver = create();
    // 44100.05 and 44099.95 both lie 0.05 from 44100 and are accepted as that rate. 44100.2 also
    // rounds to 44100 but is 0.2 away, and 12345 is whole but not a rate the device offers.
    EXPECT_EQ(host([&] { return driver.canSampleRate(44100.05); }), ASE_OK);
    EXPECT_EQ(host([&] { return driver.canSampleRate(44099.95); }), ASE_OK);
    EXPECT_EQ(host([&] { return driver.canSampleRate(44100.2); }), ASE_NoClock);
    EXPECT_EQ(host([&] { return driver.canSampleRate(12345.0); }), ASE_NoClock);
    // These values are hazards for the rounding itself: 1e300 fits no integer type, and NaN
    // compares false with everything, so a range check written the wrong way round would let it
    // through.
    for (double odd : {0.0, -44100.0, 1e300, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(host([&] { return driver.canSampleRate(odd); }), ASE_NoClock) << odd;
}

TEST_F(AsioObjectTest, SettingTheRateInUseSendsNothingAndANewRateChangesTheDevice) {
    plug(1);
    AsioOurs& driver = create();
    ASIOSampleRate rate = 0;
    host([&] { return driver.getSampleRate(&rate); });
    // The counter is read after getSampleRate, so that only what setSampleRate sends can change
    // it.
    const std::uint64_t rateRequests = machine().io().requestsSent(IOCTL_QDRV_ASIO_SET_SAMPLE_RATE);
    EXPECT_EQ(host([&] { return driver.setSampleRate(rate); }), ASE_OK);
    EXPECT_EQ(machine().io().requestsSent(IOCTL_QDRV_ASIO_SET_SAMPLE_RATE), rateRequests);
    // The device may start at either rate, so the test picks whichever of the two is not in use.
    // Setting the current one would take the path that sends nothing.
    const double other = rate == 48000 ? 44100 : 48000;
    EXPECT_EQ(host([&] { return driver.setSampleRate(other); }), ASE_OK);
    host([&] { return driver.getSampleRate(&rate); });
    EXPECT_EQ(rate, other);
    EXPECT_EQ(host([&] { return driver.setSampleRate(12345); }), ASE_NoClock);
    host([&] { return driver.getSampleRate(&rate); });
    EXPECT_EQ(rate, other) << "a refused rate leaves the rate in use";
}

TEST_F(AsioObjectTest, ANewRateWithBuffersAsksTheHostToResetAndStartRefusesUntilDisposed) {
    plug(1);
    AsioOurs& driver = create();
    ASIOSampleRate rate = 0;
    host([&] { return driver.getSampleRate(&rate); });
    ASSERT_EQ(createAll(), ASE_OK);
    record_.supportsReset = 0;  // a host that does not take reset requests
    ASSERT_EQ(host([&] { return driver.setSampleRate(rate == 48000 ? 44100 : 48000); }), ASE_OK);
    ASSERT_FALSE(record_.messages.empty());
    // The driver asks whether the host supports reset requests before it sends one. This host
    // answers 0, so the question stays the last message and no request follows.
    EXPECT_EQ(record_.messages.back(), std::make_pair(ASIOLong{kAsioSelectorSupported}, ASIOLong{kAsioResetRequest}));
    // The buffers were made for the old rate, so start is refused even though the host took no
    // reset request. Disposing of them lifts this refusal.
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_InvalidMode);
    EXPECT_EQ(host([&] { return driver.disposeBuffers(); }), ASE_OK);
    ASSERT_EQ(createAll(), ASE_OK);
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_OK) << "dispose cleared the rate change";
    // Stopping leaves the buffers in place, which the second half needs: its rate change must
    // again meet existing buffers.
    host([&] { return driver.stop(); });

    // A host that accepts the request: this instance refuses to start for good.
    record_.supportsReset = 1;
    // The first half changed the rate, so it has to be read again, or the choice below could name
    // the rate already in use and nothing would happen.
    host([&] { return driver.getSampleRate(&rate); });
    ASSERT_EQ(host([&] { return driver.setSampleRate(rate == 48000 ? 44100 : 48000); }), ASE_OK);
    EXPECT_EQ(record_.messages.back(), std::make_pair(ASIOLong{kAsioResetRequest}, ASIOLong{0}));
    EXPECT_EQ(host([&] { return driver.start(); }), ASE_InvalidMode);
    // Disposing still succeeds after an accepted reset, so the host can give its buffers back, but
    // unlike in the first half it does not make the instance usable again.
    EXPECT_EQ(host([&] { return driver.disposeBuffers(); }), ASE_OK);
    EXPECT_EQ(createAll(), ASE_InvalidMode) << "only a new instance clears an accepted reset";
}

TEST_F(AsioObjectTest, TheRateStaysWhileTheSystemsOwnAudioPlaysThroughTheDevice) {
    plug(1);
    AsioOurs& driver = create();
    ASIOSampleRate rate = 0;
    host([&] { return driver.getSampleRate(&rate); });
    sim::audio::SystemAudioClient::Options options;
    // The system stream runs at the device's current rate, so that opening it does not itself call
    // for another rate.
    options.format.rate = static_cast<std::uint32_t>(rate);
    sim::audio::SystemAudioClient system(pnp_->node(1).pdo->attachedDevice, options);
    ASSERT_EQ(system.open(), kernel::STATUS_SUCCESS);
    ASSERT_EQ(system.run(), kernel::STATUS_SUCCESS);
    machine().sleepForMs(50);
    const std::uint64_t rateRequests = machine().io().requestsSent(IOCTL_QDRV_ASIO_SET_SAMPLE_RATE);
    EXPECT_EQ(host([&] { return driver.setSampleRate(rate == 48000 ? 44100 : 48000); }), ASE_NoClock);
    // The unchanged counter shows that the driver refuses by itself, without sending the kernel a
    // request to change the rate.
    EXPECT_EQ(machine().io().requestsSent(IOCTL_QDRV_ASIO_SET_SAMPLE_RATE), rateRequests);
    ASIOSampleRate after = 0;
    host([&] { return driver.getSampleRate(&after); });
    EXPECT_EQ(after, rate);
    system.close();
}

TEST_F(AsioObjectTest, ARemovalWaitsForARateQueryOnItsHandle) {
    // A rate query is on its way to the kernel driver when the device is unplugged: the
    // buffer-switch thread closes the slot only once the query is back, so that no request
    // goes out on a handle value that may name another object by then.
    struct Case {
        const char* what;
        bool newRate;
        std::uint32_t code;
    };
    // A set to the rate already in use sends no change but still queries the selected rate, so the
    // first case needs no new rate. The other two catch one query each on the path of a real
    // change.
    const Case cases[] = {
        {"the selected rate, asked by setSampleRate for the rate in use", false, IOCTL_QDRV_GET_SELECTED_RATE},
        {"the selected rate, awaited by a rate change", true, IOCTL_QDRV_GET_SELECTED_RATE},
        {"the rate in force after a rate change", true, IOCTL_QDRV_ASIO_GET_SAMPLE_RATE},
    };
    for (const Case& c : cases) {
        // Each pass ends with the device unplugged and the driver released, so each one plugs it
        // in again and creates a new instance.
        plug(1);
        AsioOurs& driver = create();
        CDevOne* slot = driver.Thread().Primary();
        ASSERT_NE(slot, nullptr) << c.what;
        ASIOSampleRate rate = 0;
        // This query runs before the hook below is installed. Otherwise it could use up the
        // one-shot action before setSampleRate is called.
        host([&] { return driver.getSampleRate(&rate); });
        bool closedUnderTheQuery = false;
        sim::ThreadRecord* unplugger = nullptr;
        {
            // The qualified name is needed because AsioObjectTest has a driver_ of its own, the
            // ASIO object, which hides the kernel driver object of the base fixture.
            BeforeRequest before(DriverTest::driver_);
            before.on(c.code, [&] {
                // The unplug gets its own thread because this one is held inside the request: if
                // the removal has to wait for the query, unplugging here could wait for itself.
                unplugger = machine().scheduler().startThread("unplug", nullptr, [&] { pnp_->unplug(1); });
                // The query is held back for up to 200 ms to give the removal every chance to
                // close the slot too early. In a passing run the loop uses the whole time, as the
                // slot must stay open until the action returns.
                for (int ms = 0; ms < 200 && slot->IsOpen(); ++ms) machine().sleepForMs(1);
                closedUnderTheQuery = !slot->IsOpen();
            });
            // The result is ignored because the device disappears during the call. The closing
            // brace then restores the original dispatch routine before the test goes on.
            host([&] { return driver.setSampleRate(c.newRate ? (rate == 48000 ? 44100 : 48000) : rate); });
        }
        // The action sets this pointer, so a null means the expected request was never sent and
        // the check on closedUnderTheQuery would pass without having tested anything.
        ASSERT_NE(unplugger, nullptr) << c.what;
        EXPECT_TRUE(machine().scheduler().join(unplugger)) << c.what;
        EXPECT_FALSE(closedUnderTheQuery) << c.what << ": the handle was closed under a request on it";
        // The slot is closed by another thread some time after the query returns, so the test
        // polls for up to 200 ms instead of expecting it at once.
        for (int ms = 0; ms < 200 && slot->IsOpen(); ++ms) machine().sleepForMs(1);
        EXPECT_FALSE(slot->IsOpen()) << c.what << ": the removal closed the slot once the query was back";
        // Releasing here also sets driver_ to null, so TearDown does not release the last instance
        // a second time. The handle count can only reach 0 once the instance is gone.
        release();
        EXPECT_EQ(hostHandles(), 0u) << c.what;
    }
}

TEST_F(AsioObjectTest, TheControlPanelStartsThePanelAndShowsAFailedLaunch) {
    // No device is plugged in: opening the control panel must work without one.
    AsioOurs& driver = create();
    EXPECT_EQ(host([&] { return driver.controlPanel(); }), ASE_OK);
    // The first launch succeeds with the default result, and from here on the shell reports 2,
    // which the driver treats as a failure. It still answers ASE_OK, so the message box is the
    // only sign of it.
    machine().shell().setLaunchResult(2);
    EXPECT_EQ(host([&] { return driver.controlPanel(); }), ASE_OK);
    const auto launches = machine().shell().launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].commandLine, "Quillpanel.exe DrvConfig 0");
    EXPECT_EQ(launches[0].show, user::SW_SHOW);
    const auto boxes = machine().shell().messageBoxes();
    // Two launches but one box: the successful launch shows none, and the failed one shows the
    // command line that could not be started.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Quillpanel.exe DrvConfig 0");
    EXPECT_EQ(boxes[0].caption, "Error");
}

}  // namespace
}  // namespace quill::testing
