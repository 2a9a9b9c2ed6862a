// Control requests from user mode, any code with any record length and contents, through the
// simulated I/O manager to a started device, from a 64-bit and a 32-bit program.
//
// One machine serves the whole run: starting a device costs far more than a request, so it
// is started once, with both programs. Each input opens a handle in each program, sends its
// requests and closes the handles again, so that whatever a handle holds is let go between
// inputs. What the driver keeps across handles (settings, the current rate) carries over from
// one input to the next, as it does for real programs; a finding may therefore need the inputs
// before it (run the crash file alone first; if it passes, the log's last inputs are the lead).
//
// Input: requests one after another, each
//   a selector byte: bit 7 the 32-bit program, bits 0-6 the code (an index into the known
//     codes; past them, a made-up code whose function 0x800 + 0..0x1FF and method follow as
//     two bytes, little-endian, the method in bits 14-15),
//   the input length (two bytes, little-endian, modulo kMaximumRecordBytes + 1),
//   how the output is given (a byte modulo 3: the input buffer itself, as the programs do;
//     none; a buffer of its own whose length follows as two bytes),
//   and the record's contents (zeros where the input ends early).
//
// What must hold, whatever the requests: no crash, no undefined behaviour, no read or write
// outside the buffers, never more bytes returned than the output buffer holds, and the
// machine's verifier stays without findings (requests completed, nothing returned that the
// driver did not write, no waits at the wrong level); at the end of the run, removal and
// unload leave no leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/driver_entry.h"
#include "fuzz/fuzz_world.h"
#include "fuzz/input_reader.h"
#include "platform/sim/machine.h"
#include "platform/sim/pnp/pnp_manager.h"
#include "platform/sim/usb/host_controller.h"
#include "platform/user/device_io.h"
#include "shared/control_codes.h"
#include "sim/qz7k/virtual_qz7k.h"

namespace quill {
namespace {

// fuzz/make_seeds.py (CODES) writes seeds by these indices: add new codes at the end.
constexpr std::uint32_t kKnownCodes[] = {
    IOCTL_QDRV_GET_INF_PATH,
    IOCTL_QDRV_GET_BUSY,
    IOCTL_QDRV_GET_HOST_CONTROLLER_NAME,
    IOCTL_QDRV_GET_CHANNEL_COUNTS,
    IOCTL_QDRV_GET_DEVICE_READY,
    IOCTL_QDRV_SET_DEVICE_PARAM,
    IOCTL_QDRV_GET_RESERVED_FLAG,
    IOCTL_QDRV_GET_SELECTED_RATE_ALT,
    IOCTL_QDRV_GET_SETTINGS,
    IOCTL_QDRV_SET_SETTINGS,
    IOCTL_QDRV_GET_SETTINGS_STATE,
    IOCTL_QDRV_GET_CURRENT_RATE,
    IOCTL_QDRV_GET_SELECTED_RATE,
    IOCTL_QDRV_SET_SAMPLE_RATE,
    IOCTL_QDRV_CAN_SAMPLE_RATE,
    IOCTL_QDRV_GET_CLOCK_STATUS,
    IOCTL_QDRV_GET_ASIO_ATTACHED,
    IOCTL_QDRV_GET_WAVE_ACTIVE,
    IOCTL_QDRV_GET_DEVICE_RELEASE,
    IOCTL_QDRV_GET_FIRMWARE_VERSION,
    IOCTL_QDRV_PING_88C,
    IOCTL_QDRV_PING_890,
    IOCTL_QDRV_ASIO_START,
    IOCTL_QDRV_ASIO_STOP,
    IOCTL_QDRV_ASIO_UNMAP_BUFFER,
    IOCTL_QDRV_ASIO_GET_LATENCIES,
    IOCTL_QDRV_UNUSED_84B,
    IOCTL_QDRV_ASIO_GET_BUFFER_SIZE,
    IOCTL_QDRV_UNUSED_84D,
    IOCTL_QDRV_ASIO_GET_SAMPLE_BYTES,
    IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION,
    IOCTL_QDRV_ASIO_MAP_BUFFER,
    IOCTL_QDRV_SEND_VENDOR_REQUEST,
    IOCTL_QDRV_ASIO_OPEN,
    IOCTL_QDRV_ASIO_CLOSE,
    IOCTL_QDRV_SYNC_FRAME_CLOCK,
    IOCTL_QDRV_ASIO_SET_CONTROL,
    IOCTL_QDRV_ASIO_GET_CONTROL,
    IOCTL_QDRV_NOP,
    IOCTL_QDRV_ASIO_SET_SAMPLE_RATE,
    IOCTL_QDRV_ASIO_CAN_SAMPLE_RATE,
    IOCTL_QDRV_ASIO_GET_EVENT_FLAGS,
    IOCTL_QDRV_ASIO_GET_SAMPLE_RATE,
    IOCTL_QDRV_GET_STREAM_ACTIVE,
};
constexpr std::size_t kKnownCodeCount = sizeof kKnownCodes / sizeof kKnownCodes[0];
// Larger than the largest record (the host controller name), so that every size check is passed
// both ways.
constexpr std::uint32_t kMaximumRecordBytes = kHostControllerNameRecordBytes + 64;
constexpr int kMaximumRequestsPerInput = 64;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "control_requests: %s\n", what.c_str());
    std::abort();
}

void FailOnFindings(sim::Machine& machine) {
    const std::vector<std::string> findings = machine.verifier().findings();
    if (findings.empty()) return;
    for (const std::string& finding : findings)
        std::fprintf(stderr, "simulated machine: %s\n", finding.c_str());
    const std::vector<std::string> lines = machine.trace().lines();
    for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
    Fail("the simulated machine saw a fault");
}

// The machine, the started device and the two programs.
class World {
  public:
    World() {
        sim::MachineOptions options;
        options.traceLevel = kernel::TraceLevel::Warning;
        machine_ = std::make_unique<sim::Machine>(options);
        controller_ = std::make_unique<sim::usb::HostController>(*machine_,
                                                                 sim::usb::HostControllerOptions{});
        pnp_ = std::make_unique<sim::pnp::PnpManager>(*machine_, *controller_);
        kernel::NtStatus status;
        driver_ = machine_->io().loadDriver(u"Quilldrv", &driver::DriverEntry, &status);
        if (driver_ == nullptr || status != kernel::STATUS_SUCCESS) Fail("the driver did not load");
        if (pnp_->plug(0, std::make_shared<qz7k::VirtualQz7k>(), driver_) != kernel::STATUS_SUCCESS)
            Fail("the device did not start");
        programs_[0] = &machine_->createProcess("app64", false);
        programs_[1] = &machine_->createProcess("app32", true);
        FailOnFindings(*machine_);
    }

    // Removal and unload; a leak or any other finding fails the run.
    void End() {
        pnp_.reset();
        controller_.reset();
        machine_->io().unloadDriver(driver_);
        machine_->shutdown();
        FailOnFindings(*machine_);
        std::fprintf(stderr, "control_requests: removal and unload left nothing behind\n");
    }

    void Run(fuzz::InputReader& input) {
        user::Handle handles[2];
        for (int p = 0; p < 2; ++p) {
            sim::ProcessScope scope(*programs_[p]);
            handles[p] = user::OpenDevice(u"\\\\.\\Quilldrv001");
            if (handles[p] == user::kInvalidHandle) Fail("the control device did not open");
        }
        for (int n = 0; n < kMaximumRequestsPerInput && input.remaining() > 0; ++n)
            Request(input, handles);
        for (int p = 0; p < 2; ++p) {
            sim::ProcessScope scope(*programs_[p]);
            if (!user::CloseHandle(handles[p])) Fail("a handle did not close");
        }
        FailOnFindings(*machine_);
    }

  private:
    void Request(fuzz::InputReader& input, const user::Handle (&handles)[2]) {
        const std::uint8_t selector = input.Byte();
        const int program = selector >> 7;
        const std::uint32_t choice = selector & 0x7F;
        std::uint32_t code = 0;
        if (choice < kKnownCodeCount) {
            code = kKnownCodes[choice];
        } else {
            const std::uint16_t madeUp = input.Le16();
            code = QdrvCode(0x800 + (madeUp & 0x1FFu), madeUp >> 14);
        }
        const std::uint32_t inputLength = input.Le16() % (kMaximumRecordBytes + 1);
        const int outputKind = input.Byte() % 3;
        const std::uint32_t outputLength = outputKind == 0 ? inputLength
                                           : outputKind == 1
                                               ? 0
                                               : input.Le16() % (kMaximumRecordBytes + 1);
        std::vector<std::uint8_t> record = input.Bytes(inputLength);
        record.resize(inputLength);
        // Exactly the sizes given, so that a copy past either end is caught.
        std::unique_ptr<std::uint8_t[]> inBuffer(
            new std::uint8_t[inputLength > 0 ? inputLength : 1]);
        std::copy(record.begin(), record.end(), inBuffer.get());
        std::unique_ptr<std::uint8_t[]> outBuffer;
        if (outputKind == 2)
            outBuffer.reset(new std::uint8_t[outputLength > 0 ? outputLength : 1]());
        std::uint8_t* const in = inputLength > 0 ? inBuffer.get() : nullptr;
        std::uint8_t* const out = outputKind == 0                       ? in
                                  : outputKind == 2 && outputLength > 0 ? outBuffer.get()
                                                                        : nullptr;

        std::uint32_t returned = 0xFFFF'FFFF;
        sim::ProcessScope scope(*programs_[program]);
        const bool done = user::DeviceControl(handles[program], code, in, inputLength, out,
                                              outputLength, &returned);
        if (done && returned > outputLength) {
            char text[120];
            std::snprintf(text, sizeof text, "code %08X returned %u bytes into a buffer of %u",
                          code, returned, outputLength);
            Fail(text);
        }
    }

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::usb::HostController> controller_;
    std::unique_ptr<sim::pnp::PnpManager> pnp_;
    kernel::DriverObject* driver_ = nullptr;
    sim::Process* programs_[2] = {};
};

}  // namespace
}  // namespace quill

QUILL_FUZZ_WORLD(quill::World)
