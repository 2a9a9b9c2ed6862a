// WaveStream: a stream on a wave subdevice's pin, bound to the stream record of its
// direction. It is its own DMA channel: the port reaches the cyclic buffer only through
// it, and no DMA adapter exists.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/ports/wave_format.h"
#include "platform/audio/port.h"
#include "platform/audio/unknown_object.h"

namespace quill::driver::ports {

class WaveMiniport;
class WaveStreamRecord;

class WaveStream final
    : public audio::UnknownObject<WaveStream, audio::IMiniportWaveCyclicStream, audio::IDrmAudioStream, audio::IDmaChannel> {
public:
    // From non-paged pool tagged "PcNw", with one (non-delegating) reference; holds a
    // reference to the miniport.
    [[nodiscard]] static kernel::NtStatus Create(WaveStream** stream, audio::IUnknown* outer, WaveMiniport* miniport,
                                                 WaveStreamRecord* record, bool capture);
    // Attaches the record for the format; on failure the stream holds no record.
    [[nodiscard]] kernel::NtStatus Bind(const StreamFormat& format, audio::IPortWaveCyclic* port, audio::IServiceGroup* group);

    [[nodiscard]] kernel::NtStatus NonDelegatingQueryInterface(const audio::Guid& iid, void** object) override;

    // IMiniportWaveCyclicStream
    [[nodiscard]] kernel::NtStatus SetFormat(const audio::KsDataFormat* format) override;
    std::uint32_t SetNotificationFreq(std::uint32_t intervalMs, std::uint32_t* framingSize) override;
    [[nodiscard]] kernel::NtStatus SetState(audio::KsState state) override;
    [[nodiscard]] kernel::NtStatus GetPosition(std::uint32_t* position) override;
    [[nodiscard]] kernel::NtStatus NormalizePhysicalPosition(std::int64_t* position) override;
    void Silence(void* buffer, std::uint32_t bytes) override;

    // IDrmAudioStream
    [[nodiscard]] kernel::NtStatus SetContentId(std::uint32_t, const audio::DrmRights*) override { return kernel::STATUS_SUCCESS; }

    // IDmaChannel
    [[nodiscard]] kernel::NtStatus AllocateBuffer(std::uint32_t, std::uint64_t*) override { return kernel::STATUS_SUCCESS; }
    void FreeBuffer() override {}
    std::uint32_t TransferCount() override { return bufferSize_; }
    std::uint32_t MaximumBufferSize() override { return bufferSize_; }
    std::uint32_t AllocatedBufferSize() override { return bufferSize_; }
    std::uint32_t BufferSize() override { return bufferSize_; }
    void SetBufferSize(std::uint32_t bytes) override { bufferSize_ = bytes; }
    void* SystemAddress() override { return buffer_; }
    std::uint64_t PhysicalAddress() override { return reinterpret_cast<std::uintptr_t>(buffer_); }
    void* GetAdapterObject() override { return nullptr; }
    void CopyTo(void* destination, const void* source, std::uint32_t bytes) override;
    void CopyFrom(void* destination, const void* source, std::uint32_t bytes) override;

private:
    friend class audio::UnknownObject<WaveStream, audio::IMiniportWaveCyclicStream, audio::IDrmAudioStream, audio::IDmaChannel>;
    WaveStream(audio::IUnknown* outer, WaveMiniport* miniport, WaveStreamRecord* record, bool capture);
    ~WaveStream();
    void CopyBufferFromRecord();

    WaveMiniport* miniport_;
    WaveStreamRecord* candidate_;         // the record of the stream's direction
    WaveStreamRecord* record_ = nullptr;  // set while the stream holds it
    std::uint32_t bufferSize_ = 0;
    std::uint8_t* buffer_ = nullptr;
    std::uint32_t channels_ = 0;
    bool capture_;
};

}  // namespace quill::driver::ports
