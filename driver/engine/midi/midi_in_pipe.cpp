/*
 * Keeps a bulk read going and copies the MIDI bytes it brings into one byte ring per open input
 * stream. Start submits the first read; after that each completion delivers its events, wakes the
 * streams that got bytes, frees the slot and submits the next read, until a stop or a halt breaks
 * the chain. The pipe lock guards the rings and the stream fields. Notifications run outside it,
 * so closing a stream waits for them before its ring is freed.
 */
#include "driver/engine/midi/midi_in_pipe.h"

#include <algorithm>

#include "driver/engine/midi/midi_event_bytes.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"

namespace quill::engine {

using namespace kernel;

namespace {

// Equal positions count as empty. With read 10000 and write 200 the data wraps: 10240 - 10000 +
// 200 = 440 bytes used.
std::uint32_t UsedBytes(std::uint32_t read, std::uint32_t write) {
    return write >= read ? write - read : kMidiInputRingBytes - read + write;
}

// The byte held back keeps a full ring from looking empty; 440 bytes used leave 9799 free.
std::uint32_t FreeBytes(std::uint32_t read, std::uint32_t write) {
    return kMidiInputRingBytes - 1 - UsedBytes(read, write);
}

}  // namespace

void MidiInPipe::Start() {
    Irql previous = lock_.Acquire();
    SubmitReadLocked(previous);
    lock_.Release(previous);
}

void MidiInPipe::Restart() {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (!CancelAndReset()) return;
    Start();
}

// The lock is released while the request goes down, so stream or pipe state read before this call
// may be stale after it. previous then holds the value from the new acquire.
void MidiInPipe::SubmitReadLocked(Irql& previous) {
    if (!MayStartTransferLocked()) return;
    // A maximum packet, and never more than the buffer holds.
    (void)SubmitSlotLocked(previous, std::min(maximumPacketSize_, kMidiTransferBytes), &MidiInPipe::OnTransferComplete);
}

void MidiInPipe::OnTransferComplete(usb::TransferRequest* request, void* context) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    // SubmitSlotLocked stores the context as a MidiPipe pointer, so the cast goes back through
    // that type first.
    auto& self = static_cast<MidiInPipe&>(*static_cast<MidiPipe*>(context));
    Irql previous = self.lock_.Acquire();
    std::uint32_t arrived = 0;
    if (self.EndTransferLocked(*request, false) == TransferEnd::Completed && request->buffer != nullptr) {
        // Only what the buffer holds, whatever length the bus reports.
        const std::uint32_t length = std::min(request->actualLength, kMidiTransferBytes);
        arrived = self.DeliverLocked(self.slot_.data, length);
    }
    // Copied under the lock, because a close may clear notify_ while the routines run.
    MidiInputNotify notify[kMaximumMidiStreams];
    std::uint32_t notifications = 0;
    for (std::uint32_t i = 0; i < kMaximumMidiStreams; ++i) {
        if ((arrived & (1u << i)) == 0) continue;
        self.streams_[i].dataArrived_.Set();
        if (self.streams_[i].notify_.routine != nullptr) notify[notifications++] = self.streams_[i].notify_;
    }
    if (notifications != 0) {
        // Without the lock: a port may read the stream at once, and reading takes it. A close
        // that comes meanwhile waits for notifyDone_.
        self.notifying_ = true;
        // Reset under the same lock hold that copied the routines: a close either sees notifying_
        // set and waits, or has already removed its routine.
        self.notifyDone_.Reset();
        self.lock_.Release(previous);
        for (std::uint32_t k = 0; k < notifications; ++k) notify[k].routine(notify[k].context);
        previous = self.lock_.Acquire();
        self.notifying_ = false;
        self.notifyDone_.Set();
    }
    // Only now is the completion done with the pipe: a stop waits for it.
    self.FreeSlotLocked();
    self.SubmitReadLocked(previous);
    self.lock_.Release(previous);
}

// With 4-byte events a 10-byte transfer gives events at 0 and 4, and bytes 8 and 9 are ignored. A
// full ring costs only its own stream the event; the other streams still get it.
std::uint32_t MidiInPipe::DeliverLocked(const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t arrived = 0;
    // Complete events only; a trailing part of one is not an event.
    for (std::uint32_t at = 0; at + kMidiEventBytes <= length; at += kMidiEventBytes) {
        MidiEventPacket event;
        for (std::uint32_t i = 0; i < kMidiEventBytes; ++i) event.bytes[i] = data[at + i];
        const MidiEventBytes bytes = EventToBytes(event);
        if (bytes.verdict != MidiEventVerdict::Bytes || bytes.count == 0) continue;
        for (std::uint32_t s = 0; s < kMaximumMidiStreams; ++s) {
            MidiInputStream& stream = streams_[s];
            if (!stream.open_ || !stream.active_ || stream.ring_ == nullptr) continue;
            // The whole event or none of it: never a part, never past the read position.
            if (FreeBytes(stream.read_, stream.write_) < bytes.count) {
                stream.droppedBytes_ += bytes.count;
                continue;
            }
            for (std::uint32_t i = 0; i < bytes.count; ++i) {
                stream.ring_[stream.write_] = bytes.bytes[i];
                stream.write_ = stream.write_ + 1 == kMidiInputRingBytes ? 0 : stream.write_ + 1;
            }
            // The bits gather over the whole transfer, so a stream is signalled once per read, not
            // once per event. A result of 5 means streams 0 and 2.
            arrived |= 1u << s;
        }
    }
    return arrived;
}

NtStatus MidiInPipe::OpenInputStream(MidiInputStream** stream, MidiInputNotify notify) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (stream == nullptr) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    // Taken before the lock (the pool is not for spin-locked code) and given back if every
    // place is taken.
    auto* ring = static_cast<std::uint8_t*>(
        AllocatePool(PoolType::NonPagedNx, kMidiInputRingBytes, kUntagged));
    if (ring == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    {
        SpinLockGuard guard(lock_);
        for (MidiInputStream& candidate : streams_) {
            if (candidate.open_) continue;
            // Places are reused, so the event is set up anew; a signal left from the previous use
            // must not wake the new owner.
            candidate.dataArrived_.Initialize(Event::Type::Synchronization, false);
            candidate.open_ = true;
            candidate.active_ = false;
            candidate.ring_ = ring;
            candidate.read_ = 0;
            candidate.write_ = 0;
            candidate.droppedBytes_ = 0;
            candidate.notify_ = notify;
            *stream = &candidate;
            return STATUS_SUCCESS;
        }
    }
    FreePool(ring);
    return STATUS_DEVICE_BUSY;
}

// Matches by address and never reads through the pointer, so null or an already closed stream
// frees nothing.
void MidiInPipe::CloseInputStream(MidiInputStream* stream) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    std::uint8_t* ring = nullptr;
    bool notifying = false;
    {
        SpinLockGuard guard(lock_);
        notifying = notifying_;
        for (MidiInputStream& candidate : streams_) {
            if (&candidate != stream || !candidate.open_) continue;
            ring = candidate.ring_;
            candidate.ring_ = nullptr;
            candidate.open_ = false;
            candidate.active_ = false;
            candidate.notify_ = {};
        }
    }
    // A completion may be calling this stream's notification now; none starts again.
    if (notifying) (void)WaitForSingleObject(&notifyDone_);
    if (ring != nullptr) FreePool(ring);
}

// Clearing active_ leaves the ring alone, and Read does not look at active_, so bytes received
// earlier can still be fetched.
void MidiInPipe::SetActive(MidiInputStream* stream, bool active) {
    SpinLockGuard guard(lock_);
    if (stream != nullptr && stream->open_) stream->active_ = active;
}

// Works on bytes, not messages: a small count may stop inside a message, and the rest stays for
// the next call.
std::uint32_t MidiInPipe::Read(MidiInputStream* stream, std::uint8_t* buffer, std::uint32_t count) {
    QUILL_IRQL_MAX(kernel::DISPATCH_LEVEL);
    if (stream == nullptr || buffer == nullptr) return 0;
    SpinLockGuard guard(lock_);
    if (!stream->open_ || stream->ring_ == nullptr) return 0;
    std::uint32_t copied = 0;
    while (copied < count && stream->read_ != stream->write_) {
        buffer[copied++] = stream->ring_[stream->read_];
        stream->read_ = stream->read_ + 1 == kMidiInputRingBytes ? 0 : stream->read_ + 1;
    }
    return copied;
}

// The total survives a close and goes back to zero when the same place is opened again.
std::uint64_t MidiInPipe::droppedBytes(MidiInputStream* stream) {
    SpinLockGuard guard(lock_);
    return stream != nullptr ? stream->droppedBytes_ : 0;
}

std::uint32_t MidiInPipe::openInputStreams() {
    SpinLockGuard guard(lock_);
    std::uint32_t open = 0;
    for (const MidiInputStream& stream : streams_) open += stream.open_ ? 1u : 0u;
    return open;
}

}  // namespace quill::engine
