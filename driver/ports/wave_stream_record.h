// WaveStreamRecord: one direction of a wave subdevice, reused by every stream opened on
// it: the stream's format, its cyclic buffer, the running flag and position the engine's
// nodes share (under the Mixer's lock, see WaveStreamLink), and the engine attachment with
// the two channel nodes.
#pragma once

#include <cstdint>

#include "driver/engine/mixer.h"
#include "driver/engine/wave_stream_node.h"
#include "driver/ports/wave_format.h"
#include "platform/audio/port.h"
#include "platform/kernel/locks.h"

namespace quill::driver {
struct StreamEngine;
}

namespace quill::driver::ports {

class WaveSet;

// Size and end of a record without a buffer.
inline constexpr std::uint32_t kNoBufferPlaceholder = 4;
inline constexpr std::uint32_t kBufferMs = 100;

class WaveStreamRecord final : public engine::WaveStreamLink {
public:
    WaveStreamRecord() = default;

    void Initialize(WaveSet* set, StreamEngine* engine, bool render, std::uint32_t channels);
    bool present() const { return channels_ != 0; }
    std::uint32_t channels() const { return channels_; }
    bool render() const { return render_; }
    bool carriesStream() const { return carriesStream_; }

    // Takes a new stream in the format (already checked): buffer, nodes, bookkeeping and
    // the engine attachment. The port and group receive the stream's notifications.
    [[nodiscard]] kernel::NtStatus Attach(const StreamFormat& format, audio::IPortWaveCyclic* port, audio::IServiceGroup* group);
    // Ends the stream: off the engine, buffer freed, bookkeeping left.
    void Stop();
    // A new format for the attached, stopped stream (same rate rules as a new stream).
    [[nodiscard]] kernel::NtStatus ChangeFormat(const StreamFormat& format);

    void SetRunning(bool run);
    bool running_now();
    std::uint32_t Position();
    std::uint32_t StartDelay() const { return startDelay_; }

    const StreamFormat& format() const { return format_; }
    std::uint8_t* buffer() const { return buffer_; }
    std::uint32_t bufferSize() const { return bufferSize_; }
    std::uint32_t notificationSize = 0;

    void NotifyPort() override;

private:
    [[nodiscard]] kernel::NtStatus AllocateBuffer(const StreamFormat& format, std::uint8_t** buffer, std::uint32_t* size);
    [[nodiscard]] kernel::NtStatus PointNodes();
    std::uint32_t ComputeStartDelay(std::uint32_t rate);
    std::uint32_t StartDeliveries();
    void FreeBuffer();
    kernel::SpinLock& NodeLock();

    WaveSet* set_ = nullptr;
    StreamEngine* engine_ = nullptr;
    bool render_ = true;
    std::uint32_t channels_ = 0;
    bool carriesStream_ = false;
    bool entered_ = false;  // counted in the bookkeeping
    StreamFormat format_;
    std::uint8_t* buffer_ = nullptr;
    std::uint32_t bufferSize_ = kNoBufferPlaceholder;
    std::uint32_t startDelay_ = 0;
    audio::IPortWaveCyclic* port_ = nullptr;   // while a stream is attached
    audio::IServiceGroup* group_ = nullptr;
    engine::ClientAttachment attachment_;
    engine::WaveStreamNode nodes_[2];
};

}  // namespace quill::driver::ports
