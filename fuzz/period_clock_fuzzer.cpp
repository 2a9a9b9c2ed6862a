// The ASIO period clock and channel nodes of two devices over plain stream blocks, with a
// hostile host rewriting the blocks' headers between capture completions. No bus and no
// engine: the target plays the completions the way the Mixer calls the nodes, so it runs
// at the speed of the clock's own arithmetic (shared_header drives the same code through a
// streaming device, hundreds of times slower).
//
// One machine (for the kernel's locks, events and time) serves the whole run; the devices,
// their blocks and the hub's arming carry over from one input to the next unless an input
// makes a device afresh.
//
// Input: records one after another (at most 64 an input), each an operation byte, bit 3
// the device (0 or 1), bits 0-2 what:
//   0: a capture completion of 48 frames plus the signed bits 4-7 (-8..7),
//   1: a capture completion of the next byte's frames (0..255),
//   2: a capture completion after the bus frame jumped by the next byte (signed),
//   3: only the frame notification of a completion,
//   4: the host rewrites header words: a field byte (bits 0-4 the 32-bit word, 26 and up
//      every word; bits 5-7 how a value is made: 0 four bytes given, 1 one byte, 2 the ring
//      length plus a signed byte, 3 all ones, 4 the sign bit plus a byte, 5 the word plus a
//      signed byte, 6 zero, 7 one) and the value bytes,
//   5: the host answers the stop handshake (stop acknowledged when the stop state is set),
//   6: the hub is armed (bit 4 set) or disarmed,
//   7: with bit 7 set, the device made afresh with a period of 32 << bits 4-5 frames (once an
//      input: a block costs a fresh allocation); else as 3.
// Each completion lets a millisecond of virtual time pass (at the end of the input).
//
// What must hold, whatever the headers say: no crash, no undefined behaviour, no access
// outside the blocks (their guard bytes stay intact), the client's position stays inside its
// ring and each node's inside its ring's bytes, and the machine's verifier stays clean.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "driver/engine/asio/asio_hub.h"
#include "fuzz/fuzz_world.h"
#include "fuzz/header_word_value.h"
#include "fuzz/input_reader.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/machine.h"
#include "tests/asio/asio_device.h"

namespace quill {
namespace {

using engine::asio_test::AsioDevice;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFramesPerMs = kRate / 1000;
constexpr std::uint32_t kHeaderWords = kSharedRingHeaderBytes / 4;
constexpr int kMaximumRecordsPerInput = 64;
constexpr int kDevices = 2;

[[noreturn]] void Fail(const char* what, int device) {
    std::fprintf(stderr, "period_clock: device %d: %s\n", device, what);
    std::abort();
}

class World {
  public:
    World() {
        sim::MachineOptions options;
        options.traceLevel = kernel::TraceLevel::Warning;
        machine_ = std::make_unique<sim::Machine>(options);
        periodEvent_.Initialize(kernel::Event::Type::Notification, false);
        hub_.Initialize();
        hub_.SetClientRate(kRate);
        hub_.SetPeriodEvent(&periodEvent_);
        machine_->sleepForMs(1000);  // time stamps reach back from a "now" well above 0
        for (int d = 0; d < kDevices; ++d) Make(d, 256);
    }

    void Run(fuzz::InputReader& input) {
        madeThisInput_ = false;
        for (int n = 0; n < kMaximumRecordsPerInput && input.remaining() > 0; ++n) Step(input);
        // The machine's clock moves once an input, by a millisecond a completion: waking its
        // threads for every completion would cost more than the completions themselves.
        if (completions_ != 0) machine_->sleepForMs(completions_);
        completions_ = 0;
        for (int d = 0; d < kDevices; ++d)
            if (!devices_[d]->GuardsIntact()) Fail("a write outside the block", d);
        if (!machine_->verifier().clean()) Fail("the verifier has findings", 0);
    }

    void End() {
        for (auto& device : devices_) device.reset();
        machine_->shutdown();
        for (const std::string& finding : machine_->verifier().findings())
            std::fprintf(stderr, "period_clock: %s\n", finding.c_str());
        if (!machine_->verifier().clean()) std::abort();
    }

  private:
    void Make(int d, std::int32_t periodFrames) {
        devices_[d].reset();
        devices_[d] = std::make_unique<AsioDevice>(hub_, static_cast<std::uint32_t>(d), periodFrames);
        if (!devices_[d]->configured) Fail("a node refused its ring", d);
    }

    void Step(fuzz::InputReader& input) {
        const std::uint8_t op = input.Byte();
        const int d = (op >> 3) & 1;
        AsioDevice& device = *devices_[d];
        std::uint32_t& frame = frames_[d];
        switch (op & 7) {
        case 0: Complete(device, frame, kFramesPerMs + static_cast<std::uint32_t>(static_cast<std::int8_t>(op) >> 4)); break;
        case 1: Complete(device, frame, input.Byte()); break;
        case 2:
            frame += static_cast<std::uint32_t>(static_cast<std::int8_t>(input.Byte()));
            Complete(device, frame, kFramesPerMs);
            break;
        case 7:
            if ((op & 0x80) != 0 && !madeThisInput_) {
                Make(d, 32 << ((op >> 4) & 3));
                madeThisInput_ = true;
                break;
            }
            [[fallthrough]];
        case 3: device.Notify(frame++); break;
        case 4: Scribble(device, input); break;
        case 5:
            if (Word(device, offsetof(SharedRingHeader, stopState) / 4).load(std::memory_order_relaxed) != 0)
                Word(device, offsetof(SharedRingHeader, stopAck) / 4).store(1, std::memory_order_relaxed);
            break;
        default: {
            kernel::SpinLockGuard guard(hub_.lockA());
            hub_.SetStartFlag((op & 0x10) != 0);
            break;
        }
        }
        Check(*devices_[d], d);
    }

    void Complete(AsioDevice& device, std::uint32_t& frame, std::uint32_t frames) {
        device.Complete(frame++, frames);
        ++completions_;
    }

    static std::atomic_ref<std::uint32_t> Word(AsioDevice& device, std::size_t index) {
        return std::atomic_ref<std::uint32_t>(reinterpret_cast<std::uint32_t*>(device.header)[index]);
    }

    static void Scribble(AsioDevice& device, fuzz::InputReader& input) {
        const std::uint8_t field = input.Byte();
        const std::uint32_t index = field & 0x1F;
        const std::uint32_t kind = field >> 5;
        const std::uint32_t first = index < kHeaderWords ? index : 0;
        const std::uint32_t last = index < kHeaderWords ? index : kHeaderWords - 1;
        for (std::uint32_t i = first; i <= last; ++i) {
            std::atomic_ref<std::uint32_t> word = Word(device, i);
            word.store(fuzz::HeaderWordValue(input, kind, word.load(std::memory_order_relaxed), device.ringBytes),
                       std::memory_order_relaxed);
        }
    }

    static void Check(AsioDevice& device, int d) {
        std::int32_t position = 0;
        {
            kernel::SpinLockGuard guard(device.client.hub->lockA());
            position = device.client.position;
        }
        if (position < 0 || position >= device.client.ringFrames) Fail("the client's position left its ring", d);
        for (std::uint32_t i = 0; i < engine::kAsioNodes; ++i)
            if (device.Node(i).position() >= device.ringBytes) Fail("a node's position left its ring", d);
    }

    std::unique_ptr<sim::Machine> machine_;
    kernel::Event periodEvent_;
    engine::AsioHub hub_;
    std::unique_ptr<AsioDevice> devices_[kDevices];
    std::uint32_t frames_[kDevices] = {100, 100};
    bool madeThisInput_ = false;
    std::uint32_t completions_ = 0;
};

}  // namespace
}  // namespace quill

QUILL_FUZZ_WORLD(quill::World)
