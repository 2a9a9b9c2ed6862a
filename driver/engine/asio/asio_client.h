// AsioClient: a device's ASIO session on the kernel side. The ASIO driver opens it (events
// and the watcher of its thread), maps its stream block (one ring of 64 periods per channel
// behind a SharedRingHeader), starts it (attach to the engine, then the period clock) and
// tears all of it down again. Its four channel nodes move samples between the Mixer and
// the rings inside every capture completion; the lead input node also drives the period
// clock (asio_period_clock.cpp).
//
// Locks: the hub's lock A guards the state, the clock's positions, the snapshot and the
// frame clock; the position lock guards the published position; the Mixer's node lock
// guards the nodes while they are linked; the request path (serialised per device by the
// control lock) owns the mapping, the events and the watcher.
#pragma once

#include <cstdint>

#include "driver/engine/asio/asio_channel_node.h"
#include "driver/engine/asio/asio_hub.h"
#include "driver/engine/asio/shared_header_accessor.h"
#include "driver/engine/engine_links.h"
#include "driver/engine/mixer.h"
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

class AsioClient final : public driver::AsioClientLink {
public:
    // Device bring-up: binds the client to its engine and device number.
    void Initialize(driver::StreamEngine* engine, std::uint32_t deviceNumber, AsioHub* hub,
                    const AsioClientOwner& owner);

    // ---- Requests (passive level, one at a time per device) ----
    // Open: the notification event (hub), the removal event (client) and the watcher.
    // Handles are the caller's; tokens are opaque values, never kernel addresses.
    struct OpenRecord {
        bool notify = false;
        kernel::Handle notificationEvent = 0;
        std::uint64_t notificationToken = 0;  // out
        kernel::Handle removalEvent = 0;
        std::uint64_t removalToken = 0;  // out
        kernel::Handle thread = 0;
    };
    [[nodiscard]] kernel::NtStatus Open(OpenRecord& record, kernel::AccessMode mode);
    void Close(OpenRecord& record);
    // MapBuffer: locks and maps the caller's stream block and lays the rings out over it.
    [[nodiscard]] kernel::NtStatus MapBuffer(std::uint32_t bufferFrames, std::uint32_t ringFrames, std::uint64_t address,
                                             std::uint32_t length);
    void UnmapBuffer();
    // Start/Stop mode 0: attach and detach; other modes arm and disarm the hub.
    [[nodiscard]] kernel::NtStatus StartAttach();
    [[nodiscard]] kernel::NtStatus StartArm(kernel::Handle periodEvent, kernel::AccessMode mode);
    void StopDetach();
    void StopDisarm();
    // The bus frame number minus now in milliseconds when `measure`, else 0.
    void SyncFrameClock(bool measure);
    std::uint32_t sampleBytes() const;
    // The watcher found the ASIO driver's thread ended: stop both modes, unmap, forget the
    // hub's notification event, clear the control block.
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
    // Nodes read and write their rings only in state 4 with both stop flags clear.
    bool nodesEnabled() const { return nodesEnabled_; }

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
    bool nodesEnabled_ = false;

    // Events and the watcher (the request path).
    kernel::Event* removalEvent = nullptr;  // referenced
    std::uint64_t removalToken = 0;
    AsioClientOwner owner;
    // The watcher: a system thread waiting for the ASIO driver's thread to end (its process
    // died) or for its stop event. The watcher lock guards these four.
    kernel::Mutex watcherLock;
    kernel::ThreadObject* watcherThread = nullptr;
    kernel::ThreadObject* watchedThread = nullptr;  // referenced
    kernel::Handle watchedHandle = 0;
    bool watcherStopping = false;
    kernel::Event watcherStop;

private:
    static void WatcherBody(void* client);
    void StartWatcher(kernel::Handle thread);
    void StopWatcher();
};

}  // namespace quill::engine
