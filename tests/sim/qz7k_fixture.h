// A machine with a high-speed host controller and a virtual QZ-7K on port 0, configured,
// as a test client (in place of a driver) sees it through the USB target.
#pragma once

#include <memory>

#include "platform/sim/usb/host_controller.h"
#include "platform/sim/usb/sim_target.h"
#include "sim/qz7k/virtual_qz7k.h"
#include "support/sim_fixture.h"

namespace quill::testing {

class Qz7kTest : public SimTest {
protected:
    void plug(qz7k::DeviceOptions options = {}) {
        controller_ = std::make_unique<sim::usb::HostController>(machine());
        device_ = std::make_shared<qz7k::VirtualQz7k>(std::move(options));
        ASSERT_TRUE(controller_->port(0)->connect(device_));
        target_ = controller_->port(0)->target().get();
    }
    void configure() {
        std::vector<std::uint8_t> set(4096);
        std::uint32_t n = 0;
        ASSERT_EQ(target_->ReadConfigurationDescriptor(0, set.data(), 4096, &n), kernel::STATUS_SUCCESS);
        ASSERT_EQ(target_->SelectConfiguration(set.data(), n), kernel::STATUS_SUCCESS);
    }
    void TearDown() override {
        controller_.reset();  // the bus goes before the machine
        SimTest::TearDown();
    }

    std::unique_ptr<sim::usb::HostController> controller_;
    std::shared_ptr<qz7k::VirtualQz7k> device_;
    sim::usb::SimTarget* target_ = nullptr;
};

}  // namespace quill::testing
