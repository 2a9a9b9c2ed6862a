// A quillsim session: a simulated machine with a USB host controller, the plug-and-play
// manager and Quilldrv loaded, virtual QZ-7Ks to plug in, and a user-mode application that
// talks to the control devices. Ending it unplugs everything, unloads the driver and turns
// whatever the machine saw (leaks, stray threads) into failed checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/pnp/pnp_manager.h"
#include "platform/sim/usb/host_controller.h"
#include "platform/user/device_io.h"
#include "sim/qz7k/virtual_qz7k.h"
#include "tools/quillsim/report.h"

namespace quill::driver {
struct DeviceContext;
class IsoStreaming;
}

namespace quill::tools {

struct SessionOptions {
    bool fullSpeed = false;
    std::string registryFile;  // loaded at start if it exists, saved at the end
    bool realtime = false;     // the scheduler follows the wall clock
    std::uint32_t processors = 1;  // virtual processors; 1 runs events one at a time, repeatably
    std::uint64_t seed = 0;        // with several processors, not 0: another order of due events
};

class Session {
public:
    explicit Session(SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False (with the reason) when the registry file could not be loaded.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    sim::Machine& machine() { return *machine_; }
    sim::pnp::PnpManager& pnp() { return *pnp_; }
    sim::usb::HostController& controller() { return *controller_; }

    kernel::NtStatus plug(int port, qz7k::DeviceOptions options = {});
    kernel::NtStatus unplug(int port);
    std::shared_ptr<qz7k::VirtualQz7k> device(int port) const { return devices_[port]; }
    driver::DeviceContext* context(int port);
    // The device's isochronous streams and their counters; null without a streaming engine.
    const driver::IsoStreaming* streaming(int port);

    // User mode, as the application: "\\.\Quilldrv00N".
    user::Handle open(int number);
    bool close(user::Handle handle);
    // Sends a zeroed record of `bytes` as input and output; false on failure.
    bool ask(user::Handle handle, std::uint32_t code, std::vector<std::uint8_t>& record);
    std::uint32_t lastError() const;
    // Sets the driver-wide buffer level through control device 1, as the panel does; false
    // with *error saying why.
    bool setLevel(std::uint32_t level, std::string* error);

    // Unplugs, unloads, saves the registry and records the machine's findings.
    void end(Checks& checks);

private:
    SessionOptions options_;
    std::string error_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::usb::HostController> controller_;
    std::unique_ptr<sim::pnp::PnpManager> pnp_;
    kernel::DriverObject* driver_ = nullptr;
    sim::Process* app_ = nullptr;
    std::vector<std::shared_ptr<qz7k::VirtualQz7k>> devices_;
    bool ended_ = false;
};

// Sets a device's rate as a client of the engine asks for it; false when the engine refused.
bool SetDeviceRate(driver::DeviceContext* context, std::uint32_t rate);

// Little-endian 32-bit field of a record.
std::uint32_t RecordWord(const std::vector<std::uint8_t>& record, std::size_t offset);

}  // namespace quill::tools
