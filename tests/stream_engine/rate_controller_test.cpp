// The selected sample rate: what a start selects and stores, who may change it when, and
// how the system audio side and the ASIO client follow.
#include "driver/settings/settings_store.h"
#include "tests/stream_engine/engine_doubles.h"

namespace quill {
namespace {

using namespace kernel;
using testing::EngineTest;
using testing::TestClient;

// Plugs devices with chosen rates, asks for rate changes as the panel or as the ASIO client, and
// compares the selected rate with the registry value and with the two doubles that have to follow
// it. post answers 1 for an admitted change and 0 for a refused one. A change admitted while a
// client is attached stays pending until the last one detaches.
const std::u16string kDevice0 = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Quilldrv\\Parameters\\Device0";

class RateTest : public EngineTest {
protected:
    // Each bit stands for one rate, the lowest for 32000 Hz: 0x1FE leaves that out, and 0x1FC
    // leaves out 44100 Hz too.
    qz7k::DeviceOptions offering(std::uint16_t bitmap) {
        qz7k::DeviceOptions o;
        o.descriptors.rateBitmap = bitmap;
        return o;
    }
    bool stored(std::uint32_t* rate) { return machine().registry().getDword(kDevice0, u"DrvFreq", rate); }
};

TEST_F(RateTest, StartSelectsTheStoredRateOrTheLowestSupportedOne) {
    struct Case {
        std::uint16_t bitmap;
        std::uint32_t storedBefore;  // 0: none
        std::uint32_t selected;
        bool written;
    };
    const Case cases[] = {
        {0x1FE, 0, 44100, false},     // lowest is 44100, the client-side rate already: nothing written
        {0x1FC, 0, 48000, true},      // lowest is 48000
        {0x1FE, 32000, 44100, false},  // stored rate not offered: the lowest instead
        {0x1FF, 96000, 96000, false},  // stored and offered
    };
    for (const Case& c : cases) {
        // Each case starts without the value an earlier one left; unplugging saves the selected
        // rate. The stored rate has to be in place before the plug, since the start reads it.
        machine().registry().remove(kDevice0);
        if (c.storedBefore != 0) machine().registry().setDword(kDevice0, u"DrvFreq", c.storedBefore);
        plugWith(offering(c.bitmap));
        EXPECT_EQ(engine_->rates.SelectedRate(), c.selected) << std::hex << c.bitmap;
        EXPECT_EQ(engine_->format().clientRate, c.selected);
        std::uint32_t rate = 0;
        // Written means a value other than the one put there: in the third case 32000 stays stored
        // although 44100 is selected.
        EXPECT_EQ(stored(&rate) && rate != c.storedBefore, c.written) << std::hex << c.bitmap;
        ASSERT_EQ(pnp_->unplug(0), STATUS_SUCCESS);
    }
    // The engine went with the unplugged device, so TearDown must not stop it again.
    engine_ = nullptr;
}

TEST_F(RateTest, PanelIsRefusedOtherRatesWhileAStreamRunsAndTheSameRateWritesNothing) {
    plugWith({});
    ASSERT_EQ(engine_->rates.ClientRate(), 32000u) << "no stored rate: the lowest offered";
    side_.active = 1;  // a kernel wave stream plays at the client-side rate
    EXPECT_EQ(post(driver::kEngineSetRateForUser, 96000), 0u);
    EXPECT_EQ(post(driver::kEngineSetRateForUser, 32000), 1u) << "the running rate stays admitted";
    side_.active = 0;

    ASSERT_EQ(post(driver::kEngineSetRateForUser, 48000), 1u);
    // With the value gone, a second write of 48000 would show up again.
    machine().registry().remove(kDevice0);
    EXPECT_EQ(post(driver::kEngineSetRateForUser, 48000), 1u);
    std::uint32_t rate = 0;
    EXPECT_FALSE(stored(&rate)) << "asking for the selected rate writes nothing";
    EXPECT_EQ(post(driver::kEngineSetRateForUser, 12345), 0u) << "not a rate the device offers";
}

TEST_F(RateTest, SystemAudioFollowsThePanelAlwaysAndOtherChangesOnlyWithoutFsSyncOff) {
    plugWith({});
    driver::CurrentDeviceProfile()->current.fsSyncOff = 1;
    EXPECT_EQ(post(driver::kEngineSetRateForAsio, 96000), 1u);
    EXPECT_EQ(side_.current, 44100u) << "FsSyncOff keeps the system audio rate";
    // The rate is still handed to the system audio side as a request.
    EXPECT_EQ(side_.requested, 96000u);
    EXPECT_EQ(post(driver::kEngineSetRateForUser, 48000), 1u);
    EXPECT_EQ(side_.current, 48000u) << "the panel carries it along";
    driver::CurrentDeviceProfile()->current.fsSyncOff = 0;
    EXPECT_EQ(post(driver::kEngineSetRateForAsio, 88200), 1u);
    EXPECT_EQ(side_.current, 88200u);
}

TEST_F(RateTest, AsioMayChangeTheRateWhileOnlyItStreamsButNotWhileAWaveStreamRuns) {
    plugWith({});
    TestClient client;
    ASSERT_EQ(engine_->Attach(client.attachment, 44100), STATUS_SUCCESS);
    asio_.attached = true;
    EXPECT_TRUE(engine_->rates.CanAsioChooseRate(96000));
    EXPECT_FALSE(engine_->rates.CanChooseRate(96000)) << "the panel's rule sees busy streams";
    side_.active = 1;
    EXPECT_FALSE(engine_->rates.CanAsioChooseRate(96000));
    side_.active = 0;
    // Admitted, but the attached client keeps the old rate running, so 96000 waits until Detach.
    EXPECT_EQ(post(driver::kEngineSetRateForAsio, 96000), 1u);
    EXPECT_EQ(engine_->rates.PendingRate(), 96000u);
    asio_.attached = false;
    engine_->Detach(client.attachment);
    EXPECT_EQ(engine_->rates.ClientRate(), 96000u);
}

}  // namespace
}  // namespace quill
