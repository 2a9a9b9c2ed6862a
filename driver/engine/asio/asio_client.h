// AsioClient: a device's ASIO session on the kernel side. The ASIO driver opens it (events
// and the watcher of its thread), maps its stream block (one ring of 64 periods per channel
// behind a SharedRingHeader), starts it (attach to the engine, then the period clock) and
// tears all of it down again. Its four channel nodes move samples between the Mixer and
// the rings inside every capture completion; the lead input node also drives the period
// clock (asio_period_clock.cpp).
//
// Locks: the hub's lock A guards the state (and with it the nodes' ring use), the clock's
// positions, the snapshot and the frame clock; the position lock guards the published
// position; the Mixer's node lock guards the nodes while they are linked; the request path
// (serialised per device by the control lock) owns the mapping, the events, the watcher
// and the file objects that made them.
//
// What a handle registers goes with it: the registration (events and watcher) and the
// mapping belong to the file object whose requests made them. Requests through another
// handle of the device cannot release them, and closing that handle releases them.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/engine/asio/asio_channel_node.h"
#include "driver/engine/asio/asio_hub.h"
#include "driver/engine/asio/shared_header_accessor.h"
#include "driver/engine/engine_links.h"
#include "driver/engine/mixer.h"
#include "platform/kernel/io.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/user_buffer.h"
#include "shared/buffer_level.h"

namespace quill::driver {
struct StreamEngine;
}

namespace quill::engine {

// What the device core lends its client: the control lock that serialises the device's
// requests (the watcher's clean-up runs under it like a request), and references on the
// device's context, one of which the watcher holds while it runs.
struct AsioClientOwner {
    kernel::Event* controlLock = nullptr;
    void* context = nullptr;
    void (*acquire)(void* context) = nullptr;
    void (*release)(void* context) = nullptr;
};

// The channel nodes: inputs 0 (the lead) and 1, outputs 0 and 1.
inline constexpr std::uint32_t kAsioInputs = 2;
inline constexpr std::uint32_t kAsioOutputs = 2;
inline constexpr std::uint32_t kAsioNodes = kAsioInputs + kAsioOutputs;

// The largest stream block an ASIO driver can ask for: its largest buffer at the widest
// sample, a ring of 64 periods per channel behind the header, in whole pages. Every byte of
// a mapped block stays locked in physical memory, so nothing larger is mapped.
inline constexpr std::uint32_t kAsioMaxBufferFrames = 16384;
inline constexpr std::uint32_t kAsioMaxSampleBytes = 4;
inline constexpr std::uint32_t kPageBytes = 4096;
inline constexpr std::uint32_t kAsioMaxBlockBytes =
    (kSharedRingHeaderBytes + kAsioNodes * kAsioPeriodsPerRing * kAsioMaxBufferFrames * kAsioMaxSampleBytes +
     kPageBytes - 1) / kPageBytes * kPageBytes;

class AsioClient final : public driver::AsioClientLink {
public:
    // Device bring-up: binds the client to its engine and device number.
    void Initialize(driver::StreamEngine* engine, std::uint32_t deviceNumber, AsioHub* hub,
                    const AsioClientOwner& owner);

    // ---- Requests (passive level, one at a time per device) ----
    // Open: the notification event (hub), the removal event (client) and the watcher, all
    // belonging to `file` from then on. Handles are the caller's; tokens are opaque values,
    // never kernel addresses.
    struct OpenRecord {
        bool notify = false;
        kernel::Handle notificationEvent = 0;
        std::uint64_t notificationToken = 0;  // out
        kernel::Handle removalEvent = 0;
        std::uint64_t removalToken = 0;  // out
        kernel::Handle thread = 0;
    };
    [[nodiscard]] kernel::NtStatus Open(OpenRecord& record, kernel::AccessMode mode, const kernel::FileObject* file);
    // Releases what the record names, when `file` made the registration.
    void Close(OpenRecord& record, kernel::AccessMode mode, const kernel::FileObject* file);
    // A handle of the device closed: what its file object registered or mapped goes too.
    void FileClosed(const kernel::FileObject* file);
    // MapBuffer: locks and maps the caller's stream block and lays the rings out over it.
    // Frames and length are bounded by the largest block an ASIO driver asks for.
    [[nodiscard]] kernel::NtStatus MapBuffer(std::uint32_t bufferFrames, std::uint32_t ringFrames, std::uint64_t address,
                                             std::uint32_t length, const kernel::FileObject* file);
    void UnmapBuffer();
    // Start/Stop mode 0: attach and detach; other modes arm and disarm the hub.
    [[nodiscard]] kernel::NtStatus StartAttach();
    [[nodiscard]] kernel::NtStatus StartArm(kernel::Handle periodEvent, kernel::AccessMode mode);
    void StopDetach();
    void StopDisarm();
    // The bus frame number minus now in milliseconds when `measure`, else 0.
    void SyncFrameClock(bool measure);
    std::uint32_t sampleBytes() const;
    // The host is gone (the watcher saw its thread end, or its handle closed): stop, disarm
    // the hub unless another client remains, unmap, and release the registration: the hub's
    // notification event (and the control block) when this client registered it, the
    // removal event.
    void CleanUpAfterHost();

    // ---- AsioClientLink ----
    bool Attached() override;
    std::uint32_t Rate() override;
    void NotifyRateChanged() override;
    void StreamInterrupted() override;  // asio_period_clock.cpp
    // Device removal: stops and unmaps, and signals the removal event.
    void DeviceRemoved() override;

    // ---- Period clock (asio_period_clock.cpp; DISPATCH_LEVEL inside capture completions) ----
    // The caller holds the hub's lock A for these three.
    void InitializeClock();  // Start mode 0
    // Start offset and extra latency of B at the ASIO client rate; input nodes follow.
    void RecomputeOffsets();
    void ResetPositionsAt(std::int32_t c);
    void AdvancePositionsBy(std::int32_t a);
    // These take lock A themselves (the nodes call them under the Mixer's node lock).
    void OnFrameNotify(std::uint32_t startFrame);  // the lead input node's FrameNotify
    void OnCaptureAdvance(std::uint32_t frames);   // the lead input node's Advance
    // Nodes read and write their rings only in state 4 with both stop flags clear, as
    // decided by the last state change (every frame notification is one).
    bool nodesEnabled() const { return nodesEnabled_.load(std::memory_order_relaxed); }
    // Every change of the state goes through here (lock A held): it decides the nodes'
    // ring use with it.
    void SetState(std::int32_t next);

    // ---- State (see the locks above) ----
    driver::StreamEngine* engine = nullptr;
    AsioHub* hub = nullptr;
    std::uint32_t deviceNumber = 0;
    std::int32_t state = kAsioIdle;
    ClientAttachment attachment;
    AsioChannelNode nodes[kAsioNodes];

    // The mapped stream block.
    kernel::Mdl* mdl = nullptr;
    std::uint8_t* block = nullptr;
    std::uint32_t blockBytes = 0;
    SharedHeaderAccessor header;

    // Captured when the block is mapped and at Start mode 0 (settings change only while no
    // client streams): the buffer level for ComputeAsioOffsets, and the device's client-side
    // rate Rs for the rejoin arithmetic.
    BufferLevel level = kDefaultBufferLevel;
    std::uint32_t clientSideRate = 0;

    // Clock arithmetic, in frames.
    std::int32_t bufferFrames = 0;  // B
    std::int32_t ringFrames = 0;    // R = 64 x B
    std::uint32_t sampleWidth = 4;  // w, 4 or 2
    std::int32_t framesPerMs = 0;   // f_ms
    std::int32_t startOffset = 0;
    std::int32_t extraLatency = 0;
    std::int32_t position = 0;      // p
    std::int32_t leadPosition = 0;
    std::int32_t nextBoundary = 0;
    std::int32_t snapshot = 0;
    std::int32_t frameClock = 0;
    std::int32_t syncOffset = 0;
    AsioPosition published;
    kernel::SpinLock positionLock;
    AsioClientRecord record;  // what the hub and other clients read
    // Written only by SetState; the nodes read it inside completions.
    std::atomic<bool> nodesEnabled_{false};

    // Events and the watcher (the request path).
    kernel::Event* removalEvent = nullptr;  // referenced
    std::uint64_t removalToken = 0;
    std::uint64_t notificationToken = 0;  // the hub's registration this client made, or 0
    // The file objects whose requests registered and mapped (compared, never dereferenced).
    const kernel::FileObject* registrant = nullptr;
    const kernel::FileObject* mapper = nullptr;
    AsioClientOwner owner;
    // The watcher: a system thread waiting for the ASIO driver's thread to end (its process
    // died) or for its stop event. The watcher lock guards these three.
    kernel::Mutex watcherLock;
    kernel::ThreadObject* watcherThread = nullptr;
    kernel::ThreadObject* watchedThread = nullptr;  // referenced
    bool watcherStopping = false;
    kernel::Event watcherStop;

private:
    static void WatcherBody(void* client);
    void StartWatcher(kernel::Handle thread);
    void StopWatcher();
    // Whether the watcher watches the thread that `thread` names in the caller's process.
    bool Watches(kernel::Handle thread, kernel::AccessMode mode);
    // Forgets the hub's notification event when this client registered it, and clears the
    // control block with it.
    void ReleaseNotification();
    // Clears the hub's start and all-ready flags and forgets its period event; unless
    // `evenIfUsed`, only when no client is registered (the clock then runs for nobody).
    void Disarm(bool evenIfUsed);
};

}  // namespace quill::engine
