// A simulated machine with a USB host controller, the plug-and-play manager and Quilldrv
// loaded; virtual QZ-7Ks plug into its ports. The driver is unloaded at the end, so a
// leak of any test fails it.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "driver/core/device_context.h"
#include "driver/core/driver_entry.h"
#include "platform/sim/pnp/pnp_manager.h"
#include "platform/sim/usb/host_controller.h"
#include "platform/user/device_io.h"
#include "sim/qz7k/virtual_qz7k.h"
#include "support/sim_fixture.h"

namespace quill::testing {

class DriverTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        startMachine();
    }
    void TearDown() override {
        stopMachine();
        SimTest::TearDown();
    }

    virtual sim::usb::HostControllerOptions busOptions() const { return {}; }

    void startMachine() {
        controller_ = std::make_unique<sim::usb::HostController>(machine(), busOptions());
        pnp_ = std::make_unique<sim::pnp::PnpManager>(machine(), *controller_);
        kernel::NtStatus status;
        driver_ = machine().io().loadDriver(u"Quilldrv", &driver::DriverEntry, &status);
        ASSERT_EQ(status, kernel::STATUS_SUCCESS);
        app_ = &machine().createProcess("app", false);
    }
    void stopMachine() {
        pnp_.reset();  // unplugs what is still plugged in
        controller_.reset();
        if (driver_ != nullptr) machine().io().unloadDriver(driver_);
        driver_ = nullptr;
    }

    std::shared_ptr<qz7k::VirtualQz7k> plug(int port, qz7k::DeviceOptions options = {}) {
        auto device = std::make_shared<qz7k::VirtualQz7k>(options);
        EXPECT_EQ(pnp_->plug(port, device, driver_), kernel::STATUS_SUCCESS);
        return device;
    }

    // The context of the device on a port, or nullptr.
    driver::DeviceContext* context(int port) {
        kernel::DeviceObject* pdo = pnp_->node(port).pdo;
        if (pdo == nullptr || pdo->attachedDevice == nullptr) return nullptr;
        driver::DeviceRecord* record = driver::RecordOf(pdo->attachedDevice);
        return record != nullptr ? record->context : nullptr;
    }

    static std::u16string ControlPath(int number) {
        std::u16string path = u"\\\\.\\Quilldrv00";
        path += static_cast<char16_t>(u'0' + number);
        return path;
    }

    // User-mode calls on behalf of the test application.
    user::Handle open(int number) {
        sim::ProcessScope scope(*app_);
        return user::OpenDevice(ControlPath(number).c_str());
    }
    bool close(user::Handle h) {
        sim::ProcessScope scope(*app_);
        return user::CloseHandle(h);
    }
    // Sends a record as input and output of the same length, as the programs do.
    bool request(user::Handle h, std::uint32_t code, std::vector<std::uint8_t>& record) {
        sim::ProcessScope scope(*app_);
        std::uint32_t returned = 0;
        return user::DeviceControl(h, code, record.data(), static_cast<std::uint32_t>(record.size()),
                                   record.data(), static_cast<std::uint32_t>(record.size()), &returned);
    }
    std::uint32_t lastError() const { return user::LastError(); }

    static std::uint32_t Word(const std::vector<std::uint8_t>& record, std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, record.data() + offset, 4);
        return v;
    }

    std::unique_ptr<sim::usb::HostController> controller_;
    std::unique_ptr<sim::pnp::PnpManager> pnp_;
    kernel::DriverObject* driver_ = nullptr;
    sim::Process* app_ = nullptr;
};

}  // namespace quill::testing
