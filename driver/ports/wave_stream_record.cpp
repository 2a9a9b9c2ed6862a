#include "driver/ports/wave_stream_record.h"

#include <algorithm>
#include <cstring>

#include "driver/core/usb_device.h"
#include "driver/engine/profile_command.h"
#include "driver/engine/stream_engine.h"
#include "driver/ports/wave_set.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"

namespace quill::driver::ports {

using namespace kernel;

void WaveStreamRecord::Initialize(WaveSet* set, StreamEngine* engine, bool render, std::uint32_t channels) {
    set_ = set;
    engine_ = engine;
    render_ = render;
    capture = !render;
    channels_ = channels > 2 ? 2 : channels;  // the engine mixes stereo
    format_ = StreamFormat{};
}

// The rate row's latency and extra come from the settings record user mode sends and may
// hold any signed 32-bit values: the sum is taken in 64 bits and kept between 0 and the
// length of the ring.
std::uint32_t WaveStreamRecord::ComputeStartDelay(std::uint32_t rate) {
    FormatController& f = engine_->format();
    const auto queuedMs = static_cast<std::uint32_t>(f.link.Command(kProfileQueuedMs));
    const bool highSpeed = f.highSpeed != 0;
    const std::int64_t unitsPerMs = highSpeed ? 8 : 1;
    std::int64_t delay = unitsPerMs * queuedMs;
    if (DeviceProfile* profile = f.profile) {
        // Another device's settings request may be copying a new block over the current one.
        SpinLockGuard guard(profile->profileLock);
        if (const RateRow* row = FindRateRow(profile->current.rateTable, rate))
            delay += highSpeed ? std::int64_t{row->latencyMicroframes} + row->extraMicroframes
                               : std::int64_t{row->latencyMs} + row->extraMs;
    }
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(delay, 0, unitsPerMs * kBufferMs));
}

NtStatus WaveStreamRecord::AllocateBuffer(const StreamFormat& format, std::uint8_t** buffer, std::uint32_t* size) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(format.rate) * format.blockAlign * kBufferMs / 1000;
    // Whole frames only, so that no sample straddles the ring's end.
    const std::uint64_t whole = bytes - bytes % format.blockAlign;
    if (whole == 0 || whole > 0xFFFFFFFFu) return STATUS_INSUFFICIENT_RESOURCES;
    void* memory = AllocatePool(PoolType::NonPagedNx, static_cast<std::size_t>(whole), kUntagged);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(memory, 0, static_cast<std::size_t>(whole));
    *buffer = static_cast<std::uint8_t*>(memory);
    *size = static_cast<std::uint32_t>(whole);
    return STATUS_SUCCESS;
}

void WaveStreamRecord::FreeBuffer() {
    if (buffer_ != nullptr) FreePool(buffer_);
    buffer_ = nullptr;
    bufferSize_ = kNoBufferPlaceholder;
}

NtStatus WaveStreamRecord::PointNodes() {
    const std::uint32_t bytesPerSample = format_.bitsPerSample / 8u;
    for (std::uint32_t i = 0; i < 2; ++i) {
        const NtStatus status = nodes_[i].Configure(this, i == 0, buffer_, bufferSize_, format_.blockAlign, i,
                                                    bytesPerSample, format_.validBits);
        if (!NtSuccess(status)) return status;
    }
    const std::uint32_t left = render_ ? engine::kRenderLeft : engine::kCaptureLeft;
    const std::uint32_t right = render_ ? engine::kRenderRight : engine::kCaptureRight;
    attachment_.nodes[left] = &nodes_[0];
    attachment_.nodes[right] = &nodes_[1];
    return STATUS_SUCCESS;
}

NtStatus WaveStreamRecord::Attach(const StreamFormat& format, audio::IPortWaveCyclic* port,
                                  audio::IServiceGroup* group) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (carriesStream_ || !present()) return STATUS_UNSUCCESSFUL;
    format_ = format;
    format_.formatSize = 18;
    // Joining running clients at another rate asks the engine to switch first.
    if (engine_->mixer != nullptr && engine_->mixer->nodeCount() > 0 && format.rate != engine_->format().clientRate) {
        engine_->engineMutex.Acquire();
        const std::uint32_t switched = engine_->PostEngineCommand(kEngineSetRateForStream, format.rate);
        engine_->engineMutex.Release();
        if (switched == 0) return STATUS_UNSUCCESSFUL;
    }
    NtStatus status = AllocateBuffer(format_, &buffer_, &bufferSize_);
    if (!NtSuccess(status)) return status;
    startDelay_ = ComputeStartDelay(format_.rate);
    // Not linked yet: the engine's Link publishes these with the nodes.
    position = 0;
    pendingFrames = 0;
    skipCount = 0;
    port_ = port;
    group_ = group;
    carriesStream_ = true;
    status = PointNodes();
    if (NtSuccess(status)) {
        set_->Enter(format_.rate);
        entered_ = true;
        status = engine_->Attach(attachment_, format_.rate);
    }
    if (!NtSuccess(status)) Stop();
    return status;
}

void WaveStreamRecord::Stop() {
    SetRunning(false);
    engine_->Detach(attachment_);
    attachment_ = engine::ClientAttachment{};
    // Unlinked: no completion reaches the nodes or the fields they share any more.
    FreeBuffer();
    position = 0;
    pendingFrames = 0;
    port_ = nullptr;
    group_ = nullptr;
    carriesStream_ = false;
    if (entered_) {
        entered_ = false;
        set_->Leave();
    }
}

NtStatus WaveStreamRecord::ChangeFormat(const StreamFormat& format) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!carriesStream_) return STATUS_INVALID_DEVICE_REQUEST;
    // The engine is moved only for a real rate change; at its own rate it keeps streaming
    // for every client.
    if (format.rate != engine_->format().clientRate && engine_->ChangeRate(attachment_, format.rate) == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    StreamFormat next = format;
    next.formatSize = 18;
    // The new buffer comes first: a failure leaves the stream on its old one.
    if (!NtSuccess(AllocateBuffer(next, &buffer, &size))) return STATUS_INVALID_DEVICE_REQUEST;
    set_->Rerate(next.rate);
    std::uint8_t* old = buffer_;
    NtStatus status = STATUS_SUCCESS;
    {
        // The nodes stay linked: completions read their rings and the position meanwhile.
        SpinLockGuard guard(NodeLock());
        format_ = next;
        buffer_ = buffer;
        bufferSize_ = size;
        position = 0;
        status = PointNodes();
    }
    if (old != nullptr) FreePool(old);
    startDelay_ = ComputeStartDelay(format_.rate);
    return NtSuccess(status) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

// The start delay counts microframes (full speed: milliseconds); the engine hands capture
// to the nodes once per completed transfer of T_ms milliseconds, so the lead node skips the
// deliveries that cover the delay.
std::uint32_t WaveStreamRecord::StartDeliveries() {
    FormatController& f = engine_->format();
    const auto transferMs = static_cast<std::uint32_t>(f.link.Command(kProfileTransferMs));
    const std::uint32_t perDelivery = (f.highSpeed != 0 ? 8 : 1) * (transferMs != 0 ? transferMs : 1);
    return (startDelay_ + perDelivery - 1) / perDelivery;
}

// The engine's Mixer outlives every stream record of its device.
SpinLock& WaveStreamRecord::NodeLock() { return engine_->mixer->nodeLock(); }

void WaveStreamRecord::SetRunning(bool run) {
    // Asks the profile (its own locks): before taking the Mixer lock.
    const std::uint32_t skip = run && !render_ ? StartDeliveries() : 0;
    // One hold, so that a completion sees either the old stream or the restarted one.
    SpinLockGuard guard(NodeLock());
    if (run && !running) {
        position = 0;
        pendingFrames = 0;
        skipCount = skip;
        running = true;
    } else if (!run) {
        running = false;
    }
}

bool WaveStreamRecord::running_now() {
    SpinLockGuard guard(NodeLock());
    return running;
}

std::uint32_t WaveStreamRecord::Position() {
    SpinLockGuard guard(NodeLock());
    return position;
}

void WaveStreamRecord::NotifyPort() {
    if (port_ != nullptr) port_->Notify(group_);
}

}  // namespace quill::driver::ports
