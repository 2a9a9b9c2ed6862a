// StreamEngine: one per high-speed device. It accepts clients, starts the isochronous
// streams when the first arrives and stops them when the last leaves, runs every slow or
// blocking step on its worker thread, and keeps the stall watchdog that restarts a halted
// stream.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/core/system_thread.h"
#include "driver/engine/engine_links.h"
#include "driver/engine/mixer.h"
#include "driver/engine/rate_controller.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/locks.h"

namespace quill::driver {

struct UsbDevice;
struct FormatController;

// Device streaming rate: the samples on the USB stream are always at 44100 Hz.
inline constexpr std::uint32_t kDeviceRate = 44100;
inline constexpr std::uint32_t kWatchdogLimit = 100;
inline constexpr std::uint32_t kTickResolution = 10'000;  // 1 ms, 100-ns units

enum EngineCommand : std::uint32_t {
    kEngineStart = 0,
    kEngineStop = 1,
    kEngineNothing = 2,
    kEngineSetRateIfSupported = 5,
    kEngineSetRateForUser = 6,
    kEngineSetRateForAsio = 7,
    kEngineSetRateForStream = 8,
};

enum PowerCommand : std::uint32_t { kPowerResume = 0, kPowerSuspend = 1, kPowerRemove = 2, kPowerTerminate = 3 };

enum EngineFlag : std::uint32_t { kFlagRestart = 1u << 0, kFlagApplySelectedRate = 1u << 1 };

enum PowerState : std::uint32_t { kPowerNormal = 0, kPowerSuspended = 1, kPowerRemoved = 2 };

class EngineWorker final : public SystemThread {
public:
    void Bind(StreamEngine* engine) { engine_ = engine; }

private:
    std::int32_t OnExitRequest() override;  // the power channel
    void OnEvent1() override;               // the engine channel
    void OnEvent2() override;               // the flag channel
    StreamEngine* engine_ = nullptr;
};

struct StreamEngine {
    // Set at bring-up, before any client or completion can reach the engine; the mixer and
    // the machinery live until Shutdown, which runs after the worker has ended.
    UsbDevice* usb = nullptr;           // format controller, pipes, device number
    std::uint32_t deviceNumber = 0;
    engine::Mixer* mixer = nullptr;     // guards its own state (its node lock)
    RateController rates;               // rate state: engineMutex or the worker
    StreamingMachinery* machinery = nullptr;
    SystemAudioSide* systemAudio = nullptr;
    AsioClientLink* asio = nullptr;

    // Worker and its channels. A poster holds engineMutex, writes the channel's words, sets
    // its event and waits for the done event; the worker reads and answers meanwhile.
    EngineWorker worker;
    std::atomic<bool> workerAlive{false};
    std::uint32_t commandCode = 0;
    std::uint32_t commandArgument = 0;
    std::uint32_t commandResult = 0;
    kernel::Event commandDone;
    std::uint32_t powerCode = 0;
    std::uint32_t powerResult = 0;
    kernel::Event powerDone;
    std::uint32_t pendingFlags = 0;  // guarded by flagLock; posted from any level
    kernel::SpinLock flagLock;

    // Streaming state, read anywhere.
    std::atomic<std::uint32_t> streamingMode{0};  // 0 stopped, 1 streaming; set by the worker
    std::atomic<std::uint32_t> powerState{kPowerNormal};
    std::atomic<bool> halted{false};
    kernel::Event haltedEvent;  // also signalled when capture is confirmed
    std::uint32_t watchdogCounter = 0;  // guarded by watchdogLock
    kernel::SpinLock watchdogLock;
    kernel::SpinLock streamLock;  // serialises completion processing with stopping
    kernel::Mutex engineMutex;    // attach, detach, rate changes and every post to the worker

    // Timer-resolution reference, shared with the MIDI pipes; guarded by timerLock, which is
    // held across the request too, so that the count and the request change together. A
    // mutex: the request is made at PASSIVE_LEVEL.
    std::uint32_t timerReferences = 0;
    kernel::Mutex timerLock;

    // Set up at device bring-up: mixer, worker, rate controller. Fails without memory.
    [[nodiscard]] kernel::NtStatus Initialize(UsbDevice* device, std::uint32_t number, std::int32_t slot);
    // Teardown at removal: terminates the worker, releases the machinery, saves the rate.
    void Shutdown();

    FormatController& format();

    // Clients.
    [[nodiscard]] kernel::NtStatus Attach(engine::ClientAttachment& attachment, std::uint32_t clientRate);
    void Detach(engine::ClientAttachment& attachment);
    std::uint32_t ChangeRate(engine::ClientAttachment& attachment, std::uint32_t newRate);

    // Requests to the worker; 0 when it is not alive. The command and power posts wait for
    // the worker: not from the worker, not at DISPATCH_LEVEL. A flag post never waits.
    std::uint32_t PostEngineCommand(std::uint32_t code, std::uint32_t argument = 0);
    std::uint32_t PostPowerCommand(std::uint32_t code);
    std::uint32_t PostEngineFlag(std::uint32_t bits);

    // The first reference requests the 1 ms system timer, the last withdraws it.
    // PASSIVE_LEVEL; may be taken under the engine mutex.
    void AcquireTimerResolution();
    void ReleaseTimerResolution();

    // The engine's part of the device tick (DISPATCH_LEVEL): the stall watchdog.
    void Tick();
    void ClearWatchdog();
    // Sets the halted flag and signals the halted event.
    void Halt();

    // On the worker.
    std::uint32_t RunEngineCommand(std::uint32_t code, std::uint32_t argument);
    std::uint32_t RunPowerCommand(std::uint32_t code);
    void RunFlags();

private:
    // True when the last client left.
    bool DetachLocked(engine::ClientAttachment& attachment);
    bool StartStreamingNow();
    void StopStreamingNow();
    void SetupConverters(std::uint32_t clientRate);
};

}  // namespace quill::driver
