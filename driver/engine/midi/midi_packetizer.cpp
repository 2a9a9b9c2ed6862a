#include "driver/engine/midi/midi_packetizer.h"

namespace quill::engine {
namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSongPosition = 0xF2;
constexpr std::uint8_t kTuneRequest = 0xF6;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;

constexpr bool IsStatus(std::uint8_t byte) {
    return byte >= 0x80;
}
constexpr std::uint8_t HighNibble(std::uint8_t byte) {
    return static_cast<std::uint8_t>(byte >> 4);
}
// Program change and channel pressure carry one data byte.
constexpr bool IsTwoByteChannel(std::uint8_t status) {
    return HighNibble(status) == 0xC || HighNibble(status) == 0xD;
}
constexpr bool IsTwoByteCommon(std::uint8_t status) {
    return status == 0xF1 || status == 0xF3;
}

}  // namespace

void MidiPacketizer::Reset() {
    status_ = 0;
    pendingCount_ = 0;
}

std::size_t MidiPacketizer::Packetize(const std::uint8_t* bytes, std::size_t count,
                                      MidiEventSink& sink) {
    std::size_t taken = 0;
    // A byte makes at most two events, so the reserve always holds what the last byte taken
    // makes, with room to spare.
    while (taken < count && sink.FreeEvents() > kPacketizeReserve) {
        Take(bytes[taken], sink);
        ++taken;
    }
    return taken;
}

void MidiPacketizer::Take(std::uint8_t byte, MidiEventSink& sink) {
    if (byte >= kFirstRealTime) {
        Emit(sink, kCinSingleByte, byte);
    } else if (IsStatus(byte)) {
        TakeStatus(byte, sink);
    } else {
        TakeData(byte, sink);
    }
}

void MidiPacketizer::TakeStatus(std::uint8_t status, MidiEventSink& sink) {
    if (status_ == kSysExStart) {
        // Any status ends system exclusive; the closing 0xF7 goes with the bytes still pending.
        if (pendingCount_ == 0) Emit(sink, kCinSingleCommonOrSysExEndsOne, kSysExEnd);
        if (pendingCount_ == 1) Emit(sink, kCinSysExEndsTwo, pending_[0], kSysExEnd);
        if (pendingCount_ == 2) Emit(sink, kCinSysExEndsThree, pending_[0], pending_[1], kSysExEnd);
        status_ = 0;
        pendingCount_ = 0;
    }
    switch (status) {
        case kSysExStart:
            status_ = kSysExStart;
            pending_[0] = kSysExStart;
            pendingCount_ = 1;
            break;
        case kTuneRequest:
            Emit(sink, kCinSingleCommonOrSysExEndsOne, kTuneRequest);
            status_ = 0;
            break;
        case 0xF4:
        case 0xF5:  // undefined system common: nothing to send, and it cancels running status
            status_ = 0;
            break;
        case kSysExEnd:  // outside system exclusive there is nothing to end
            break;
        default:
            status_ = status;
            pendingCount_ = 0;
            break;
    }
}

void MidiPacketizer::TakeData(std::uint8_t data, MidiEventSink& sink) {
    if (status_ == 0) return;  // no status to belong to
    if (status_ == kSysExStart) {
        if (pendingCount_ < 2) {
            pending_[pendingCount_++] = data;
        } else {
            Emit(sink, kCinSysExContinues, pending_[0], pending_[1], data);
            pendingCount_ = 0;
        }
        return;
    }
    if (IsTwoByteChannel(status_)) {
        Emit(sink, HighNibble(status_), status_, data);  // running status stays
        return;
    }
    if (IsTwoByteCommon(status_)) {
        Emit(sink, kCinCommonTwoBytes, status_, data);
        status_ = 0;
        return;
    }
    if (pendingCount_ == 0) {
        pending_[0] = data;
        pendingCount_ = 1;
        return;
    }
    pendingCount_ = 0;
    if (status_ == kSongPosition) {
        Emit(sink, kCinCommonThreeBytes, kSongPosition, pending_[0], data);
        status_ = 0;
    } else {
        Emit(sink, HighNibble(status_), status_, pending_[0], data);  // running status stays
    }
}

void MidiPacketizer::Emit(MidiEventSink& sink, std::uint8_t cin, std::uint8_t b1, std::uint8_t b2,
                          std::uint8_t b3) const {
    sink.Put(MakeMidiEvent(cableHigh_, cin, b1, b2, b3));
}

}  // namespace quill::engine
