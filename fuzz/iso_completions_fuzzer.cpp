// Isochronous transfer completions, with any per-packet lengths and statuses and any way a
// whole transfer ends, into the driver's own streaming machinery: IsoTransport sorts how
// each transfer ended, IsoStreaming runs the alignment machine, moves the capture packets
// to the Mixer and queues playback and the next capture.
//
// One machine serves the whole run: a device is started once, and its streaming machinery
// is created afresh over a bus of this target's own (HeldBus) that passes every request
// through to the simulated bus except isochronous transfers, which it holds until the
// input completes them (a cancel completes a held transfer at once, as a bus does). A
// client is attached, so the engine streams; a halted stream is restarted by the engine's
// own watchdog while the target lets virtual time run. No device start per input.
//
// Input: records one after another (at most 16 an input), each
//   an operation byte: bits 0-3 all set, the transfer fails (bits 4-5 how: 0 cancelled,
//     1 device gone, 2 stall, 3 failure), else it succeeds and bits 4-5 tell how capture
//     packets are filled (0: as the device sends them, 1: a length byte per packet, 2: all
//     empty, 3: every length huge); bit 6 some packets carry an error status; bit 7 virtual
//     time runs a millisecond after the completion (the engine tick);
//   a frame byte: bit 7 playback first where a capture and a playback transfer end in the
//     same frame, bits 0-6 a signed shift of the transfer's start frame;
//   with fill 1, one length byte per packet (read whichever transfer completes).
// The held transfer that ends first completes, as the bus completes them: the bus's frame
// is the end of the last completed transfer, and a transfer starts right after its pipe's
// previous one or, on a pipe that ran dry, in the next frame.
//
// What must hold, whatever the completions: no crash, no undefined behaviour; the capture
// step reads a packet's bytes only up to its actual length and its room (the rest of the
// buffer is poisoned for AddressSanitizer during the completion, except where the driver
// itself moves full packets together); the counters move consistently (one completion, the
// short packets substituted, the captured frames the full packets' frames plus the
// substitutes); a failed transfer is sorted as below and halts the stream; the sync state
// stays within its seven states; the verifier stays clean, and removal and unload at the end
// of the run leave no leak.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/core/device_context.h"
#include "driver/core/driver_entry.h"
#include "driver/engine/iso_streaming.h"
#include "driver/engine/packet_arithmetic.h"
#include "driver/engine/profile_command.h"
#include "driver/engine/stream_engine.h"
#include "fuzz/fuzz_world.h"
#include "fuzz/input_reader.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/thread.h"
#include "platform/sim/machine.h"
#include "platform/sim/pnp/pnp_manager.h"
#include "platform/sim/usb/host_controller.h"
#include "sim/qz7k/virtual_qz7k.h"

namespace quill {
namespace {

using driver::TransferEnd;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "iso_completions: %s\n", what.c_str());
    if (sim::Machine* machine = sim::Machine::TryCurrent())
        for (const std::string& line : machine->trace().lines()) std::fprintf(stderr, "  %s\n", line.c_str());
    std::abort();
}

// Every request to the simulated bus, except that isochronous transfers wait here for the
// fuzzer. Submissions come from completions (the fuzzer's thread) and from the engine
// worker's pre-roll, so the queues have a lock.
class HeldBus final : public usb::UsbTarget {
  public:
    explicit HeldBus(usb::UsbTarget& bus) : bus_(bus) {}

    kernel::NtStatus ReadDeviceDescriptor(void* buffer, std::uint32_t length, std::uint32_t* returned) override {
        return bus_.ReadDeviceDescriptor(buffer, length, returned);
    }
    kernel::NtStatus ReadConfigurationDescriptor(std::uint8_t index, void* buffer, std::uint32_t length,
                                                 std::uint32_t* returned) override {
        return bus_.ReadConfigurationDescriptor(index, buffer, length, returned);
    }
    kernel::NtStatus SelectConfiguration(const std::uint8_t* configuration, std::uint32_t length) override {
        return bus_.SelectConfiguration(configuration, length);
    }
    kernel::NtStatus SelectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                                     usb::InterfaceInfo* info) override {
        return bus_.SelectInterface(interfaceNumber, alternateSetting, info);
    }
    kernel::NtStatus ResetPipe(usb::PipeHandle pipe) override { return bus_.ResetPipe(pipe); }
    kernel::NtStatus GetPortStatus(std::uint32_t* status) override { return bus_.GetPortStatus(status); }
    kernel::NtStatus GetControllerName(char16_t* name, std::uint32_t capacityBytes,
                                       std::uint32_t* nameBytes) override {
        return bus_.GetControllerName(name, capacityBytes, nameBytes);
    }
    kernel::NtStatus VendorRequest(const usb::ControlSetup& setup, void* data, std::uint32_t* transferred) override {
        return bus_.VendorRequest(setup, data, transferred);
    }
    kernel::NtStatus AllocateRequest(std::uint32_t maximumPackets, usb::TransferRequest** request) override {
        return bus_.AllocateRequest(maximumPackets, request);
    }
    void FreeRequest(usb::TransferRequest* request) override { bus_.FreeRequest(request); }
    kernel::NtStatus SubmitBulk(usb::TransferRequest* request) override { return bus_.SubmitBulk(request); }
    bool IsDeviceHighSpeed() override { return bus_.IsDeviceHighSpeed(); }
    std::uint32_t QueryBusTime() override { return bus_.QueryBusTime(); }

    kernel::NtStatus SubmitIsochronous(usb::TransferRequest* request) override {
        std::lock_guard<std::mutex> guard(lock_);
        // The driver's slot tells the direction.
        const auto* slot = static_cast<const driver::TransferSlot*>(request->context);
        const bool capture = slot->pipe->direction() == driver::StreamDirection::Capture;
        // As soon as possible: right after the pipe's previous transfer, or in the frame
        // after the bus's present one when the pipe ran dry.
        std::uint32_t& next = capture ? nextCaptureFrame_ : nextPlaybackFrame_;
        next = std::max(next, now_ + 1);
        request->startFrame = next;
        next += Frames(*request);
        (capture ? capture_ : playback_).push_back(request);
        return kernel::STATUS_PENDING;
    }
    bool Cancel(usb::TransferRequest* request) override {
        if (!Take(request)) return bus_.Cancel(request);
        request->status = kernel::STATUS_CANCELLED;
        request->usbdStatus = usb::USBD_STATUS_CANCELED;
        for (std::uint32_t i = 0; i < request->packetCount; ++i) {
            request->packets[i].actualLength = 0;
            request->packets[i].status = usb::USBD_STATUS_CANCELED;
        }
        kernel::SpinLock level;
        const kernel::Irql previous = level.Acquire();
        request->completion(request, request->context);
        level.Release(previous);
        return true;
    }

    // The bus's present frame is the end of the last transfer the fuzzer completed: the bus
    // completes a transfer after its last packet.
    void Completed(const usb::TransferRequest& request) {
        std::lock_guard<std::mutex> guard(lock_);
        now_ = std::max(now_, request.startFrame + Frames(request));
    }

    // The held transfer that ends first, taken out of its queue (each pipe's transfers end
    // in order); between two that end in the same frame, the playback one when
    // `playbackFirst`. nullptr when none is held.
    usb::TransferRequest* TakeNext(bool playbackFirst, bool* capture) {
        std::lock_guard<std::mutex> guard(lock_);
        if (capture_.empty() && playback_.empty()) return nullptr;
        bool fromCapture = playback_.empty();
        if (!capture_.empty() && !playback_.empty()) {
            const auto captureEnd = static_cast<std::int32_t>(End(*capture_.front()) - End(*playback_.front()));
            fromCapture = captureEnd < 0 || (captureEnd == 0 && !playbackFirst);
        }
        std::deque<usb::TransferRequest*>& queue = fromCapture ? capture_ : playback_;
        usb::TransferRequest* request = queue.front();
        queue.pop_front();
        *capture = fromCapture;
        return request;
    }
    std::size_t held(bool capture) {
        std::lock_guard<std::mutex> guard(lock_);
        return (capture ? capture_ : playback_).size();
    }

  private:
    static std::uint32_t Frames(const usb::TransferRequest& request) {
        return std::max<std::uint32_t>(1, request.packetCount / 8);
    }
    static std::uint32_t End(const usb::TransferRequest& request) { return request.startFrame + Frames(request); }

    bool Take(usb::TransferRequest* request) {
        std::lock_guard<std::mutex> guard(lock_);
        for (std::deque<usb::TransferRequest*>* queue : {&capture_, &playback_}) {
            const auto at = std::find(queue->begin(), queue->end(), request);
            if (at != queue->end()) {
                queue->erase(at);
                return true;
            }
        }
        return false;
    }

    usb::UsbTarget& bus_;
    std::mutex lock_;
    std::deque<usb::TransferRequest*> capture_;
    std::deque<usb::TransferRequest*> playback_;
    std::uint32_t nextCaptureFrame_ = 0;
    std::uint32_t nextPlaybackFrame_ = 0;
    std::uint32_t now_ = 0;
};

// A client that takes capture and gives nothing to render.
struct QuietNode final : engine::ChannelNode {
    void DeliverCapture(const float*, std::uint32_t, std::uint32_t) override {}
    bool RenderSet(float*, std::uint32_t) override { return false; }
    void RenderAdd(float*, std::uint32_t) override {}
    void FrameNotify(std::uint32_t) override {}
    void Advance(std::uint32_t) override {}
};

// How a whole transfer ends, and how the driver must sort it (none of these completes while
// the pipe is being stopped: a stop's own cancels come through HeldBus::Cancel).
struct Ending {
    kernel::NtStatus status;
    usb::UsbdStatus usbdStatus;
    TransferEnd sorted;
};
constexpr Ending kSuccess = {kernel::STATUS_SUCCESS, usb::USBD_STATUS_SUCCESS, TransferEnd::Completed};
constexpr Ending kFailures[4] = {
    {kernel::STATUS_CANCELLED, usb::USBD_STATUS_CANCELED, TransferEnd::Failed},  // not ours: a failure
    {kernel::STATUS_DEVICE_NOT_CONNECTED, usb::USBD_STATUS_DEVICE_GONE, TransferEnd::DeviceGone},
    {kernel::STATUS_UNSUCCESSFUL, usb::USBD_STATUS_STALL_PID, TransferEnd::Stalled},
    {kernel::STATUS_UNSUCCESSFUL, usb::USBD_STATUS_ISOCH_REQUEST_FAILED, TransferEnd::Failed},
};
constexpr usb::UsbdStatus kPacketErrors[4] = {usb::USBD_STATUS_CRC, usb::USBD_STATUS_DATA_OVERRUN,
                                              usb::USBD_STATUS_NOT_ACCESSED, usb::USBD_STATUS_ISOCH_REQUEST_FAILED};

// Waiting for a halted stream to restart: the watchdog acts after about 100 ticks.
constexpr int kRestartWaitMs = 400;
constexpr int kMaximumRecordsPerInput = 16;

class World {
  public:
    World() {
        sim::MachineOptions options;
        // QUILL_FUZZ_VERBOSE=1: every trace line in the report of a finding.
        options.traceLevel = std::getenv("QUILL_FUZZ_VERBOSE") != nullptr ? kernel::TraceLevel::Verbose
                                                                         : kernel::TraceLevel::Warning;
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
        engine_ = &record->context->engine;
        if (engine_->machinery == nullptr || engine_->usb == nullptr || engine_->usb->target == nullptr)
            Fail("the device has no streaming machinery");

        // The streaming machinery again, over the held bus.
        bus_ = std::make_unique<HeldBus>(*engine_->usb->target);
        engine_->machinery->Release(*engine_);
        engine_->usb->target = bus_.get();
        driver::IsoStreaming* streaming = nullptr;
        if (driver::IsoStreaming::Create(*engine_, &streaming) != kernel::STATUS_SUCCESS)
            Fail("the streaming machinery was not created again");
        engine_->machinery = streaming;
        streaming_ = streaming;

        attachment_.nodes[engine::kCaptureLeft] = &nodes_[0];
        attachment_.nodes[engine::kCaptureRight] = &nodes_[1];
        attachment_.nodes[engine::kRenderLeft] = &nodes_[2];
        attachment_.nodes[engine::kRenderRight] = &nodes_[3];
        // The attach waits for the pre-roll, which waits for capture completions: it runs on
        // a thread of its own while this one completes transfers.
        kernel::ThreadObject* thread = nullptr;
        if (kernel::CreateSystemThread(&World::AttachBody, this, "fuzz client attach", &thread) !=
            kernel::STATUS_SUCCESS)
            Fail("no attach thread");
        attachThread_ = thread;
        FailOnFindings();
    }

    void End() {
        const driver::StreamCounters& c = streaming_->counters();
        std::fprintf(stderr,
                     "iso_completions: %llu starts, %llu capture and %llu playback completions, %llu breaks, "
                     "%llu substituted packets, sync state %lld\n",
                     static_cast<unsigned long long>(c.starts.load()),
                     static_cast<unsigned long long>(c.captureCompletions.load()),
                     static_cast<unsigned long long>(c.playbackCompletions.load()),
                     static_cast<unsigned long long>(c.breaks.load()),
                     static_cast<unsigned long long>(c.substitutedPackets.load()),
                     static_cast<long long>(CaptureState()));
        // A pre-roll still waiting for capture is let go.
        if (!attachDone_.load()) engine_->Halt();
        kernel::WaitForSingleObject(attachThread_);
        kernel::ReleaseThread(attachThread_);
        if (attached_) engine_->Detach(attachment_);
        pnp_.reset();
        controller_.reset();
        machine_->io().unloadDriver(driver_);
        machine_->shutdown();
        FailOnFindings();
        std::fprintf(stderr, "iso_completions: removal and unload left nothing behind\n");
    }

    void Run(fuzz::InputReader& input) {
        for (int n = 0; n < kMaximumRecordsPerInput && input.remaining() > 0; ++n) Complete(input);
        machine_->sleepFor(1);  // everything woken has run
        CheckState();
        FailOnFindings();
    }

  private:
    static void AttachBody(void* context) {
        auto* self = static_cast<World*>(context);
        self->attached_ = self->engine_->Attach(self->attachment_, 48000) == kernel::STATUS_SUCCESS;
        self->attachDone_.store(true);
    }

    void FailOnFindings() {
        const std::vector<std::string> findings = machine_->verifier().findings();
        if (findings.empty()) return;
        for (const std::string& finding : findings) std::fprintf(stderr, "simulated machine: %s\n", finding.c_str());
        Fail("the simulated machine saw a fault");
    }

    std::int64_t CaptureState() {
        return driver::ProfileCommand(*driver::CurrentDeviceProfile(), driver::kProfileCaptureState,
                                      engine_->deviceNumber);
    }

    void CheckState() {
        const std::int64_t state = CaptureState();
        const std::int32_t highest = streaming_->counters().highestState.load();
        if (state < driver::kSyncUnaligned || state > driver::kSyncRunning || highest < -1 ||
            highest > driver::kSyncRunning) {
            char text[80];
            std::snprintf(text, sizeof text, "sync state %lld, highest %d", static_cast<long long>(state), highest);
            Fail(text);
        }
    }

    // Waits until a capture transfer is held, as after a restart. The watchdog's ticks of a
    // stalled stream run here at once: letting its hundred virtual milliseconds pass took
    // most of the run's time, in the machine's thread hand-offs of every tick.
    bool WaitForCapture() {
        for (int ms = 0; ms < kRestartWaitMs; ms += 5) {
            machine_->sleepFor(1);
            if (bus_->held(true) > 0) return true;
            {
                kernel::SpinLock level;  // the device tick runs at DISPATCH_LEVEL
                const kernel::Irql previous = level.Acquire();
                for (std::uint32_t tick = 0; tick < driver::kWatchdogLimit; ++tick) engine_->Tick();
                level.Release(previous);
            }
            machine_->sleepFor(1);
            if (bus_->held(true) > 0) return true;
            machine_->sleepForMs(5);
        }
        return false;
    }

    void Complete(fuzz::InputReader& input) {
        const std::uint8_t operation = input.Byte();
        const std::uint8_t frameByte = input.Byte();
        // Seven bits, two's complement.
        const std::int32_t frameShift = static_cast<std::int32_t>(frameByte & 0x7F) - ((frameByte & 0x40) != 0 ? 0x80 : 0);
        const bool fails = (operation & 0x0F) == 0x0F;
        const Ending& ending = fails ? kFailures[(operation >> 4) & 3] : kSuccess;
        if (bus_->held(true) == 0 && !WaitForCapture()) Fail("streaming did not restart");
        bool capture = true;
        usb::TransferRequest* request = bus_->TakeNext((frameByte & 0x80) != 0, &capture);
        if (request == nullptr) Fail("a held transfer vanished");

        const std::uint32_t stride = streaming_->geometry().captureStride;
        const std::uint32_t deviceRate = engine_->format().deviceRate;
        const std::uint32_t threshold = driver::ShortPacketThreshold(deviceRate);
        const std::uint32_t nominal = driver::NominalPacketFrames(deviceRate);
        const std::uint32_t fill = fails ? 0 : (operation >> 4) & 3;
        std::uint32_t fullFrames = 0, shortPackets = 0, maximumRun = 0, run = 0, bytes = 0;
        std::vector<std::uint32_t> frames(request->packetCount);
        for (std::uint32_t i = 0; i < request->packetCount; ++i) {
            usb::IsoPacket& packet = request->packets[i];
            // Length bytes are read whichever transfer completes, so that the records after
            // them mean the same either way.
            const std::uint8_t b = fill == 1 ? input.Byte() : 0;
            std::uint32_t length = packet.length;  // playback: what was sent
            if (capture) {
                switch (fill) {
                case 0: length = (nominal + (i % 10 == 9 ? 1 : 0)) * driver::kStreamFrameBytes; break;
                case 1: length = b < 0xF0 ? b : b == 0xFF ? 0xFFFF'FFFFu : stride + (b & 0x0F); break;
                case 2: length = 0; break;
                default: length = 0x8000'0000u + i; break;
                }
            }
            packet.actualLength = length;
            packet.status = (operation & 0x40) != 0 && i % 3 == 1 ? kPacketErrors[i % 4] : usb::USBD_STATUS_SUCCESS;
            bytes += length;
            // What the driver may take of the packet: whole frames up to its room.
            const std::uint32_t f = std::min(length, stride) / driver::kStreamFrameBytes;
            frames[i] = f;
            if (f < threshold) {
                ++shortPackets;
                run = 0;
            } else {
                fullFrames += f;
                run += f;
                maximumRun = std::max(maximumRun, run);
            }
        }
        request->status = ending.status;
        request->usbdStatus = ending.usbdStatus;
        request->actualLength = bytes;
        request->startFrame += static_cast<std::uint32_t>(frameShift);
        request->errorCount = (operation & 0x40) != 0 ? request->packetCount / 3 : 0;

        // Poisons the capture buffer except each full packet's frames and the front the
        // driver moves full packets to.
        auto* data = static_cast<std::uint8_t*>(request->buffer);
        const bool poison = capture && ending.sorted == TransferEnd::Completed && data != nullptr;
        if (poison) {
            ASAN_POISON_MEMORY_REGION(data, driver::kTransferBufferBytes);
            ASAN_UNPOISON_MEMORY_REGION(data, static_cast<std::size_t>(maximumRun) * driver::kStreamFrameBytes);
            for (std::uint32_t i = 0; i < request->packetCount; ++i)
                if (frames[i] >= threshold)
                    ASAN_UNPOISON_MEMORY_REGION(data + static_cast<std::size_t>(i) * stride,
                                                static_cast<std::size_t>(frames[i]) * driver::kStreamFrameBytes);
        }

        const driver::StreamCounters& c = streaming_->counters();
        const driver::IsoTransport& transport = streaming_->transport();
        const std::uint64_t endedBefore = transport.ended(ending.sorted);
        const std::uint64_t completionsBefore = c.captureCompletions.load();
        const std::uint64_t substitutedBefore = c.substitutedPackets.load();
        const std::uint64_t framesBefore = c.captureFrames.load();
        const bool haltedBefore = engine_->halted.load();

        bus_->Completed(*request);
        {
            kernel::SpinLock level;  // completions run at DISPATCH_LEVEL
            const kernel::Irql previous = level.Acquire();
            request->completion(request, request->context);
            level.Release(previous);
        }
        if (poison) ASAN_UNPOISON_MEMORY_REGION(data, driver::kTransferBufferBytes);
        machine_->sleepFor(1);  // what the completion woke (the pre-roll) runs to its next wait

        char text[200];
        if (transport.ended(ending.sorted) != endedBefore + 1) {
            std::snprintf(text, sizeof text, "a transfer ending %08X/%08X was not sorted as %s",
                          static_cast<unsigned>(ending.status), static_cast<unsigned>(ending.usbdStatus),
                          driver::TransferEndName(ending.sorted));
            Fail(text);
        }
        if (ending.sorted != TransferEnd::Completed && !engine_->halted.load())
            Fail(std::string("a transfer that ended ") + driver::TransferEndName(ending.sorted) +
                 " did not halt the stream");
        if (capture && ending.sorted == TransferEnd::Completed) {
            const std::uint64_t completions = c.captureCompletions.load() - completionsBefore;
            const std::uint64_t substituted = c.substitutedPackets.load() - substitutedBefore;
            const std::uint64_t captured = c.captureFrames.load() - framesBefore;
            const std::uint32_t perSecond = deviceRate - deviceRate / 1000;
            const std::uint64_t base = perSecond / 8000;
            const std::uint64_t extra = perSecond % 8000 != 0 ? 1 : 0;
            const bool stepped = captured != 0 || substituted != 0;
            const bool consistent =
                completions == (haltedBefore ? 0u : 1u) &&
                (!stepped || (substituted == shortPackets && captured >= fullFrames + shortPackets * base &&
                              captured <= fullFrames + shortPackets * (base + extra)));
            if (!consistent) {
                std::snprintf(text, sizeof text,
                              "counters: %llu completions, %llu substituted of %u short, %llu frames for %u full "
                              "frames",
                              static_cast<unsigned long long>(completions),
                              static_cast<unsigned long long>(substituted), shortPackets,
                              static_cast<unsigned long long>(captured), fullFrames);
                Fail(text);
            }
        }
        CheckState();
        if ((operation & 0x80) != 0) machine_->sleepForMs(1);
    }

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::usb::HostController> controller_;
    std::unique_ptr<sim::pnp::PnpManager> pnp_;
    kernel::DriverObject* driver_ = nullptr;
    driver::StreamEngine* engine_ = nullptr;
    driver::IsoStreaming* streaming_ = nullptr;
    std::unique_ptr<HeldBus> bus_;
    QuietNode nodes_[4];
    engine::ClientAttachment attachment_;
    kernel::ThreadObject* attachThread_ = nullptr;
    bool attached_ = false;
    std::atomic<bool> attachDone_{false};
};

}  // namespace
}  // namespace quill

QUILL_FUZZ_WORLD(quill::World)
