// WaveMiniport: the miniport of one wave subdevice. It describes the filter, intersects
// data ranges at the current rate and creates the streams, each bound to the subdevice's
// stream record of its direction.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/ports/wave_filter.h"
#include "platform/audio/port.h"
#include "platform/audio/unknown_object.h"

namespace quill::driver::ports {

class WaveSubdevice;
class WaveStreamRecord;

class WaveMiniport final : public audio::UnknownObject<WaveMiniport, audio::IMiniportWaveCyclic> {
public:
    // From non-paged pool tagged "PcCr", with one reference.
    [[nodiscard]] static kernel::NtStatus Create(audio::IUnknown** miniport, audio::IUnknown* outer);

    [[nodiscard]] kernel::NtStatus NonDelegatingQueryInterface(const audio::Guid& iid, void** object) override;

    [[nodiscard]] kernel::NtStatus GetDescription(const audio::PcFilterDescriptor** description) override;
    [[nodiscard]] kernel::NtStatus DataRangeIntersection(std::uint32_t pinId, const audio::KsDataRange* clientRange,
                                                         const audio::KsDataRange* ownRange, std::uint32_t outputLength,
                                                         void* result, std::uint32_t* resultLength) override;
    [[nodiscard]] kernel::NtStatus Init(audio::IUnknown* adapter, audio::ResourceList* resources,
                                        audio::IPortWaveCyclic* port) override;
    [[nodiscard]] kernel::NtStatus NewStream(audio::IMiniportWaveCyclicStream** stream, audio::IUnknown* outer,
                                             kernel::PoolType pool, std::uint32_t pin, bool capture,
                                             const audio::KsDataFormat* format, audio::IDmaChannel** dmaChannel,
                                             audio::IServiceGroup** serviceGroup) override;

    // The record links the miniport before Init and copies the current rate into it.
    void Link(WaveSubdevice* record);
    void SetCurrentRate(std::uint32_t rate) { currentRate_.store(rate); }
    std::uint32_t CurrentRate() const { return currentRate_.load(); }
    WaveSubdevice* record() const { return record_; }
    bool RateSupported(std::uint32_t rate) const;

private:
    friend class audio::UnknownObject<WaveMiniport, audio::IMiniportWaveCyclic>;
    explicit WaveMiniport(audio::IUnknown* outer) : UnknownObject(outer) {}
    ~WaveMiniport();

    audio::IPortWaveCyclic* port_ = nullptr;
    audio::IUnknown* adapterCommon_ = nullptr;
    audio::IServiceGroup* serviceGroup_ = nullptr;
    WaveSubdevice* record_ = nullptr;
    std::atomic<std::uint32_t> currentRate_{0};
    WaveFilter filter_;
};

}  // namespace quill::driver::ports
