// MidiEventRing: the output pipe's queue of event packets between the output streams' writes
// and the bulk OUT transfers. 10240 slots with a read and a write position; one slot always
// stays free so that equal positions mean empty, which leaves room for 10239 events.
//
// Not locked inside: every caller holds the output pipe's lock, which guards both positions
// (the writers are the output streams' writes, the reader is the sending path and its
// completion at dispatch level).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "driver/engine/midi/midi_event_sink.h"

namespace quill::engine {

class MidiEventRing final : public MidiEventSink {
  public:
    static constexpr std::uint32_t kSlots = 10240;
    static constexpr std::uint32_t kCapacity = kSlots - 1;

    std::uint32_t Count() const {
        return write_ >= read_ ? write_ - read_ : kSlots - read_ + write_;
    }
    bool Empty() const { return read_ == write_; }
    std::uint32_t FreeEvents() const override { return kCapacity - Count(); }

    // One event; the caller made sure there is room (a full ring keeps its events).
    void Put(const MidiEventPacket& event) override;

    // Writes as many of the events as fit, in order; returns how many.
    [[nodiscard]] std::uint32_t Write(const MidiEventPacket* events, std::uint32_t count);

    // Moves up to maxEvents of the oldest events into a transfer buffer as 4-byte packets,
    // never more than bufferBytes holds; returns how many.
    [[nodiscard]] std::uint32_t Read(std::uint8_t* buffer, std::size_t bufferBytes,
                                     std::uint32_t maxEvents);

    // Discards every queued event (a stopped pipe, a reset pipe).
    void Clear() { read_ = write_; }

  private:
    static std::uint32_t Next(std::uint32_t position) {
        return position + 1 == kSlots ? 0 : position + 1;
    }

    std::array<MidiEventPacket, kSlots> slots_{};
    std::uint32_t read_ = 0;   // oldest queued event; guarded by the output pipe's lock
    std::uint32_t write_ = 0;  // next free slot; guarded by the output pipe's lock
};

}  // namespace quill::engine
