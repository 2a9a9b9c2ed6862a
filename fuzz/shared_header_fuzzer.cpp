// A hostile ASIO host: it maps a stream block through the control requests as the ASIO
// driver does, starts streaming, and then rewrites words of the block's header between the
// period clock's ticks (the clock runs in the device's capture completions, inside the
// simulated bus's virtual time).
//
// One machine serves the whole run: a virtual QZ-7K is started once and streams, a 64-bit host process opens the ASIO session once (events, its thread) and maps
// and starts its block. The block stays mapped from one input to the next, unless an input
// asks for a fresh one; then the old one is stopped, unmapped and freed and a new one mapped
// with the header size the input gives. Blocks are allocated with exactly their length, so
// AddressSanitizer sees any access past them. At the end of the run the session is stopped,
// unmapped and closed, the device removed and the driver unloaded.
//
// Input: a first byte, bit 7 a fresh block (then bits 0-1 the period length, 48 << n frames,
// and bits 2-4 the extra header bytes, 8 each), then records, each
//   a field byte: bits 0-4 the 32-bit word of the header (0 to 25; 26 and up: every word,
//     one after another), bits 5-7 how a value is made (0: four bytes given, 1: one byte,
//     2: the ring length plus a signed byte, 3: 0xFFFFFFFF, 4: 0x80000000 plus a byte, 5: the
//     word's value plus a signed byte, 6: 0, 7: 1),
//   a time byte: bits 0-5 the virtual time to let run afterwards in quarter milliseconds,
//     bit 6 the sample position is asked for, bit 7 the stop handshake is answered as the
//     host does (stop acknowledged when the stop state is seen);
//   and the value bytes (for every word, those of each word in turn).
//
// What must hold, whatever the header says: no crash, no undefined behaviour, no access
// outside the block and the driver's own buffers, the kernel keeps the block it mapped (its
// address and length), the sample position fits its record, the verifier stays clean
// after every input, and stop, unmap, close, removal and unload at the end leave no leak.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/device_context.h"
#include "driver/core/driver_entry.h"
#include "fuzz/fuzz_world.h"
#include "fuzz/header_word_value.h"
#include "fuzz/input_reader.h"
#include "platform/sim/machine.h"
#include "platform/sim/pnp/pnp_manager.h"
#include "platform/sim/usb/host_controller.h"
#include "platform/user/device_io.h"
#include "shared/control_codes.h"
#include "shared/shared_ring_header.h"
#include "sim/qz7k/virtual_qz7k.h"

namespace quill {
namespace {

using Record = std::vector<std::uint8_t>;

constexpr std::uint32_t kHeaderWords = kSharedRingHeaderBytes / 4;
constexpr int kMaximumRecordsPerInput = 48;
constexpr std::uint64_t kQuarterMs = 2'500;  // in the machine's 100 ns units

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "shared_header: %s\n", what.c_str());
    if (sim::Machine* machine = sim::Machine::TryCurrent())
        for (const std::string& line : machine->trace().lines()) std::fprintf(stderr, "  %s\n", line.c_str());
    std::abort();
}

void Put32(Record& r, std::size_t offset, std::uint32_t v) { std::memcpy(r.data() + offset, &v, 4); }
void Put64(Record& r, std::size_t offset, std::uint64_t v) { std::memcpy(r.data() + offset, &v, 8); }

class World {
  public:
    World() {
        sim::MachineOptions options;
        options.traceLevel = kernel::TraceLevel::Warning;
        machine_ = std::make_unique<sim::Machine>(options);
        controller_ =
            std::make_unique<sim::usb::HostController>(*machine_, sim::usb::HostControllerOptions{});
        pnp_ = std::make_unique<sim::pnp::PnpManager>(*machine_, *controller_);
        kernel::NtStatus status;
        driver_ = machine_->io().loadDriver(u"Quilldrv", &driver::DriverEntry, &status);
        if (driver_ == nullptr || status != kernel::STATUS_SUCCESS) Fail("the driver did not load");
        if (pnp_->plug(0, std::make_shared<qz7k::VirtualQz7k>(), driver_) != kernel::STATUS_SUCCESS)
            Fail("the device did not start");
        kernel::DeviceObject* pdo = pnp_->node(0).pdo;
        driver::DeviceRecord* record =
            pdo != nullptr && pdo->attachedDevice != nullptr ? driver::RecordOf(pdo->attachedDevice) : nullptr;
        if (record == nullptr || record->context == nullptr) Fail("no device context");
        client_ = &record->context->asioClient;

        host_ = &machine_->createProcess("asio host", false);
        notifyEvent_ = host_->createEvent(false, false);
        removalEvent_ = host_->createEvent(false, false);
        periodEvent_ = host_->createEvent(false, false);
        quit_ = host_->createEvent(true, false);
        const kernel::Handle quit = quit_;
        sim::Process* host = host_;
        thread_ = host_->startThread("buffer switch", [host, quit] { host->waitAny({quit}); });
        {
            sim::ProcessScope scope(*host_);
            device_ = user::OpenDevice(u"\\\\.\\Quilldrv001");
        }
        if (device_ == user::kInvalidHandle) Fail("the control device did not open");
        open_[4] = 1;
        Put64(open_, 8, notifyEvent_);
        Put64(open_, 24, removalEvent_);
        Put64(open_, 40, thread_);
        if (!Send(IOCTL_QDRV_ASIO_OPEN, open_)) Fail("the ASIO session did not open");
        MapAndStart(0, 0);
        FailOnFindings();
    }

    void End() {
        std::fprintf(stderr, "shared_header: %llu inputs, the period clock running after %llu, a period signalled during %llu\n",
                     static_cast<unsigned long long>(inputs_), static_cast<unsigned long long>(running_),
                     static_cast<unsigned long long>(periods_));
        StopAndUnmap();
        if (!Send(IOCTL_QDRV_ASIO_CLOSE, open_)) Fail("the ASIO session did not close");
        host_->setEvent(quit_);
        machine_->sleepForMs(1);
        {
            sim::ProcessScope scope(*host_);
            if (!user::CloseHandle(device_)) Fail("the control device did not close");
        }
        pnp_.reset();
        controller_.reset();
        machine_->io().unloadDriver(driver_);
        machine_->shutdown();
        FailOnFindings();
        std::fprintf(stderr, "shared_header: stop, unmap, close, removal and unload left nothing behind\n");
    }

    void Run(fuzz::InputReader& input) {
        const std::uint8_t first = input.Byte();
        if ((first & 0x80) != 0) {
            StopAndUnmap();
            MapAndStart(first & 3, (first >> 2) & 7);
        }
        for (int n = 0; n < kMaximumRecordsPerInput && input.remaining() > 0; ++n) Scribble(input);
        machine_->sleepFor(1);
        ++inputs_;
        if (client_->state == engine::kAsioRunning) ++running_;
        while (host_->waitAny({periodEvent_}, 0) == 0) ++periods_;
        if (client_->block != reinterpret_cast<std::uint8_t*>(block_) || client_->blockBytes != blockBytes_)
            Fail("the kernel no longer holds the block it mapped");
        FailOnFindings();
    }

  private:
    bool Send(std::uint32_t code, Record& record) {
        sim::ProcessScope scope(*host_);
        std::uint32_t returned = 0xFFFF'FFFF;
        const auto size = static_cast<std::uint32_t>(record.size());
        const bool done = user::DeviceControl(device_, code, record.empty() ? nullptr : record.data(), size,
                                              record.empty() ? nullptr : record.data(), size, &returned);
        if (done && returned > size) Fail("a request returned more than its record");
        return done;
    }

    void FailOnFindings() {
        const std::vector<std::string> findings = machine_->verifier().findings();
        if (findings.empty()) return;
        for (const std::string& finding : findings) std::fprintf(stderr, "simulated machine: %s\n", finding.c_str());
        Fail("the simulated machine saw a fault");
    }

    // A block for B = 48 << periodShift frames of 4-byte samples, its header 104 + 8 x
    // extraWords bytes; mapped, attached and armed.
    void MapAndStart(std::uint32_t periodShift, std::uint32_t extraWords) {
        const std::uint32_t frames = 48u << periodShift;
        ringBytes_ = 64 * frames * 4;
        const std::uint32_t headerBytes = kSharedRingHeaderBytes + 8 * extraWords;
        blockBytes_ = headerBytes + 4 * ringBytes_;
        block_ = host_->allocate(blockBytes_);
        if (block_ == 0) Fail("no memory for a block");
        auto* header = reinterpret_cast<SharedRingHeader*>(block_);
        header->headerSize = headerBytes;
        header->inRingLength = header->outRingLength = ringBytes_;
        Record map(kAsioMapRecordBytes);
        Put32(map, 4, frames);
        Put32(map, 8, 64 * frames);
        Put64(map, 16, block_);
        Put32(map, 24, blockBytes_);
        if (!Send(IOCTL_QDRV_ASIO_MAP_BUFFER, map)) Fail("the block did not map");
        for (std::uint32_t mode : {0u, 1u}) {
            Record start(kAsioStartRecordBytes);
            Put32(start, 8, mode);
            Put64(start, 16, periodEvent_);
            if (!Send(IOCTL_QDRV_ASIO_START, start)) Fail("the stream did not start");
        }
    }

    void StopAndUnmap() {
        if (block_ == 0) return;
        for (std::uint32_t mode : {0u, 1u}) {
            Record stop(kAsioStopRecordBytes);
            Put32(stop, 4, mode);
            if (!Send(IOCTL_QDRV_ASIO_STOP, stop)) Fail("the stream did not stop");
        }
        Record none;
        if (!Send(IOCTL_QDRV_ASIO_UNMAP_BUFFER, none)) Fail("the block did not unmap");
        if (client_->block != nullptr || client_->mdl != nullptr) Fail("the block stayed mapped");
        host_->free(block_);
        block_ = 0;
    }

    void Scribble(fuzz::InputReader& input) {
        const std::uint8_t field = input.Byte();
        const std::uint8_t time = input.Byte();
        auto* words = reinterpret_cast<std::uint32_t*>(block_);
        const std::uint32_t index = field & 0x1F;
        const std::uint32_t kind = field >> 5;
        if (index < kHeaderWords) {
            std::atomic_ref<std::uint32_t> word(words[index]);
            const std::uint32_t current = word.load(std::memory_order_relaxed);
            word.store(fuzz::HeaderWordValue(input, kind, current, ringBytes_), std::memory_order_relaxed);
        } else {
            for (std::uint32_t i = 0; i < kHeaderWords; ++i) {
                std::atomic_ref<std::uint32_t> word(words[i]);
                const std::uint32_t current = word.load(std::memory_order_relaxed);
                word.store(fuzz::HeaderWordValue(input, kind, current, ringBytes_), std::memory_order_relaxed);
            }
        }
        if ((time & 0x80) != 0) {
            auto* header = reinterpret_cast<SharedRingHeader*>(block_);
            if (std::atomic_ref<std::uint32_t>(header->stopState).load(std::memory_order_relaxed) != 0)
                std::atomic_ref<std::uint32_t>(header->stopAck).store(1, std::memory_order_relaxed);
        }
        if ((time & 0x40) != 0) {
            Record position(kAsioSamplePositionRecordBytes);
            (void)Send(IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION, position);
        }
        const std::uint64_t quarters = time & 0x3F;
        machine_->sleepFor(quarters == 0 ? 1 : quarters * kQuarterMs);
    }

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::usb::HostController> controller_;
    std::unique_ptr<sim::pnp::PnpManager> pnp_;
    kernel::DriverObject* driver_ = nullptr;
    engine::AsioClient* client_ = nullptr;
    sim::Process* host_ = nullptr;
    user::Handle device_ = user::kInvalidHandle;
    kernel::Handle notifyEvent_ = 0, removalEvent_ = 0, periodEvent_ = 0, quit_ = 0, thread_ = 0;
    Record open_ = Record(kAsioOpenRecordBytes);
    std::uint64_t block_ = 0;
    std::uint32_t blockBytes_ = 0;
    std::uint32_t ringBytes_ = 0;
    std::uint64_t inputs_ = 0, running_ = 0, periods_ = 0;
};

}  // namespace
}  // namespace quill

QUILL_FUZZ_WORLD(quill::World)
