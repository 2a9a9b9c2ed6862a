/*
 * Connects one wave subdevice record to the port driver: it publishes the filter, negotiates
 * formats and opens streams. Link has to supply the record before Init, which builds the filter
 * from the device's supported rates and creates the service group that streams share. Format
 * decisions go to the wave format functions, with the miniport adding the current rate and channel
 * counts. NewStream checks the format first, then the rate shared with running streams, and only
 * then creates and binds a stream. The miniport does not own the record, and the destructor still
 * reads it, so the record has to outlive the miniport.
 */
#include "driver/ports/wave_miniport.h"

#include <new>

#include "driver/core/adapter_common.h"
#include "driver/engine/stream_engine.h"
#include "driver/ports/wave_set.h"
#include "driver/ports/wave_stream.h"
#include "platform/kernel/contracts.h"

namespace quill::driver::ports {

using namespace kernel;
using namespace audio;

namespace {

NtStatus ProposedFormatHandler(PcPropertyRequest* request) {
    if (request == nullptr || request->majorTarget == nullptr) return STATUS_INVALID_PARAMETER;
    // The casts mirror the upcast in Create and rely on the port passing this miniport as the
    // major target. The rate is read for each request, so a rate change takes effect without
    // rebuilding the filter.
    auto* miniport = static_cast<WaveMiniport*>(static_cast<IMiniportWaveCyclic*>(request->majorTarget));
    return HandleProposedFormat(request, miniport->CurrentRate());
}

}  // namespace

NtStatus WaveMiniport::Create(IUnknown** out, IUnknown* outer) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(WaveMiniport), PoolTag("PcCr"));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *out = static_cast<IMiniportWaveCyclic*>(new (memory) WaveMiniport(outer));
    return STATUS_SUCCESS;
}

WaveMiniport::~WaveMiniport() {
    // Cleared only if the record still names this miniport, so an old one dying late does not
    // erase the entry of its successor.
    if (record_ != nullptr && record_->liveMiniport == this) record_->liveMiniport = nullptr;
    if (serviceGroup_ != nullptr) serviceGroup_->Release();
    if (adapterCommon_ != nullptr) adapterCommon_->Release();
    if (port_ != nullptr) port_->Release();
}

NtStatus WaveMiniport::NonDelegatingQueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveCyclic) {
        *object = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}


void WaveMiniport::Link(WaveSubdevice* record) {
    record_ = record;
    // The record has to be non-null here, as its rate becomes this miniport's starting rate.
    currentRate_.store(record->waveRate);
}

bool WaveMiniport::RateSupported(std::uint32_t rate) const {
    return record_ != nullptr && record_->engine->rates.IsRateSupported(rate);
}

NtStatus WaveMiniport::Init(IUnknown* adapter, ResourceList*, IPortWaveCyclic* port) {
    QUILL_PAGED_CODE();
    if (record_ == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    std::uint32_t rates[kMaxRates];
    const std::uint32_t count = record_->engine->rates.SupportedRates(rates);
    const WaveDescriptor& d = record_->descriptor;
    // The filter is built before any reference is taken, so a failure here leaves nothing to
    // release.
    if (!NtSuccess(filter_.Build(d.kind, d.renderChannels, d.captureChannels, rates, count, &ProposedFormatHandler)))
        return STATUS_INSUFFICIENT_RESOURCES;
    port->AddRef();
    port_ = port;
    if (adapter != nullptr) {
        void* common = nullptr;
        // A failed query is not fatal here, unlike in the topology miniport: the member stays null
        // and Init goes on.
        if (NtSuccess(adapter->QueryInterface(IID_IAdapterCommon, &common))) adapterCommon_ = static_cast<IUnknown*>(common);
    }
    // If this fails, the port and adapter references stay with the miniport and are released by
    // its destructor.
    return PcNewServiceGroup(&serviceGroup_, nullptr);
}

NtStatus WaveMiniport::GetDescription(const PcFilterDescriptor** description) {
    QUILL_PAGED_CODE();
    if (description == nullptr) return STATUS_INVALID_PARAMETER;
    *description = filter_.descriptor();
    // There is no descriptor until Init has built the filter, and a null one is reported as a
    // state error.
    return *description != nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

NtStatus WaveMiniport::DataRangeIntersection(std::uint32_t pinId, const KsDataRange* clientRange,
                                             const KsDataRange* ownRange, std::uint32_t outputLength, void* result,
                                             std::uint32_t* resultLength) {
    QUILL_PAGED_CODE();
    if (record_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const WaveDescriptor& d = record_->descriptor;
    // Pin 2 is the capture streaming pin when render pins come first. Kind 2 uses the capture
    // channels for every pin, because a filter without render pins starts its capture pins at 0.
    const bool captureChannels = d.kind == 2 || pinId == 2;
    const std::uint32_t channels = captureChannels ? d.captureChannels : d.renderChannels;
    return IntersectWaveRange(clientRange, ownRange, channels, CurrentRate(), outputLength, result, resultLength);
}

NtStatus WaveMiniport::NewStream(IMiniportWaveCyclicStream** stream, IUnknown* outer, PoolType, std::uint32_t,
                                 bool capture, const KsDataFormat* format, IDmaChannel** dmaChannel,
                                 IServiceGroup** serviceGroup) {
    QUILL_PAGED_CODE();
    if (stream == nullptr || dmaChannel == nullptr || serviceGroup == nullptr || record_ == nullptr)
        return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    *dmaChannel = nullptr;
    *serviceGroup = nullptr;
    // Guards the format pointer too, since the family check is false for null.
    if (!IsWaveFormatFamily(format)) return STATUS_INVALID_PARAMETER;
    const WaveDescriptor& d = record_->descriptor;
    const std::uint32_t channels = capture ? d.captureChannels : d.renderChannels;
    StreamFormat parsed;
    // Read once, so the format check and the rate rule below compare against the same value.
    const std::uint32_t rate = CurrentRate();
    if (!CheckStreamFormat(format, channels, rate, RateSupported(rate), &parsed)) return STATUS_INVALID_PARAMETER;

    // Concurrent wave streams share one rate; otherwise the current one, or while nothing
    // holds the device's rate, any rate it supports.
    WaveSet& set = *record_->set;
    const std::uint32_t running = set.RunningRate();
    const bool asio = record_->engine->rates.AsioAttached();
    const bool free = set.ActiveCount() == 0 && !asio;
    // A running stream's rate overrides the current one: with 48000 running, a 44100 stream is
    // refused even if the current rate is 44100.
    const bool rateOk = running != 0 ? parsed.rate == running
                                     : parsed.rate == rate || (free && RateSupported(parsed.rate));
    if (!rateOk) return STATUS_INVALID_PARAMETER;

    // Each direction has one fixed record, render at 0 and capture at 1; a direction whose record
    // is not present cannot open a stream.
    WaveStreamRecord& streamRecord = record_->records[capture ? 1 : 0];
    if (!streamRecord.present()) return STATUS_INSUFFICIENT_RESOURCES;
    WaveStream* created = nullptr;
    if (!NtSuccess(WaveStream::Create(&created, outer, this, &streamRecord, capture))) return STATUS_INSUFFICIENT_RESOURCES;
    const NtStatus status = created->Bind(parsed, port_, serviceGroup_);
    if (!NtSuccess(status)) {
        // Nothing has been handed out yet, so dropping the creation reference is the whole
        // cleanup. The three outputs are still null for the caller.
        created->NonDelegatingRelease();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The stream's own two interfaces: always answered.
    void* found = nullptr;
    (void)created->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, &found);
    *stream = static_cast<IMiniportWaveCyclicStream*>(found);
    (void)created->NonDelegatingQueryInterface(IID_IDmaChannel, &found);
    *dmaChannel = static_cast<IDmaChannel*>(found);
    // The caller gets its own reference; the miniport keeps the original for later streams until
    // its destructor runs.
    serviceGroup_->AddRef();
    *serviceGroup = serviceGroup_;
    created->NonDelegatingRelease();  // the creation reference; the two interfaces hold it
    return STATUS_SUCCESS;
}

}  // namespace quill::driver::ports
