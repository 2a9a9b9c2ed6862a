/*
 * Builds a simulated machine in layers, offers the calls a tool makes on it, and takes it down
 * again. The constructor goes from machine to host controller to plug-and-play manager to driver,
 * and end removes them in an order that lets the driver see its devices go first. Calls in user
 * mode enter the application's process through a ProcessScope, while context and streaming look
 * directly into the driver's own structures. After end, pnp() and controller() refer to objects
 * that are gone and must not be used.
 */
#include "tools/quillsim/session.h"

#include <cstddef>
#include <cstring>
#include <filesystem>

#include "driver/core/device_context.h"
#include "driver/core/driver_entry.h"
#include "driver/engine/iso_streaming.h"
#include "shared/control_codes.h"
#include "shared/profile_settings.h"
#include "tools/quillsim/kernel_trace.h"

namespace quill::tools {

// Reads options_ from here on, since the parameter has been moved from. The registry is loaded
// before the driver, so its values are in place when DriverEntry runs. A failed load only fills
// error_ and construction carries on, so callers check ok() first.
Session::Session(SessionOptions options) : options_(std::move(options)) {
    sim::MachineOptions machine{options_.realtime ? sim::TimeMode::Realtime : sim::TimeMode::Virtual, "quillsim"};
    machine.processors = options_.processors;
    machine.seed = options_.seed;
    machine_ = std::make_unique<sim::Machine>(machine);
    if (!options_.registryFile.empty() && std::filesystem::exists(options_.registryFile))
        machine_->registry().load(options_.registryFile, &error_);
    sim::usb::HostControllerOptions bus;
    if (options_.fullSpeed) bus.speed = usb::Speed::Full;
    controller_ = std::make_unique<sim::usb::HostController>(*machine_, bus);
    pnp_ = std::make_unique<sim::pnp::PnpManager>(*machine_, *controller_);
    kernel::NtStatus status;
    driver_ = machine_->io().loadDriver(u"Quilldrv", &driver::DriverEntry, &status);
    app_ = &machine_->createProcess("quillsim", false);
    devices_.resize(sim::pnp::PnpManager::kPortCount);
}

// Takes the session down if the caller did not, but drops the findings; call end beforehand to
// have them reported.
Session::~Session() {
    Checks ignored;
    end(ignored);
}

kernel::NtStatus Session::plug(int port, qz7k::DeviceOptions options) {
    auto device = std::make_shared<qz7k::VirtualQz7k>(options);
    const kernel::NtStatus status = pnp_->plug(port, device, driver_);
    // Kept only when the plug succeeded, so device(port) never returns one that was refused.
    if (kernel::NtSuccess(status)) devices_[port] = std::move(device);
    return status;
}

kernel::NtStatus Session::unplug(int port) {
    devices_[port].reset();
    return pnp_->unplug(port);
}

// Follows the port's physical device object to the device attached above it and from there to the
// driver's record. A gap at any step gives null, which callers must expect.
driver::DeviceContext* Session::context(int port) {
    kernel::DeviceObject* pdo = pnp_->node(port).pdo;
    if (pdo == nullptr || pdo->attachedDevice == nullptr) return nullptr;
    driver::DeviceRecord* record = driver::RecordOf(pdo->attachedDevice);
    return record != nullptr ? record->context : nullptr;
}

const driver::IsoStreaming* Session::streaming(int port) {
    driver::DeviceContext* c = context(port);
    if (c == nullptr || c->engine.machinery == nullptr) return nullptr;
    // Bring-up installs the isochronous machinery as the engine's only streaming seam.
    return static_cast<const driver::IsoStreaming*>(c->engine.machinery);
}

// Appends a single character, so number must be 0 to 9: 1 opens \\.\Quilldrv001.
user::Handle Session::open(int number) {
    std::u16string path = u"\\\\.\\Quilldrv00";
    path += static_cast<char16_t>(u'0' + number);
    sim::ProcessScope scope(*app_);
    return user::OpenDevice(path.c_str());
}

bool Session::close(user::Handle handle) {
    sim::ProcessScope scope(*app_);
    return user::CloseHandle(handle);
}

// One buffer serves as input and output: its contents go out as they stand and the reply
// overwrites them. The caller sets the size beforehand; it is not changed to match the reply.
bool Session::ask(user::Handle handle, std::uint32_t code, std::vector<std::uint8_t>& record) {
    sim::ProcessScope scope(*app_);
    std::uint32_t returned = 0;
    const auto bytes = static_cast<std::uint32_t>(record.size());
    return user::DeviceControl(handle, code, record.data(), bytes, record.data(), bytes, &returned);
}

std::uint32_t Session::lastError() const { return user::LastError(); }

bool Session::setLevel(std::uint32_t level, std::string* error) {
    const user::Handle h = open(1);
    if (h == user::kInvalidHandle) {
        *error = "control device 1 did not open";
        return false;
    }
    std::vector<std::uint8_t> record(kSettingsRecordBytes, 0);
    // Reads the whole record first and changes only bufferLevel in it, so the other settings go
    // back as they came.
    bool ok = ask(h, IOCTL_QDRV_GET_SETTINGS, record);
    if (ok) {
        const auto value = static_cast<std::int32_t>(level);
        std::memcpy(record.data() + offsetof(ProfileSettings, bufferLevel), &value, sizeof value);
        ok = ask(h, IOCTL_QDRV_SET_SETTINGS, record);
    }
    // Asks for the error before closing the handle, because a later call may replace the last
    // error.
    if (!ok) *error = "the settings request failed (error " + std::to_string(lastError()) + ")";
    close(h);
    return ok;
}

// Only the first call does the work; later ones add no checks. Devices and controller go before
// the driver is unloaded, the registry is saved after the unload but before shutdown, and the
// verifier is read last, when whatever remains counts as a finding.
void Session::end(Checks& checks) {
    if (ended_) return;
    ended_ = true;
    pnp_.reset();
    controller_.reset();
    if (driver_ != nullptr) machine_->io().unloadDriver(driver_);
    if (!options_.registryFile.empty()) {
        std::string error;
        checks.expect(machine_->registry().save(options_.registryFile, &error), "registry saved: " + error);
    }
    machine_->shutdown();
    ExpectCleanMachine(machine_->verifier().findings(), checks);
    KeepKernelTrace(*machine_);
}

bool SetDeviceRate(driver::DeviceContext* context, std::uint32_t rate) {
    if (context == nullptr || !context->engineReady) return false;
    driver::StreamEngine& engine = context->engine;
    // The engine's mutex is held around the post, and an answer of 0 is reported as a refusal.
    engine.engineMutex.Acquire();
    const std::uint32_t accepted = engine.PostEngineCommand(driver::kEngineSetRateForUser, rate);
    engine.engineMutex.Release();
    return accepted != 0;
}

std::uint32_t RecordWord(const std::vector<std::uint8_t>& record, std::size_t offset) {
    std::uint32_t v = 0;
    // A field that does not fit entirely reads as 0: in an 8-byte record offset 4 is read, offset
    // 5 is not. Callers cannot tell this from a stored zero.
    if (offset + 4 <= record.size()) std::memcpy(&v, record.data() + offset, 4);
    return v;
}

}  // namespace quill::tools
