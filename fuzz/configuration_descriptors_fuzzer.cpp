// Configuration descriptor sets as the bus returns them, into the driver's start: it reads the
// set, selects the configuration, chooses the streaming and MIDI interfaces' settings and
// sets up its pipe records; then the device is pulled out and the driver unloaded.
//
// The input is the whole set the device answers (wTotalLength included, as the fuzzer
// wrote it); everything else is a virtual QZ-7K. Each input gets a machine of its own, so
// that a leak, a request left uncompleted or a wait at the wrong level is this input's.
//
// What must hold, whatever the bytes: no read outside the set or any copy of it, no undefined
// arithmetic, a start that fails leaves nothing behind, and the machine's verifier has no
// finding after removal and unload.
//
// QUILL_FUZZ_WRITE_SEEDS=<folder>: writes the virtual device's own sets (the plain one and
// each of its deliberately malformed ones) into the folder as seeds and ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/driver_entry.h"
#include "platform/sim/machine.h"
#include "platform/sim/pnp/pnp_manager.h"
#include "platform/sim/usb/host_controller.h"
#include "sim/qz7k/descriptor_set.h"
#include "sim/qz7k/virtual_qz7k.h"

namespace quill {
namespace {

// A virtual QZ-7K that answers the fuzzer's configuration descriptor set.
class FuzzedDescriptorsDevice final : public sim::usb::UsbFunction {
  public:
    explicit FuzzedDescriptorsDevice(std::vector<std::uint8_t> set) : set_(std::move(set)) {}

    quill::usb::Speed maximumSpeed() const override { return device_.maximumSpeed(); }
    std::vector<std::uint8_t> deviceDescriptor() override { return device_.deviceDescriptor(); }
    std::vector<std::uint8_t> configurationDescriptor(std::uint8_t index) override {
        return index == 0 ? set_ : std::vector<std::uint8_t>{};
    }
    bool setConfiguration(std::uint8_t value) override { return device_.setConfiguration(value); }
    bool setInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) override {
        return device_.setInterface(interfaceNumber, alternateSetting);
    }
    bool vendorRequest(const quill::usb::ControlSetup& setup, std::uint8_t* data,
                       std::uint32_t* transferred) override {
        return device_.vendorRequest(setup, data, transferred);
    }
    sim::usb::IsoPacketResult isoIn(std::uint8_t endpoint, std::uint64_t begin, std::uint64_t end,
                                    std::uint8_t* data, std::uint32_t capacity) override {
        return device_.isoIn(endpoint, begin, end, data, capacity);
    }
    quill::usb::UsbdStatus isoOut(std::uint8_t endpoint, std::uint64_t begin, std::uint64_t end,
                                  const std::uint8_t* data, std::uint32_t length) override {
        return device_.isoOut(endpoint, begin, end, data, length);
    }
    void isoGap(std::uint8_t endpoint, std::uint64_t intervals, bool hostLate) override {
        device_.isoGap(endpoint, intervals, hostLate);
    }
    void bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length) override {
        device_.bulkOut(endpoint, data, length);
    }
    std::uint32_t bulkIn(std::uint8_t endpoint, std::uint8_t* data,
                         std::uint32_t capacity) override {
        return device_.bulkIn(endpoint, data, capacity);
    }
    void attached(sim::usb::Port* port) override { device_.attached(port); }

  private:
    qz7k::VirtualQz7k device_;
    std::vector<std::uint8_t> set_;
};

void WriteSeeds(const std::string& folder) {
    for (const std::string& name : qz7k::MalformationNames()) {
        qz7k::DeviceOptions options;
        options.descriptors.malformation = *qz7k::ParseMalformation(name);
        options.descriptors.alternateSettings = 3;
        const std::vector<std::uint8_t> set =
            qz7k::BuildConfigurationDescriptor(options.descriptors);
        const std::string path = folder + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(set.data(), 1, set.size(), file) != set.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        std::fclose(file);
    }
}

}  // namespace
}  // namespace quill

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("QUILL_FUZZ_WRITE_SEEDS")) {
        quill::WriteSeeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quill;
    sim::MachineOptions options;
    options.traceLevel = kernel::TraceLevel::Error;
    sim::Machine machine(options);
    auto controller =
        std::make_unique<sim::usb::HostController>(machine, sim::usb::HostControllerOptions{});
    auto pnp = std::make_unique<sim::pnp::PnpManager>(machine, *controller);
    kernel::NtStatus status;
    kernel::DriverObject* driver =
        machine.io().loadDriver(u"Quilldrv", &driver::DriverEntry, &status);
    if (driver == nullptr || status != kernel::STATUS_SUCCESS) {
        std::fprintf(stderr, "configuration_descriptors: the driver did not load\n");
        std::abort();
    }
    auto device =
        std::make_shared<FuzzedDescriptorsDevice>(std::vector<std::uint8_t>(data, data + size));
    (void)pnp->plug(0, device, driver);
    pnp.reset();  // pulls out what is still plugged in
    controller.reset();
    machine.io().unloadDriver(driver);
    machine.shutdown();
    const std::vector<std::string> findings = machine.verifier().findings();
    for (const std::string& finding : findings)
        std::fprintf(stderr, "simulated machine: %s\n", finding.c_str());
    if (!findings.empty()) std::abort();
    return 0;
}
