/*
 * Turns client arrivals, power changes and watchdog ticks into work for one worker thread. Attach,
 * Detach and ChangeRate alter the mixer's client list under engineMutex, then post a code that
 * wakes the worker and wait for its answer. The worker runs RunEngineCommand, RunPowerCommand or
 * RunFlags, which start or stop the machinery and set the rate. streamingMode records whether a
 * stream is wanted and survives a suspend, so that resume knows to start it again.
 */
#include "driver/engine/stream_engine.h"

#include "driver/core/usb_device.h"
#include "driver/engine/profile_command.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/time.h"
#include "platform/kernel/trace.h"

namespace quill::driver {

using namespace kernel;

// The order matters: events and locks are ready before the worker starts, and workerAlive is set
// last, so that a post made earlier returns 0 instead of waiting for an answer nobody gives. A
// worker that fails to start takes the mixer down with it.
NtStatus StreamEngine::Initialize(UsbDevice* device, std::uint32_t number, std::int32_t slot) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    usb = device;
    deviceNumber = number;
    commandDone.Initialize(Event::Type::Synchronization, false);
    powerDone.Initialize(Event::Type::Synchronization, false);
    haltedEvent.Initialize(Event::Type::Synchronization, false);
    flagLock.Initialize();
    watchdogLock.Initialize();
    streamLock.Initialize();
    timerLock.Initialize();
    engineMutex.Initialize();
    const NtStatus status = engine::Mixer::Create(&mixer);
    if (!NtSuccess(status)) return status;
    rates.Init(slot, this);
    worker.Initialize("engine worker");
    // Must precede Start: the worker's callbacks go through this pointer.
    worker.Bind(this);
    const NtStatus started = worker.Start();
    if (!NtSuccess(started)) {
        engine::Mixer::Destroy(mixer);
        mixer = nullptr;
        return started;
    }
    workerAlive = true;
    return STATUS_SUCCESS;
}

void StreamEngine::Shutdown() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    {
        MutexHold hold(engineMutex);
        // The terminate command first runs the remove step, which stops a running stream, and then
        // answers 0 to end the worker's loop. It therefore has to come before Stop and before the
        // machinery is released.
        if (workerAlive) PostPowerCommand(kPowerTerminate);
        worker.Stop();  // waits for the thread object and lets it go
        workerAlive = false;
        if (machinery != nullptr) machinery->Release(*this);
    }
    if (asio != nullptr) asio->DeviceRemoved();
    rates.SaveSelectedRate();
    if (mixer != nullptr) engine::Mixer::Destroy(mixer);
    mixer = nullptr;
}

FormatController& StreamEngine::format() { return usb->format; }

void StreamEngine::SetupConverters(std::uint32_t clientRate) {
    // A pair without filters passes frames through; the stream still runs.
    (void)mixer->SetupConverters(clientRate, kDeviceRate);
}

// Only the first client starts the stream. A later one joins it as it runs, and its clientRate is
// not used.
NtStatus StreamEngine::Attach(engine::ClientAttachment& attachment, std::uint32_t clientRate) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    MutexHold hold(engineMutex);
    bool first = false;
    if (!mixer->Link(attachment, &first)) return STATUS_UNSUCCESSFUL;
    format().link.Command(kProfileAddClient);
    if (!first) return STATUS_SUCCESS;
    AcquireTimerResolution();
    SetupConverters(clientRate);
    if (PostEngineCommand(kEngineStart, clientRate) != 0) return STATUS_SUCCESS;
    // Undoes everything done above: the link, the timer reference and the client count in the
    // profile.
    DetachLocked(attachment);
    return STATUS_UNSUCCESSFUL;
}

void StreamEngine::Detach(engine::ClientAttachment& attachment) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    bool last = false;
    {
        MutexHold hold(engineMutex);
        last = DetachLocked(attachment);
    }
    // With no audio client streaming and nothing else pending, a changed MIDI input setting
    // applies now: after the engine mutex, which the configuration lock never nests with.
    if (last && usb != nullptr && usb->format.profile != nullptr && ProfileChangeCode(*usb->format.profile) == 0)
        (void)usb->midi.ApplyInputSetting(*usb);
}

bool StreamEngine::DetachLocked(engine::ClientAttachment& attachment) {
    // Without this test, an attachment that is not linked would still send the remove command and
    // could drop a timer reference it does not hold.
    if (!attachment.attached) return false;
    const bool last = mixer->Unlink(attachment) == 0;
    if (last) {
        ReleaseTimerResolution();
        PostEngineCommand(kEngineStop);
        FormatController& f = format();
        // A rate that arrived during streaming was only parked in pendingRate. With clientRate
        // 44100 and pendingRate 48000, the last client's departure makes clientRate 48000 and
        // tells the rate controller.
        if (f.pendingRate != f.clientRate) {
            f.clientRate = f.pendingRate;
            rates.ClientRateChanged();
        }
    }
    format().link.Command(kProfileRemoveClient);
    return last;
}

// Returns 0 when the rate is refused, even though the stream restarts. If newRate is 96000,
// clientRate is 48000 and the device refuses, the stream starts again at 48000 and the caller gets
// 0.
std::uint32_t StreamEngine::ChangeRate(engine::ClientAttachment& attachment, std::uint32_t newRate) {
    MutexHold hold(engineMutex);
    if (!attachment.attached) return 0;
    // Others stream: the rate cannot change, and their nodes and ours stay linked throughout.
    if (!mixer->UnlinkIfAlone(attachment)) return 0;
    PostEngineCommand(kEngineStop);
    const std::uint32_t selected = PostEngineCommand(kEngineSetRateIfSupported, newRate);
    bool first = false;
    mixer->Link(attachment, &first);
    PostEngineCommand(kEngineNothing);
    // A refused rate restarts at the previous client-side rate: the converters are set up
    // for the rate the stream really runs at.
    const std::uint32_t startRate = selected != 0 ? newRate : format().clientRate;
    SetupConverters(startRate);
    if (PostEngineCommand(kEngineStart, startRate) == 0) DetachLocked(attachment);
    return selected;
}

std::uint32_t StreamEngine::PostEngineCommand(std::uint32_t code, std::uint32_t argument) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!workerAlive) return 0;
    // Both words are written before the event is set, because the worker reads them as soon as it
    // wakes. There is one set of words, so two posters at once would overwrite each other.
    commandCode = code;
    commandArgument = argument;
    worker.EventAt(1).Set();
    WaitForSingleObject(&commandDone);
    commandDone.Reset();
    return commandResult;
}

std::uint32_t StreamEngine::PostPowerCommand(std::uint32_t code) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!workerAlive) return 0;
    powerCode = code;
    worker.EventAt(0).Set();
    WaitForSingleObject(&powerDone);
    powerDone.Reset();
    return powerResult;
}

// A result of 1 means the bits were accepted, not that they were acted on. Bits posted before the
// worker gets to them merge: restart (1) and apply rate (2) become 3 and are handled in one pass.
std::uint32_t StreamEngine::PostEngineFlag(std::uint32_t bits) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);  // the watchdog posts from the tick; nothing here waits
    if (!workerAlive) return 0;
    {
        SpinLockGuard guard(flagLock);
        pendingFlags |= bits;
    }
    worker.EventAt(2).Set();
    return 1;
}

void StreamEngine::AcquireTimerResolution() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    MutexHold hold(timerLock);
    if (timerReferences++ == 0) SetTimerResolution(kTickResolution, true);
}

void StreamEngine::ReleaseTimerResolution() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    MutexHold hold(timerLock);
    // The test for zero keeps an unmatched release from wrapping the unsigned count.
    if (timerReferences != 0 && --timerReferences == 0) SetTimerResolution(kTickResolution, false);
}

void StreamEngine::ClearWatchdog() {
    SpinLockGuard guard(watchdogLock);
    watchdogCounter = 0;
}

void StreamEngine::Halt() {
    // The flag goes first, so a thread woken by the event that then reads it finds it already
    // true.
    halted = true;
    haltedEvent.Set();
}

void StreamEngine::Tick() {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    // A halt counts as a stall only while a stream is wanted and at least one node is linked.
    const bool stalled = streamingMode == 1 && mixer != nullptr && mixer->nodeCount() > 0 && halted;
    bool restart = false;
    {
        SpinLockGuard guard(watchdogLock);
        // One tick that is not stalled clears the count, so the limit means 100 stalled ticks in a
        // row. The hundredth resets the counter and asks for a restart; another needs 100 more.
        if (!stalled) {
            watchdogCounter = 0;
        } else if (++watchdogCounter >= kWatchdogLimit) {
            watchdogCounter = 0;
            restart = true;
        }
    }
    // Done after the guard is gone, so that flagLock is not taken inside watchdogLock.
    if (restart) {
        QUILL_TRACE(Warning, Engine, "dev%u: the stream stalled for %u ticks: restarting it", deviceNumber,
                    kWatchdogLimit);
        PostEngineFlag(kFlagRestart);
    }
}

bool StreamEngine::StartStreamingNow() {
    if (machinery == nullptr) return false;
    const NtStatus status = machinery->StartStreaming(*this);
    if (!NtSuccess(status)) QUILL_TRACE(Error, Engine, "dev%u: streaming did not start: 0x%08X", deviceNumber,
                                          static_cast<unsigned>(status));
    return NtSuccess(status);
}

void StreamEngine::StopStreamingNow() {
    if (machinery != nullptr) machinery->StopStreaming(*this);
}

// Runs on the worker; the result goes back to the poster. Outside the normal power state a start
// or a rate command answers 0, while a stop still succeeds.
std::uint32_t StreamEngine::RunEngineCommand(std::uint32_t code, std::uint32_t argument) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    const bool normal = powerState == kPowerNormal;
    switch (code) {
        case kEngineStart: {
            if (powerState == kPowerRemoved) return 0;
            ClearWatchdog();
            bool started = false;
            if (normal) {
                rates.SetRateIfSupported(argument);
                FormatController& f = format();
                f.pendingRate = argument;
                // With a stream already running, clientRate stays as it is and DetachLocked adopts
                // pendingRate later.
                if (streamingMode == 0) f.clientRate = argument;
                started = StartStreamingNow();
            }
            streamingMode = started ? 1 : 0;
            return started ? 1 : 0;
        }
        case kEngineStop:
            streamingMode = 0;
            // In the other power states the suspend or remove command has already stopped the
            // stream.
            if (normal) StopStreamingNow();
            return 1;
        case kEngineNothing: return 1;
        // The conditional binds last: the answer is 1 only if the power state is normal and the
        // rate was taken.
        case kEngineSetRateIfSupported: return normal && rates.SetRateIfSupported(argument) ? 1 : 0;
        case kEngineSetRateForUser: return normal && rates.SetRateForUser(argument) ? 1 : 0;
        case kEngineSetRateForAsio: return normal && rates.SetRateForAsio(argument) ? 1 : 0;
        case kEngineSetRateForStream: return normal && rates.SetRateForStream(argument) ? 1 : 0;
        default: return 0;
    }
}

// The result doubles as the worker's keep-running answer, so every code except terminate must
// return nonzero.
std::uint32_t StreamEngine::RunPowerCommand(std::uint32_t code) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    switch (code) {
        case kPowerResume:
            powerState = kPowerNormal;
            ClearWatchdog();
            if (streamingMode == 1) {
                rates.ReapplyRate();
                StartStreamingNow();
            }
            return 1;
        case kPowerSuspend:
        case kPowerRemove:
            powerState = code == kPowerSuspend ? kPowerSuspended : kPowerRemoved;
            // streamingMode is left at 1 on purpose: resume reads it to decide whether to reapply
            // the rate and start again.
            if (streamingMode == 1) StopStreamingNow();
            ClearWatchdog();
            return 1;
        case kPowerTerminate:
            if (powerState != kPowerRemoved) RunPowerCommand(kPowerRemove);
            return 0;
        default: return 1;
    }
}

void StreamEngine::RunFlags() {
    std::uint32_t bits = 0;
    {
        SpinLockGuard guard(flagLock);
        // Bits are taken and cleared under one hold of the lock, so a bit posted during this pass
        // stays for the next one.
        bits = pendingFlags;
        pendingFlags = 0;
    }
    // Checked again here because the stream may have been stopped or the device suspended since
    // the tick posted the flag.
    if ((bits & kFlagRestart) != 0 && powerState == kPowerNormal && streamingMode == 1) {
        StopStreamingNow();
        ClearWatchdog();
        rates.ReapplyRate();
        mixer->ResetConverters();
        StartStreamingNow();
    }
    if ((bits & kFlagApplySelectedRate) != 0) {
        rates.ApplySelectedRate();
    }
}

std::int32_t EngineWorker::OnExitRequest() {
    engine_->powerResult = engine_->RunPowerCommand(engine_->powerCode);
    // Copied before the poster is released, so the engine's result word is not read after that.
    const std::int32_t keepRunning = static_cast<std::int32_t>(engine_->powerResult);
    engine_->powerDone.Set();
    return keepRunning;
}

void EngineWorker::OnEvent1() {
    // The result must be stored before commandDone is set, since the poster reads it once its wait
    // ends.
    engine_->commandResult = engine_->RunEngineCommand(engine_->commandCode, engine_->commandArgument);
    engine_->commandDone.Set();
}

void EngineWorker::OnEvent2() { engine_->RunFlags(); }

}  // namespace quill::driver
