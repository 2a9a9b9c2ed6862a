/*
 * Moves MIDI bytes between the port and the device's pipes. Create allocates a stream, opens it on
 * its pipe and takes the timer-resolution reference, and the destructor undoes those steps. The
 * constructor's reference keeps the miniport, and with it the engine pointer, reachable until
 * then. Output bytes pass through the stream's own packetizer into the pipe; input bytes wait in
 * the stream's ring, and the pipe's notice makes the port call Read.
 */
#include "driver/ports/midi_stream.h"

#include <new>

#include "driver/engine/midi/midi_in_pipe.h"
#include "driver/engine/midi/midi_out_pipe.h"
#include "driver/engine/stream_engine.h"
#include "driver/ports/midi_miniport.h"
#include "platform/kernel/contracts.h"

namespace quill::driver::ports {

using namespace kernel;
using namespace audio;

namespace {

// A miniport linked without an engine skips the count; the release makes the same test, so the two
// stay balanced.
void AcquireTimerResolution(MidiMiniport* miniport) {
    if (miniport->engine() != nullptr) miniport->engine()->AcquireTimerResolution();
}

void ReleaseTimerResolution(MidiMiniport* miniport) {
    if (miniport->engine() != nullptr) miniport->engine()->ReleaseTimerResolution();
}

void* AllocateStream(std::size_t bytes) { return AllocatePool(PoolType::NonPagedNx, bytes, PoolTag("PcNw")); }

NtStatus AnswerStreamInterface(IMiniportMidiStream* stream, const Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMiniportMidiStream) {
        *object = stream;
        stream->AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

// --- Output ---

NtStatus MidiOutStream::Create(MidiOutStream** stream, IUnknown* outer, MidiMiniport* miniport,
                               engine::MidiOutPipe* pipe) {
    if (stream == nullptr) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    void* memory = AllocateStream(sizeof(MidiOutStream));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* created = new (memory) MidiOutStream(outer, miniport, pipe);
    if (!NtSuccess(pipe->OpenOutputStream(&created->streamNumber_))) {
        // open_ is still false, so the destructor this leads to only lets go of the miniport. The
        // non-delegating release drops the stream's own count; Release would go to the outer
        // object when there is one.
        created->NonDelegatingRelease();
        return STATUS_UNSUCCESSFUL;
    }
    created->open_ = true;
    AcquireTimerResolution(miniport);
    *stream = created;
    return STATUS_SUCCESS;
}

MidiOutStream::MidiOutStream(IUnknown* outer, MidiMiniport* miniport, engine::MidiOutPipe* pipe)
    : UnknownObject(outer), miniport_(miniport), pipe_(pipe) {
    miniport_->AddRef();
}

MidiOutStream::~MidiOutStream() {
    if (open_) {
        pipe_->CloseOutputStream(streamNumber_);
        ReleaseTimerResolution(miniport_);
    }
    // Comes last, because ReleaseTimerResolution reaches the engine through the miniport.
    miniport_->Release();
}

NtStatus MidiOutStream::NonDelegatingQueryInterface(const Guid& iid, void** object) {
    return AnswerStreamInterface(this, iid, object);
}

NtStatus MidiOutStream::SetState(KsState state) {
    // The state is only recorded: Write does not look at it.
    state_ = state;
    return STATUS_SUCCESS;
}

NtStatus MidiOutStream::Write(const void* buffer, std::uint32_t bytes, std::uint32_t* written) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (written == nullptr) return STATUS_INVALID_PARAMETER;
    *written = 0;
    if (bytes == 0) return STATUS_SUCCESS;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    const std::size_t taken = pipe_->Write(packetizer_, static_cast<const std::uint8_t*>(buffer), bytes);
    // A partial take is a success: of 10 bytes offered with 6 taken, *written is 6. Only a take of
    // zero is reported as a failure.
    if (taken == 0) return STATUS_UNSUCCESSFUL;
    *written = static_cast<std::uint32_t>(taken);
    return STATUS_SUCCESS;
}

// --- Input ---

NtStatus MidiInStream::Create(MidiInStream** stream, IUnknown* outer, MidiMiniport* miniport,
                              engine::MidiInPipe* pipe) {
    if (stream == nullptr) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    void* memory = AllocateStream(sizeof(MidiInStream));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* created = new (memory) MidiInStream(outer, miniport, pipe);
    // The stream itself is the callback context, so the ring must be closed before the stream's
    // memory goes away.
    const NtStatus status = pipe->OpenInputStream(&created->ring_, engine::MidiInputNotify{&OnBytesArrived, created});
    if (!NtSuccess(status)) {
        created->NonDelegatingRelease();
        // Lack of memory keeps its own status; other failures of the open become
        // STATUS_UNSUCCESSFUL.
        return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_UNSUCCESSFUL;
    }
    AcquireTimerResolution(miniport);
    *stream = created;
    return STATUS_SUCCESS;
}

MidiInStream::MidiInStream(IUnknown* outer, MidiMiniport* miniport, engine::MidiInPipe* pipe)
    : UnknownObject(outer), miniport_(miniport), pipe_(pipe) {
    miniport_->AddRef();
}

MidiInStream::~MidiInStream() {
    // A null ring_ means the stream never opened, and then no timer reference was taken either.
    if (ring_ != nullptr) {
        // Once the close returns the pipe no longer notifies this stream.
        pipe_->CloseInputStream(ring_);
        ring_ = nullptr;
        ReleaseTimerResolution(miniport_);
    }
    miniport_->Release();
}

NtStatus MidiInStream::NonDelegatingQueryInterface(const Guid& iid, void** object) {
    return AnswerStreamInterface(this, iid, object);
}

// Runs under the input pipe's lock, so it only signals the port and leaves the copying to a later
// Read.
void MidiInStream::OnBytesArrived(void* context) { static_cast<MidiInStream*>(context)->miniport_->NotifyPort(); }

NtStatus MidiInStream::SetState(KsState state) {
    // A repeated state changes nothing. Going from Run to Pause and back to Run calls SetActive
    // with true a second time, since Pause does not deactivate the ring.
    if (state == state_) return STATUS_SUCCESS;
    state_ = state;
    if (state == KsState::Run)
        pipe_->SetActive(ring_, true);
    else if (state == KsState::Stop)
        pipe_->SetActive(ring_, false);
    return STATUS_SUCCESS;
}

NtStatus MidiInStream::Read(void* buffer, std::uint32_t bytes, std::uint32_t* read) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (read == nullptr) return STATUS_INVALID_PARAMETER;
    *read = 0;
    if (bytes == 0) return STATUS_SUCCESS;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    *read = pipe_->Read(ring_, static_cast<std::uint8_t*>(buffer), bytes);
    return STATUS_SUCCESS;
}

}  // namespace quill::driver::ports
