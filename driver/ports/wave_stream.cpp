/*
 * Connects the port's view of a stream to the stream record that owns the ring and feeds the
 * engine. Create makes the object with the record only as a candidate, and Bind attaches it; from
 * then on format, state and position calls go to the record. The stream keeps its own copy of the
 * ring's address and size to answer as DMA channel, so the copy must be renewed whenever the ring
 * changes. The destructor stops the record, which detaches it from the engine and frees the ring.
 */
#include "driver/ports/wave_stream.h"

#include <cstring>
#include <new>

#include "driver/core/usb_device.h"
#include "driver/engine/profile_command.h"
#include "driver/engine/stream_engine.h"
#include "driver/ports/wave_miniport.h"
#include "driver/ports/wave_set.h"
#include "platform/kernel/contracts.h"

namespace quill::driver::ports {

using namespace kernel;
using namespace audio;

NtStatus WaveStream::Create(WaveStream** stream, IUnknown* outer, WaveMiniport* miniport, WaveStreamRecord* record,
                            bool capture) {
    *stream = nullptr;
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(WaveStream), PoolTag("PcNw"));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *stream = new (memory) WaveStream(outer, miniport, record, capture);
    return STATUS_SUCCESS;
}

WaveStream::WaveStream(IUnknown* outer, WaveMiniport* miniport, WaveStreamRecord* record, bool capture)
    : UnknownObject(outer), miniport_(miniport), candidate_(record), channels_(record->channels()), capture_(capture) {
    // Keeps the miniport alive for SetFormat and SetNotificationFreq; the destructor releases it.
    miniport_->AddRef();
}

WaveStream::~WaveStream() {
    // Tests record_ and not candidate_: if Bind failed because another stream holds the record,
    // stopping it here would end that other stream.
    if (record_ != nullptr) record_->Stop();
    record_ = nullptr;
    miniport_->Release();
}

NtStatus WaveStream::Bind(const StreamFormat& format, IPortWaveCyclic* port, IServiceGroup* group) {
    const NtStatus status = candidate_->Attach(format, port, group);
    if (!NtSuccess(status)) return status;
    record_ = candidate_;
    CopyBufferFromRecord();
    return STATUS_SUCCESS;
}

// Needed after a successful attach or format change, because each gives the record a newly
// allocated ring.
void WaveStream::CopyBufferFromRecord() {
    bufferSize_ = record_->bufferSize();
    buffer_ = record_->buffer();
}

// IUnknown is answered through the stream interface, so that asking for it yields the same pointer
// each time. The caller owns the reference added at the end.
NtStatus WaveStream::NonDelegatingQueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMiniportWaveCyclicStream) {
        *object = static_cast<IMiniportWaveCyclicStream*>(this);
    } else if (iid == IID_IDrmAudioStream) {
        *object = static_cast<IDrmAudioStream*>(this);
    } else if (iid == IID_IDmaChannel) {
        *object = static_cast<IDmaChannel*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NtStatus WaveStream::SetFormat(const KsDataFormat* format) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // ChangeFormat swaps the ring, so the stream must be bound and not running.
    if (record_ == nullptr || record_->running_now()) return STATUS_INVALID_DEVICE_REQUEST;
    // The format is checked against the miniport's current rate, which follows the registration of
    // the ports.
    const std::uint32_t rate = miniport_->CurrentRate();
    StreamFormat parsed;
    if (!CheckStreamFormat(format, channels_, rate, miniport_->RateSupported(rate), &parsed))
        return STATUS_INVALID_DEVICE_REQUEST;
    const NtStatus status = record_->ChangeFormat(parsed);
    if (NtSuccess(status)) CopyBufferFromRecord();
    return status;
}

// The requested interval is ignored and the engine's transfer time returned. Without a record the
// framing size is 0.
std::uint32_t WaveStream::SetNotificationFreq(std::uint32_t, std::uint32_t* framingSize) {
    // The engine moves the position once per transfer: that is the interval.
    StreamEngine* engine = miniport_->record()->engine;
    const auto transferMs = static_cast<std::uint32_t>(engine->format().link.Command(kProfileTransferMs));
    const StreamFormat& f = record_ != nullptr ? record_->format() : StreamFormat{};
    // Dividing before the block size is applied keeps whole frames: 1 ms at 44100 Hz with 4-byte
    // frames gives 44 frames, or 176 bytes.
    const std::uint32_t bytes = transferMs * f.rate / 1000 * f.blockAlign;
    if (record_ != nullptr) record_->notificationSize = bytes;
    if (framingSize != nullptr) *framingSize = bytes;
    return transferMs;
}

NtStatus WaveStream::SetState(KsState state) {
    // Every state other than Run halts the stream, and the next Run starts again from position 0.
    if (record_ != nullptr) record_->SetRunning(state == KsState::Run);
    return STATUS_SUCCESS;
}

NtStatus WaveStream::GetPosition(std::uint32_t* position) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    *position = record_ != nullptr ? record_->Position() : 0;
    return STATUS_SUCCESS;
}

// Turns a byte count into units of 100 ns in place. With 4-byte frames at 48000 Hz, 192000 bytes
// become 2500000 * 192000 / 48000 = 10000000, one second.
NtStatus WaveStream::NormalizePhysicalPosition(std::int64_t* position) {
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    const StreamFormat& f = record_ != nullptr ? record_->format() : StreamFormat{};
    // Both values are divisors below, and both may be 0 when no record is bound.
    if (f.blockAlign == 0 || f.rate == 0) return STATUS_INVALID_DEVICE_STATE;
    *position = static_cast<std::int64_t>(10'000'000 / f.blockAlign) * *position / f.rate;
    return STATUS_SUCCESS;
}

void WaveStream::Silence(void* buffer, std::uint32_t bytes) {
    if (buffer != nullptr) std::memset(buffer, 0, bytes);
}

void WaveStream::CopyTo(void* destination, const void* source, std::uint32_t bytes) {
    // Without a ring the copy is dropped; the pointers and the length are the caller's and are not
    // checked against the ring.
    if (record_ != nullptr && record_->buffer() != nullptr) std::memcpy(destination, source, bytes);
}

void WaveStream::CopyFrom(void* destination, const void* source, std::uint32_t bytes) {
    if (record_ != nullptr && record_->buffer() != nullptr) std::memcpy(destination, source, bytes);
}

}  // namespace quill::driver::ports
