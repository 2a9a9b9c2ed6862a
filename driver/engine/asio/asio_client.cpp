#include "driver/engine/asio/asio_client.h"

#include <atomic>
#include <cstring>

#include "driver/core/usb_device.h"
#include "driver/engine/profile_command.h"
#include "driver/engine/stream_engine.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/time.h"

namespace quill::engine {

using namespace kernel;

namespace {

// Tokens name a registration to user mode. The top byte keeps them clear of every address
// the kernel could have, so no token ever tells user mode where kernel objects live.
std::uint64_t NewToken() {
    static std::atomic<std::uint64_t> counter{0};
    return (std::uint64_t{0x51} << 56) | (counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

Event* ReferenceEvent(Handle handle, AccessMode mode) {
    void* object = nullptr;
    if (!NtSuccess(ReferenceObjectByHandle(handle, ObjectType::Event, mode, &object))) return nullptr;
    return static_cast<Event*>(object);
}

// The settings the engine computes with, copied under the profile lock.
ProfileSettings CurrentSettingsOf(driver::StreamEngine* engine) {
    if (engine == nullptr || engine->usb == nullptr || engine->format().profile == nullptr)
        return DefaultProfileSettings();
    return driver::CurrentSettings(*engine->format().profile);
}

}  // namespace

void AsioClient::Initialize(driver::StreamEngine* streamEngine, std::uint32_t number, AsioHub* asioHub,
                            const AsioClientOwner& clientOwner) {
    engine = streamEngine;
    deviceNumber = number;
    hub = asioHub;
    owner = clientOwner;
    SetState(kAsioIdle);
    positionLock.Initialize();
    watcherLock.Initialize();
    watcherStop.Initialize(Event::Type::Notification, false);
    // Inputs feed the capture lists, outputs are read by the render lists; input 0 leads.
    for (std::uint32_t i = 0; i < kAsioNodes; ++i) nodes[i].Bind(this, i == 0, i < kAsioInputs);
    attachment.nodes[kCaptureLeft] = &nodes[0];
    attachment.nodes[kCaptureRight] = &nodes[1];
    attachment.nodes[kRenderLeft] = &nodes[2];
    attachment.nodes[kRenderRight] = &nodes[3];
    record.state = &state;
    record.published = &published;
    record.positionLock = &positionLock;
    record.snapshot = &snapshot;
    record.frameClock = &frameClock;
    record.header = &header;
}

// ---- Open and close ----

NtStatus AsioClient::Open(OpenRecord& request, AccessMode mode, const FileObject* file) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (request.notify) {
        Event* event = ReferenceEvent(request.notificationEvent, mode);
        if (event == nullptr) return STATUS_INVALID_PARAMETER;
        const std::uint64_t token = NewToken();
        bool taken = false;
        {
            SpinLockGuard guard(hub->lockA());
            taken = hub->notificationEvent() != nullptr;
            if (!taken) {
                hub->SetNotificationEvent(event, token);
                // Flags raised while no ASIO driver listened were meant for none; the new one
                // reads the settings as they are now.
                hub->TakeNotificationFlags();
            }
        }
        if (taken) {
            DereferenceObject(event);
            return STATUS_INVALID_PARAMETER;
        }
        request.notificationToken = token;
    }
    // Another handle's registration holds the client until that handle releases it.
    const bool held = removalEvent != nullptr || (registrant != nullptr && registrant != file);
    Event* removal = held ? nullptr : ReferenceEvent(request.removalEvent, mode);
    if (removal == nullptr) {
        // A failed open leaves nothing registered: the caller never learns the token and
        // could not close the registration.
        if (request.notify) {
            Event* registered = nullptr;
            {
                SpinLockGuard guard(hub->lockA());
                if (hub->notificationToken() == request.notificationToken) {
                    registered = hub->notificationEvent();
                    hub->SetNotificationEvent(nullptr, 0);
                }
            }
            if (registered != nullptr) DereferenceObject(registered);
            request.notificationToken = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    registrant = file;
    if (request.notify) notificationToken = request.notificationToken;
    removalEvent = removal;
    removalToken = NewToken();
    request.removalToken = removalToken;
    if (request.thread != 0) StartWatcher(request.thread);
    return STATUS_SUCCESS;
}

void AsioClient::Close(OpenRecord& request, AccessMode mode, const FileObject* file) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // Only the handle that registered releases: handle values and tokens of another
    // process (a second host whose open failed) may well be equal to this one's.
    if (file == registrant) {
        if (request.notify && notificationToken != 0 && request.notificationToken == notificationToken)
            ReleaseNotification();
        if (Watches(request.thread, mode)) StopWatcher();
        if (removalEvent != nullptr && removalToken == request.removalToken) {
            DereferenceObject(removalEvent);
            removalEvent = nullptr;
            removalToken = 0;
        }
        bool watching = false;
        {
            MutexHold hold(watcherLock);
            watching = watcherThread != nullptr;
        }
        if (removalEvent == nullptr && notificationToken == 0 && !watching) registrant = nullptr;
    }
    request.notificationToken = 0;
    request.removalToken = 0;
}

void AsioClient::FileClosed(const FileObject* file) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (hub == nullptr || file == nullptr) return;
    if (file == registrant) {
        StopWatcher();
        CleanUpAfterHost();
    } else if (file == mapper) {
        // The pages belong to the closing handle's process: nobody else can let them go.
        UnmapBuffer();
    }
}

void AsioClient::ReleaseNotification() {
    Event* registered = nullptr;
    {
        SpinLockGuard guard(hub->lockA());
        if (hub->notificationEvent() != nullptr && hub->notificationToken() == notificationToken) {
            registered = hub->notificationEvent();
            hub->SetNotificationEvent(nullptr, 0);
            hub->ClearControlBlock();
        }
    }
    notificationToken = 0;
    if (registered != nullptr) DereferenceObject(registered);
}

// ---- The watcher ----

void AsioClient::StartWatcher(Handle thread) {
    MutexHold hold(watcherLock);
    if (watcherThread != nullptr) return;
    void* object = nullptr;
    if (!NtSuccess(ReferenceObjectByHandle(thread, ObjectType::Thread, AccessMode::UserMode, &object))) return;
    watchedThread = static_cast<ThreadObject*>(object);
    watcherStop.Reset();
    if (owner.acquire != nullptr) owner.acquire(owner.context);
    ThreadObject* created = nullptr;
    if (!NtSuccess(CreateSystemThread(&AsioClient::WatcherBody, this, "ASIO client watcher", &created))) {
        DereferenceObject(watchedThread);
        watchedThread = nullptr;
        if (owner.release != nullptr) owner.release(owner.context);
        return;
    }
    watcherThread = created;
}

void AsioClient::StopWatcher() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    ThreadObject* thread = nullptr;
    {
        MutexHold hold(watcherLock);
        if (watcherThread == nullptr) return;
        watcherStopping = true;
        thread = watcherThread;
        watcherStop.Set();
    }
    WaitForSingleObject(thread);
    ReleaseThread(thread);
    MutexHold hold(watcherLock);
    watcherThread = nullptr;
    watcherStopping = false;
}

bool AsioClient::Watches(Handle thread, AccessMode mode) {
    if (thread == 0) return false;
    void* object = nullptr;
    if (!NtSuccess(ReferenceObjectByHandle(thread, ObjectType::Thread, mode, &object))) return false;
    bool same = false;
    {
        MutexHold hold(watcherLock);
        same = watcherThread != nullptr && watchedThread == object;
    }
    DereferenceObject(object);
    return same;
}

void AsioClient::WatcherBody(void* context) {
    auto* self = static_cast<AsioClient*>(context);
    DispatcherObject* objects[2] = {self->watchedThread, &self->watcherStop};
    if (WaitForAnyObject(2, objects) == STATUS_WAIT_0) {
        // The ASIO driver's thread ended without closing: its process died. Clean up as a
        // request would, unless a close (which stops this watcher) holds the device.
        DispatcherObject* gate[2] = {self->owner.controlLock, &self->watcherStop};
        if (self->owner.controlLock == nullptr) {
            self->CleanUpAfterHost();
        } else if (WaitForAnyObject(2, gate) == STATUS_WAIT_0) {
            self->CleanUpAfterHost();
            self->owner.controlLock->Set();
        }
    }
    const AsioClientOwner owner = self->owner;
    {
        MutexHold hold(self->watcherLock);
        DereferenceObject(self->watchedThread);
        self->watchedThread = nullptr;
        // Unless a stop waits for this thread (and then lets it go), it lets itself go.
        if (!self->watcherStopping) {
            ReleaseThread(self->watcherThread);
            self->watcherThread = nullptr;
        }
    }
    // Last: this reference may be the context's (and so the client's) last.
    if (owner.release != nullptr) owner.release(owner.context);
}

void AsioClient::CleanUpAfterHost() {
    StopDetach();
    Disarm(false);
    UnmapBuffer();
    ReleaseNotification();
    if (removalEvent != nullptr) DereferenceObject(removalEvent);
    removalEvent = nullptr;
    removalToken = 0;
    registrant = nullptr;
}

// ---- The stream block ----

NtStatus AsioClient::MapBuffer(std::uint32_t frames, std::uint32_t ring, std::uint64_t address,
                               std::uint32_t length, const FileObject* file) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    UnmapBuffer();
    const ProfileSettings settings = CurrentSettingsOf(engine);
    const std::uint32_t width = settings.sampleWidth != 0 ? 4 : 2;
    // The block must hold the header and four rings of exactly 64 periods; nothing the
    // completion path later writes may reach past it. Any user may ask: no more is locked
    // than an ASIO driver can need.
    if (frames == 0 || frames > kAsioMaxBufferFrames || length > kAsioMaxBlockBytes) return STATUS_INVALID_PARAMETER;
    if (std::uint64_t{ring} != std::uint64_t{frames} * kAsioPeriodsPerRing) return STATUS_INVALID_PARAMETER;
    const std::uint64_t ringBytes = std::uint64_t{ring} * width;
    if (length < kSharedRingHeaderBytes || ringBytes * kAsioNodes > length) return STATUS_INVALID_PARAMETER;

    if (address % 8 != 0) return STATUS_INVALID_PARAMETER;  // the header's words are aligned
    Mdl* locked = nullptr;
    if (!NtSuccess(LockUserBuffer(address, length, LockOperation::ReadWrite, &locked))) return STATUS_INVALID_PARAMETER;
    auto* mapped = static_cast<std::uint8_t*>(MapLockedBuffer(locked));
    if (mapped == nullptr) {
        UnlockUserBuffer(locked);
        return STATUS_INVALID_PARAMETER;
    }
    // The header's size is read once, here, and kept: user mode may rewrite it later.
    const std::uint32_t headerBytes = std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(mapped))
                                          .load(std::memory_order_relaxed);
    if (headerBytes < kSharedRingHeaderBytes || headerBytes % 8 != 0 ||
        std::uint64_t{headerBytes} + ringBytes * kAsioNodes > length) {
        UnlockUserBuffer(locked);
        return STATUS_INVALID_PARAMETER;
    }

    mdl = locked;
    mapper = file;
    block = mapped;
    blockBytes = length;
    sampleWidth = width;
    level = LevelOf(settings);
    bufferFrames = static_cast<std::int32_t>(frames);
    ringFrames = static_cast<std::int32_t>(ring);
    const auto ringSize = static_cast<std::uint32_t>(ringBytes);
    std::memset(block + headerBytes, 0, ringBytes * kAsioNodes);
    for (std::uint32_t i = 0; i < kAsioNodes; ++i)
        (void)nodes[i].Configure(block + headerBytes + i * ringSize, ringSize, width, 0);
    SpinLockGuard guard(hub->lockA());
    RecomputeOffsets();
    header.Bind(reinterpret_cast<SharedRingHeader*>(block), ringSize, ringSize);
    hub->SetBufferSizes(frames, AsioBufferFrames(level, hub->clientRate()));
    return STATUS_SUCCESS;
}

void AsioClient::UnmapBuffer() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // Off the Mixer first: no completion may touch the rings once they are unlocked.
    if (engine != nullptr && engine->mixer != nullptr) engine->Detach(attachment);  // a no-op when not attached
    {
        SpinLockGuard guard(hub->lockA());
        hub->ClearMappedBuffer();
        header.Unbind();
    }
    for (AsioChannelNode& node : nodes) node.Clear();
    if (mdl != nullptr) UnlockUserBuffer(mdl);
    mdl = nullptr;
    mapper = nullptr;
    block = nullptr;
    blockBytes = 0;
}

// ---- Start and stop ----

NtStatus AsioClient::StartAttach() {
    const std::uint32_t rate = hub->clientRate();
    {
        SpinLockGuard guard(hub->lockA());
        SetState(kAsioStarted);
    }
    if (engine == nullptr || !NtSuccess(engine->Attach(attachment, rate))) return STATUS_INVALID_PARAMETER;
    const std::uint32_t sideRate = engine->format().clientRate;
    SpinLockGuard guard(hub->lockA());
    clientSideRate = sideRate;
    InitializeClock();
    (void)hub->Register(deviceNumber, &record);
    return STATUS_SUCCESS;
}

NtStatus AsioClient::StartArm(Handle periodEvent, AccessMode mode) {
    Event* event = ReferenceEvent(periodEvent, mode);
    if (event == nullptr) return STATUS_INVALID_PARAMETER;
    Event* previous = nullptr;
    {
        SpinLockGuard guard(hub->lockA());
        hub->SetAllReady(false);
        previous = hub->periodEvent();
        hub->SetPeriodEvent(event);
        hub->SetPublishedPosition({0, static_cast<std::uint32_t>(InterruptTimeMs())});
        hub->SetStartFlag(true);
    }
    if (previous != nullptr) DereferenceObject(previous);
    return STATUS_SUCCESS;
}

void AsioClient::StopDetach() {
    {
        SpinLockGuard guard(hub->lockA());
        SetState(kAsioIdle);
        (void)hub->Register(deviceNumber, nullptr);
    }
    if (engine != nullptr && engine->mixer != nullptr) engine->Detach(attachment);  // a no-op when not attached
}

void AsioClient::StopDisarm() { Disarm(true); }

void AsioClient::Disarm(bool evenIfUsed) {
    Event* previous = nullptr;
    {
        SpinLockGuard guard(hub->lockA());
        if (!evenIfUsed && hub->AnyRegistered()) return;
        hub->SetStartFlag(false);
        hub->SetAllReady(false);
        previous = hub->periodEvent();
        hub->SetPeriodEvent(nullptr);
    }
    if (previous != nullptr) DereferenceObject(previous);
}

void AsioClient::DeviceRemoved() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // The ASIO driver closes its handle to a removed device without disarming: the next
    // host must not find the last one's clock armed and all-ready.
    StopDetach();
    Disarm(false);
    UnmapBuffer();
    if (removalEvent != nullptr) removalEvent->Set();
}

// ---- Smaller requests ----

void AsioClient::SyncFrameClock(bool measure) {
    std::int32_t offset = 0;
    if (measure && engine != nullptr && engine->usb != nullptr && engine->usb->target != nullptr)
        offset = static_cast<std::int32_t>(engine->usb->target->QueryBusTime() -
                                           static_cast<std::uint32_t>(InterruptTimeMs()));
    SpinLockGuard guard(hub->lockA());
    syncOffset = offset;
}

std::uint32_t AsioClient::sampleBytes() const { return CurrentSettingsOf(engine).sampleWidth != 0 ? 4 : 2; }

// ---- The engine's link ----

bool AsioClient::Attached() {
    // The Mixer sets the flag under its lock; the rate controller and the wave ports ask
    // from their own threads.
    if (engine == nullptr || engine->mixer == nullptr) return false;
    SpinLockGuard guard(engine->mixer->nodeLock());
    return attachment.attached;
}

std::uint32_t AsioClient::Rate() { return hub->clientRate(); }

void AsioClient::NotifyRateChanged() {
    SpinLockGuard guard(hub->lockA());
    hub->RaiseNotification(kAsioNotifyRateChanged);
}

}  // namespace quill::engine
