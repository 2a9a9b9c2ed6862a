// Devices that really stream: Quilldrv with its isochronous machinery, virtual QZ-7Ks in
// loopback, and diagnostic clients attached to their engines.
#pragma once

#include <memory>

#include "driver/engine/device_profile.h"
#include "driver/engine/iso_streaming.h"
#include "platform/sim/usb/sim_target.h"
#include "sim/clients/diagnostic_client.h"
#include "tests/driver/driver_fixture.h"

namespace quill::testing {

class StreamingTest : public DriverTest {
protected:
    void TearDown() override {
        for (auto& [port, client] : clients_)
            if (client != nullptr && client->attachment().attached) engine(port).Detach(client->attachment());
        DriverTest::TearDown();
    }

    driver::StreamEngine& engine(int port) { return context(port)->engine; }
    driver::IsoStreaming& streaming(int port) {
        return *static_cast<driver::IsoStreaming*>(engine(port).machinery);
    }
    std::shared_ptr<sim::usb::SimTarget> target(int port) { return controller_->port(port)->target(); }

    // The driver-wide buffer level, set as the panel does while no client streams. A device
    // start loads the settings from the registry, so set it after plugging.
    static void SetLevel(std::uint32_t level) {
        driver::DeviceProfile& profile = *driver::CurrentDeviceProfile();
        ProfileSettings record = profile.pending;
        record.bufferLevel = static_cast<std::int32_t>(level);
        driver::StorePendingSettings(profile, record);
        ASSERT_EQ(LevelOf(profile.current), level) << "applied while idle";
    }

    // Plugs a device in loopback, sets the level and attaches a tone-and-marker client.
    clients::DiagnosticClient& start(int port, std::uint32_t rate, std::uint32_t level,
                                     qz7k::DeviceOptions options = {}) {
        devices_[port] = plug(port, options);
        SetLevel(level);
        return attach(port, rate);
    }
    clients::DiagnosticClient& attach(int port, std::uint32_t rate) {
        clients::DiagnosticOptions o;
        o.rate = rate;
        clients_[port] = std::make_unique<clients::DiagnosticClient>(o);
        EXPECT_EQ(engine(port).Attach(clients_[port]->attachment(), rate), kernel::STATUS_SUCCESS);
        return *clients_[port];
    }
    void detach(int port) { engine(port).Detach(clients_[port]->attachment()); }

    qz7k::VirtualQz7k& device(int port) { return *devices_[port]; }
    std::int64_t captureState(int port) {
        return driver::ProfileCommand(*driver::CurrentDeviceProfile(), driver::kProfileCaptureState,
                                      engine(port).deviceNumber);
    }
    std::int64_t captureLastStart(int port) {
        return driver::ProfileCommand(*driver::CurrentDeviceProfile(), driver::kProfileCaptureLastStart,
                                      engine(port).deviceNumber);
    }
    // Signed frames from b's last capture start to a's, exact across the frame counter's wrap.
    std::int32_t captureStartDistance(int a, int b) {
        const auto unsignedDistance = static_cast<std::uint32_t>(captureLastStart(a) - captureLastStart(b));
        return static_cast<std::int32_t>(unsignedDistance);
    }

    std::map<int, std::shared_ptr<qz7k::VirtualQz7k>> devices_;
    std::map<int, std::unique_ptr<clients::DiagnosticClient>> clients_;
};

}  // namespace quill::testing
